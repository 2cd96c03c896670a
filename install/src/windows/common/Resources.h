#pragma once
// A resource of a module, read in place from the mapped image or written to a
// file that exists under its final name only once it is complete.

#include <windows.h>

#include <cstdint>
#include <string>

class Resource {
public:
    // Numeric name and type, as MAKEINTRESOURCE forms them. `module` is not
    // owned and must stay loaded while the bytes are used.
    Resource(std::uintptr_t nameId, std::uintptr_t typeId, HMODULE module);

    // The bytes in the mapped image (read-only) and their count.
    const void* getPtr(std::uint32_t& size) const;

    // Writes the bytes to a temporary file beside `path` and moves it onto
    // `path`; on failure `path` is untouched and the temporary file is gone.
    void saveToFile(const std::string& path) const;

private:
    std::string describe(const std::string& message) const;

    std::string nameText;
    std::uintptr_t nameId;
    std::string typeText;
    std::uintptr_t typeId;
    HMODULE module;
};
