#include "ToolRun.h"

#include "Child.h"

namespace packaging {

std::vector<std::string> ToolRun::lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end;
        result.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments) {
    const testing_support::ChildResult run = testing_support::runChild(
        testing_support::commandLineOf(tool, arguments), {.application = tool, .captureOutput = true});
    return {run.exitCode, run.output};
}

} // namespace packaging
