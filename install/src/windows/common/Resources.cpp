#include "windows/common/Resources.h"

#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "common/windows/WinAutoHandle.h"
#include "windows/common/FileUtils.h"

#include <algorithm>

using tstrings::TextBuilder;

Resource::Resource(std::uintptr_t nameId, std::uintptr_t typeId, HMODULE module)
    : nameText("#" + tstrings::toString(static_cast<std::uint64_t>(nameId))), nameId(nameId),
      typeText("#" + tstrings::toString(static_cast<std::uint64_t>(typeId))), typeId(typeId), module(module) {}

std::string Resource::describe(const std::string& message) const {
    return message + " (name='" + nameText + "', type='" + typeText + "')";
}

const void* Resource::getPtr(std::uint32_t& size) const {
    const bool isString = typeId == reinterpret_cast<std::uintptr_t>(RT_STRING);
    // Strings live in blocks of 16; string n is entry n % 16 of block n / 16 + 1.
    const std::uintptr_t lookupName = isString ? static_cast<std::uint16_t>((nameId >> 4) + 1) : nameId;

    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(lookupName), MAKEINTRESOURCEW(typeId));
    if (found == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("Resource::getPtr"), TextBuilder(describe("cannot find resource")),
                      ::FindResourceW, code);
    }
    const HGLOBAL loaded = ::LoadResource(module, found);
    if (loaded == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("Resource::getPtr"), TextBuilder(describe("cannot load resource")),
                      ::LoadResource, code);
    }
    const void* data = ::LockResource(loaded);
    if (!isString) {
        size = ::SizeofResource(module, found);
        return data;
    }
    const auto* entry = static_cast<const WORD*>(data);
    for (std::uintptr_t skip = nameId & 15; skip > 0; --skip) {
        entry += 1 + *entry;
    }
    size = static_cast<std::uint32_t>(*entry) * 2;
    return entry + 1;
}

namespace {

// Well below the 2^31 bytes at which a single write of the C run-time goes
// wrong, and large enough that a big payload needs few calls.
constexpr DWORD kWriteChunk = 64 * 1024 * 1024;

void writeWhole(const std::string& path, const void* data, std::uint64_t size) {
    // The file was created empty a moment ago, so there is nothing to
    // truncate. Truncating anyway costs a whole extra write of the payload
    // where the file system forces out the data of a file truncated to zero
    // when it is closed (ext4, under Wine).
    const AutoHandle file(::CreateFileW(tstrings::fromMultiByte(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        throwSysError(PMK_HERE("`anonymous-namespace'::writeWhole"), TextBuilder("CreateFile(") << path << ") failed",
                      ::CreateFileW, code);
    }
    // Straight from the mapped image: the payload is never copied in memory.
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(size, kWriteChunk));
        DWORD written = 0;
        const BOOL ok = ::WriteFile(file.get(), bytes, chunk, &written, nullptr);
        // A write that takes nothing without an error would loop for ever.
        const DWORD code = ok ? static_cast<DWORD>(ERROR_WRITE_FAULT) : ::GetLastError();
        if (!ok || written == 0) {
            throwSysError(PMK_HERE("`anonymous-namespace'::writeWhole"), TextBuilder("WriteFile(") << path << ") failed",
                          ::WriteFile, code);
        }
        bytes += written;
        size -= written;
    }
}

} // namespace

void Resource::saveToFile(const std::string& path) const {
    std::uint32_t size = 0;
    const void* data = getPtr(size);

    const std::string temporary = FileUtils::createTempFile("pmk", ".tmp", FileUtils::parentPath(path));
    FileUtils::ScopedDeleter cleanup;
    cleanup.addFile(temporary);
    writeWhole(temporary, data, size);
    FileUtils::moveFileReplacing(temporary, path);
    cleanup.dismiss();
}
