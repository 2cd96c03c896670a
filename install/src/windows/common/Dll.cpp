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
        throwSysError(SourceLocation::current(), TextBuilder("LoadLibraryW(") << path << ") failed", ::LoadLibraryW,
                      code);
    }
    return module;
}

} // namespace

Dll::Dll(const TextBuilder& name)
    : path(tstrings::fromMultiByte(paths::joinPath(SysInfo::getSystemDirectory(), name.str()))),
      module(loadLibrary(path)) {}

namespace {

HMODULE loadThroughManifest(const std::wstring& name) {
    const HMODULE module = ::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(),
                      TextBuilder("LoadLibraryExW(") << name << ", LOAD_LIBRARY_SEARCH_SYSTEM32) failed",
                      ::LoadLibraryExW, code);
    }
    return module;
}

std::wstring pathOf(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace

Dll::Dll(const TextBuilder& name, AsTheManifestNamesIt)
    : module(loadThroughManifest(tstrings::fromMultiByte(name.str() + ".dll"))) {
    path = pathOf(module.get());
}

Dll::Dll(const Dll& other) : path(other.path) {
    HMODULE handle = nullptr;
    // Flags 0: takes a reference; never loads what is not loaded already.
    if (!::GetModuleHandleExW(0, path.c_str(), &handle)) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("GetModuleHandleExW(") << path << ") failed",
                      ::GetModuleHandleExW, code);
    }
    module = decltype(module)(handle);
}

FARPROC Dll::getFunction(const std::string& name) const {
    const FARPROC function = ::GetProcAddress(module.get(), name.c_str());
    if (function == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder("GetProcAddress(") << path << ", " << name << ") failed",
                      ::GetProcAddress, code);
    }
    return function;
}

std::ostream& operator<<(std::ostream& stream, const Dll& dll) {
    return stream << tstrings::printable(dll.getPath());
}
