#pragma once
// A resource of a module, read in place from the mapped image or written to a
// file that exists under its final name only once it is complete.
// Threads: any thread; a Resource object belongs to one thread at a time.

#include "common/windows/WinAutoHandle.h"
#include "windows/common/RelativeFiles.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class Resource {
public:
    // Numeric name and type, as MAKEINTRESOURCE forms them, and the one
    // language the resource is carried in. `module` is not owned and must
    // stay loaded while the bytes are used.
    Resource(std::uintptr_t nameId, std::uintptr_t typeId, HMODULE module, LANGID language);

    // Whether the module has the resource in its language.
    bool exists() const;
    // Whether the module carries the resource in any language at all: a
    // resource that may be absent is still refused in another language.
    bool carriedInAnyLanguage() const;

    // The bytes in the mapped image (read-only) and their count: exactly
    // the entry of the resource's language. The system's own lookup picks
    // among a resource's languages by the user's, so a module that carries
    // the resource in any other language as well is refused (throws
    // PmkError): what a reader of the file is shown must
    // be what runs, whatever the user's language.
    const void* getPtr(std::uint32_t& size) const;

    // Writes the bytes to a temporary file in `directory` and renames it to
    // `name` there, both relative to the held directory, then returns the
    // complete file held open for reading, shared for reading only: from
    // here on nobody can change, replace, rename or delete it while the
    // handle lives, and programs can still start it and read it. A failure
    // before the rename leaves nothing (the temporary file is deleted through
    // its handle); after it, the complete file stays under its name.
    //
    // `written`, when given, is shown each piece right after it was written,
    // while it is still in the processor's caches: a digest costs no second
    // read of the image. `progress`, when given, hears of the bytes written
    // so far after each piece; what either throws ends the write there, as a
    // failed write does.
    using WrittenObserver = std::function<void(const void* bytes, std::size_t size)>;
    using WriteProgress = std::function<void(std::uint64_t written, std::uint64_t total)>;
    AutoHandle saveToFile(const files::HeldDirectory& directory, const std::string& name,
                          const WrittenObserver& written = {}, const WriteProgress& progress = {}) const;

private:
    std::string describe(const std::string& message) const;

    std::string nameText;
    std::uintptr_t nameId;
    std::string typeText;
    std::uintptr_t typeId;
    HMODULE module;
    LANGID language;
};
