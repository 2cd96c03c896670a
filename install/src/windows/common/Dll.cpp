#include "windows/common/Dll.h"

#include "common/windows/WinErrorHandling.h"
#include "windows/common/PathText.h"
#include "windows/common/SysInfo.h"

using tstrings::TextBuilder;

namespace {

HMODULE loadLibrary(const std::wstring& path) {
    // A full path: the search order never comes into play.
    const HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("`anonymous-namespace'::loadLibrary"),
                      TextBuilder("LoadLibraryW(") << path << ") failed", ::LoadLibraryW, code);
    }
    return module;
}

} // namespace

Dll::Dll(const TextBuilder& name)
    : path(tstrings::fromMultiByte(paths::joinPath(SysInfo::getSystemDirectory(), name.str()))),
      module(loadLibrary(path)) {}

Dll::Dll(const Dll& other) : path(other.path) {
    HMODULE handle = nullptr;
    // Flags 0: takes a reference; never loads what is not loaded already.
    if (!::GetModuleHandleExW(0, path.c_str(), &handle)) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("Dll::Dll"), TextBuilder("GetModuleHandleExW(") << path << ") failed",
                      ::GetModuleHandleExW, code);
    }
    module = decltype(module)(handle);
}

FARPROC Dll::getFunction(const std::string& name, bool mustExist) const {
    const FARPROC function = ::GetProcAddress(module.get(), name.c_str());
    if (function == nullptr && mustExist) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("Dll::getFunction"),
                      TextBuilder("GetProcAddress(") << path << ", " << name << ") failed", ::GetProcAddress, code);
    }
    return function;
}

std::ostream& operator<<(std::ostream& stream, const Dll& dll) {
    return stream << tstrings::printable(dll.getPath());
}
