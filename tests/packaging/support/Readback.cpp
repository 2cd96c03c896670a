/*
 * Reads version information, icons and raw resources back out of built files as plain values that
 * tests can compare. Resources come through a module handle mapped as data, version texts through
 * the Windows version calls, and .ico files as raw bytes. Icons from an executable and from an
 * .ico file end up in the same entry type with the same digest, so the two lists can be compared
 * directly. Input that cannot be read gives an empty or partly filled result instead of an
 * exception or error code.
 */
#include "Readback.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace packaging {

namespace {

// Paths come from the tests' narrow (ANSI) Windows calls; query texts are ASCII.
std::wstring wide(const std::string& text) {
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and empty text gives size 0 and an empty result.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string utf8(const wchar_t* text, std::size_t length) {
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr, nullptr);
    return result;
}

std::string dotted(DWORD high, DWORD low) {
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) +
           "." + std::to_string(LOWORD(low));
}

// An id is either a small integer stored in the pointer itself or a real string, so the test must
// come before any dereference. Integer 14 becomes "#14".
std::string idText(LPCWSTR id) {
    return IS_INTRESOURCE(id) ? "#" + std::to_string(LOWORD(reinterpret_cast<ULONG_PTR>(id)))
                              : utf8(id, std::wcslen(id));
}

// Owns the module handle for its lifetime. Loading as a data file maps the image without running
// its code. Callers must check module for null before asking for resources, because the find
// functions take a null module to mean the running program and would search the test itself.
class DataFile {
public:
    explicit DataFile(const std::string& path)
        : module(::LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~DataFile() {
        if (module != nullptr) {
            ::FreeLibrary(module);
        }
    }
    // A copy would free the same handle a second time.
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    std::string resource(LPCWSTR type, LPCWSTR name, WORD language) const {
        const HRSRC found = ::FindResourceExW(module, type, name, language);
        if (found == nullptr) {
            return {};
        }
        // The locked pointer refers to the mapped module, so the bytes are copied into a string
        // that can outlive it.
        return std::string(static_cast<const char*>(::LockResource(::LoadResource(module, found))),
                           ::SizeofResource(module, found));
    }
    // Any language: launchers keep theirs in 1033, but a test should not
    // miss an image stored under another.
    std::string resource(LPCWSTR type, LPCWSTR name) const {
        // This call takes the name before the type, the reverse of FindResourceExW above.
        const HRSRC found = ::FindResourceW(module, name, type);
        if (found == nullptr) {
            return {};
        }
        return std::string(static_cast<const char*>(::LockResource(::LoadResource(module, found))),
                           ::SizeofResource(module, found));
    }

    HMODULE module;
};

// Reads a little-endian number of at most 4 bytes: 20 01 gives 0x0120, or 288. Bytes past the end
// count as zero, so an empty buffer yields a count of 0 and the icon loops do not run.
std::uint32_t little(const std::string& bytes, std::size_t offset, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size && offset + i < bytes.size(); ++i) {
        // Without the unsigned char step, a byte such as 0x80 could be sign-extended and set all
        // the higher bits.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// Icon directories store each side in one byte, which cannot hold 256, so 0 stands for it.
int dimension(std::uint32_t stored) { return stored == 0 ? 256 : static_cast<int>(stored); }

} // namespace

std::uint64_t digest(const void* data, std::size_t size) {
    // FNV-1a: enough to tell images apart, and the same in every tool.
    std::uint64_t hash = 14695981039346656037ull;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

std::string describe(const IconEntry& entry) {
    char text[96];
    std::snprintf(text, sizeof(text), "%dx%d %d-bit %u bytes %016llx", entry.width, entry.height, entry.bitCount,
                  entry.size, static_cast<unsigned long long>(entry.digest));
    return text;
}

// The numeric versions are filled before the translation is looked up, so they can be set while
// found is still false. A text the file lacks gets no entry in texts.
VersionInfo readVersionInfo(const std::string& path) {
    VersionInfo info;
    const std::wstring file = wide(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) {
        return info;
    }
    std::vector<char> data(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
        return info;
    }
    void* value = nullptr;
    UINT length = 0;
    if (::VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        info.fileVersion = dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
        info.productVersion = dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    }
    // One translation is two WORDs, language and code page, hence the 4 bytes. Only the first pair
    // is used.
    if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
        return info;
    }
    const auto* words = static_cast<const WORD*>(value);
    char translation[16];
    // The string table is named by both words in hex: 0x0409 and 0x04b0 give "040904b0".
    std::snprintf(translation, sizeof(translation), "%04x%04x", words[0], words[1]);
    info.translation = translation;
    info.found = true;
    for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
                             "OriginalFilename", "ProductName", "ProductVersion"}) {
        const std::wstring query = wide(std::string("\\StringFileInfo\\") + translation + "\\" + name);
        if (::VerQueryValueW(data.data(), query.c_str(), &value, &length)) {
            const auto* text = static_cast<const wchar_t*>(value);
            info.texts[name] = utf8(text, std::wcslen(text));
        }
    }
    return info;
}

std::vector<IconEntry> readIconGroup(const std::string& path, WORD group) {
    std::vector<IconEntry> entries;
    const DataFile file(path);
    if (file.module == nullptr) {
        return entries;
    }
    const std::string directory = file.resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(group));
    const std::uint32_t count = little(directory, 4, 2);
    // The header takes 6 bytes and each entry 14. The loop also stops at the first incomplete
    // entry: 34 bytes hold two, even if the count says 3.
    for (std::uint32_t i = 0; i < count && 6 + 14 * (i + 1) <= directory.size(); ++i) {
        const std::size_t at = 6 + 14 * i;
        IconEntry entry;
        entry.width = dimension(little(directory, at, 1));
        entry.height = dimension(little(directory, at + 1, 1));
        entry.bitCount = static_cast<int>(little(directory, at + 6, 2));
        entry.size = little(directory, at + 8, 4);
        const std::string image = file.resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(little(directory, at + 12, 2)));
        // A missing image, or one whose size differs from the directory's, keeps its entry but
        // gets digest 0.
        entry.digest = !image.empty() && image.size() == entry.size ? digest(image.data(), image.size()) : 0;
        entries.push_back(entry);
    }
    return entries;
}

std::vector<IconEntry> readIcoFile(const std::string& path) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    std::vector<IconEntry> entries;
    const std::uint32_t count = little(bytes, 4, 2);
    // Entries here take 16 bytes, not 14, because they end in a 4-byte file offset where the
    // resource form has a 2-byte image id.
    for (std::uint32_t i = 0; i < count && 6 + 16 * (i + 1) <= bytes.size(); ++i) {
        const std::size_t at = 6 + 16 * i;
        IconEntry entry;
        entry.width = dimension(little(bytes, at, 1));
        entry.height = dimension(little(bytes, at + 1, 1));
        entry.bitCount = static_cast<int>(little(bytes, at + 6, 2));
        entry.size = little(bytes, at + 8, 4);
        const std::uint32_t offset = little(bytes, at + 12, 4);
        // The sum is made in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap to
        // 0x10 and pass the check.
        entry.digest = static_cast<std::uint64_t>(offset) + entry.size <= bytes.size()
                           ? digest(bytes.data() + offset, entry.size)
                           : 0;
        entries.push_back(entry);
    }
    return entries;
}

std::map<std::string, std::string> readAllResources(const std::string& path) {
    // The callbacks capture nothing, as they must convert to plain function pointers, so this
    // state travels through their LONG_PTR argument.
    struct Walk {
        const DataFile* file;
        std::map<std::string, std::string> resources;
    };
    const DataFile file(path);
    Walk walk{&file, {}};
    if (file.module == nullptr) {
        return {};
    }
    ::EnumResourceTypesW(
        file.module,
        [](HMODULE module, LPWSTR type, LONG_PTR walkPointer) -> BOOL {
            ::EnumResourceNamesW(
                module, type,
                [](HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR walkPointer) -> BOOL {
                    ::EnumResourceLanguagesW(
                        module, type, name,
                        [](HMODULE, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR walkPointer) -> BOOL {
                            auto* walk = reinterpret_cast<Walk*>(walkPointer);
                            // Keys read type/name/language, such as "#3/#1/1033"; the language
                            // keeps translations of one resource apart.
                            walk->resources[idText(type) + "/" + idText(name) + "/" + std::to_string(language)] =
                                walk->file->resource(type, name, language);
                            // TRUE keeps the enumeration going; FALSE would end it early.
                            return TRUE;
                        },
                        walkPointer);
                    return TRUE;
                },
                walkPointer);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&walk));
    return walk.resources;
}

} // namespace packaging
