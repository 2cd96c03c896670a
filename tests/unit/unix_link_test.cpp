// The Unix-side link helpers, which tests call in the middle of a launcher's
// run (re-pointing a link at a step of it): they must leave every handle of
// the process alone. Wine starts their Unix programs without a Windows
// process, and what it leaves in the start's PROCESS_INFORMATION is no
// handle of the start's; closed, such a value took a held directory from
// the run that held it.

#include "FileSystemHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

bool isOpen(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0;
}

class UnixLinkTest : public TempDirTest {};

} // namespace

TEST_F(UnixLinkTest, MakingRepointingAndRemovingALinkClosesNoHandleOfTheProcess) {
    ASSERT_TRUE(makeDirectory(path("first")));
    ASSERT_TRUE(makeDirectory(path("second")));
    const std::string link = path("link");
    const std::vector<std::pair<const char*, std::function<bool()>>> steps{
        {"make", [&] { return makeUnixSymlink(path("first"), link); }},
        {"re-point", [&] { return repointUnixSymlink(link, path("second")); }},
        {"remove", [&] { return removeUnixSymlink(link); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        // Handles as a run holds them: whatever value the start leaves
        // behind may be one of these.
        std::vector<HANDLE> held;
        for (int i = 0; i < 64; ++i) {
            held.push_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        }
        {
            const CloseHandleWatch watch;
            EXPECT_TRUE(step());
            EXPECT_EQ(watch.calls(), std::vector<HANDLE>{});
        }
        for (const HANDLE handle : held) {
            EXPECT_TRUE(isOpen(handle)) << handle;
            ::CloseHandle(handle);
        }
    }
}
