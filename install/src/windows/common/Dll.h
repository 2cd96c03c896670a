#pragma once
// System libraries loaded by full path from the system directory (or, for
// one that the manifest names, through the manifest and the system
// directory alone), never from the program's or the current directory, and
// typed functions resolved from them.
// Threads: any thread; a Dll or DllFunction object belongs to one thread at a
// time.

#include "common/diagnostics/PmkError.h"
#include "common/share/tstrings.h"
#include "common/windows/WinAutoHandle.h"

#include <windows.h>

#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>

namespace dll_detail {
inline void freeModule(HMODULE module) {
    ::FreeLibrary(module); // the result tells nothing we could act on
}
inline bool isLoaded(HMODULE module) { return module != nullptr; }
} // namespace dll_detail

// Holds one reference to a system library. A copy takes a reference of its
// own on the already loaded module.
class Dll {
public:
    // `name` is a system library's base name, such as "user32".
    explicit Dll(const tstrings::TextBuilder& name);

    // The version of a system library that the program's manifest names
    // (Common Controls 6 is "comctl32"): the system resolves a bare name
    // through the manifest to its own side-by-side store, and else searches
    // the system directory only, never the program's or the current one.
    // By full path the system directory's older version would load, which
    // lacks what the manifest asks for.
    struct AsTheManifestNamesIt {};
    Dll(const tstrings::TextBuilder& name, AsTheManifestNamesIt);
    Dll(const Dll& other);
    Dll(Dll&&) noexcept = default;
    Dll& operator=(const Dll&) = delete;
    Dll& operator=(Dll&&) = delete;

    // Throws PmkError<SysError> when the library has no such function.
    FARPROC getFunction(const std::string& name) const;

    const std::wstring& getPath() const { return path; }

private:
    std::wstring path;
    UniqueHandle<HMODULE, dll_detail::freeModule, dll_detail::isLoaded> module;
};

std::ostream& operator<<(std::ostream& stream, const Dll& dll);

// A function of a system library, typed by its pointer type (use decltype of
// the declaration so that a wrong signature does not compile). The library
// stays loaded for as long as this object lives. A function the library
// lacks fails the construction.
template <class Signature>
class DllFunction {
public:
    DllFunction(const Dll& library, const std::string& name)
        : library_(library),
          function_(reinterpret_cast<Signature>(reinterpret_cast<void*>(library_.getFunction(name)))), name_(name) {}

    operator Signature() const { return function_; }

    std::string getName() const { return name_; }

private:
    Dll library_;
    Signature function_;
    std::string name_;
};
