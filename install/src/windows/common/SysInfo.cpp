#include "windows/common/SysInfo.h"

#include "common/diagnostics/PmkError.h"
#include "common/windows/GrowingBuffer.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/PathText.h"

#include <stdexcept>

using tstrings::TextBuilder;

namespace {

std::string getModulePath(HMODULE module) {
    const winapi::GrownText path = winapi::readGrowing(
        [module](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(module, buffer, size); },
        winapi::WhenTooSmall::FillsBuffer);
    if (path.outcome == winapi::GrownText::Outcome::Failed) {
        throwSysError(SourceLocation::current(), TextBuilder("GetModuleFileName failed"), ::GetModuleFileNameW,
                      path.error);
    }
    if (path.outcome == winapi::GrownText::Outcome::NeverFits) {
        throw PmkError("Unexpected reply from GetModuleFileName", SourceLocation::current());
    }
    return tstrings::toMultiByte(path.text);
}

// The calls of the GetSystemDirectory kind; `failing` names the Windows
// function.
template <class Call, class Function>
std::string getSystemDirImpl(Call call, const char* name, Function failing) {
    const winapi::GrownText directory = winapi::readGrowing(call, winapi::WhenTooSmall::ReportsSize);
    if (directory.outcome == winapi::GrownText::Outcome::Failed) {
        throwSysError(SourceLocation::current(), TextBuilder(name) << " failed", failing, directory.error);
    }
    if (directory.outcome == winapi::GrownText::Outcome::NeverFits) {
        throw PmkError(TextBuilder("Unexpected reply from ") << name, SourceLocation::current());
    }
    const std::string path = paths::stripTrailingSeparators(tstrings::toMultiByte(directory.text));
    // A drive's root keeps its separator: "M:" alone names the drive's
    // current directory, which the process's "=M:" variable (a parent's
    // choice) may point anywhere.
    if (path.size() == 2 && path[1] == ':') {
        return path + "\\";
    }
    return path;
}

} // namespace

namespace SysInfo {

std::string getExecutablePath() { return getModulePath(nullptr); }

std::string getThisModulePath() { return getModulePath(getCurrentModuleHandle()); }

HMODULE getCurrentModuleHandle() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&getCurrentModuleHandle), &module)) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("GetModuleHandleExW failed"), ::GetModuleHandleExW, code);
    }
    return module;
}

std::string getTempDirectory() {
    return getSystemDirImpl([](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); }, "GetTempPath",
                            ::GetTempPathW);
}

std::string getSystemDirectory() {
    return getSystemDirImpl([](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); },
                            "GetSystemDirectory", ::GetSystemDirectoryW);
}

} // namespace SysInfo
