#include "windows/common/Resources.h"

#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "common/windows/WinAutoHandle.h"
#include "common/diagnostics/Log.h"
#include "windows/common/PathText.h"

#include <ntstatus.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

using tstrings::TextBuilder;

Resource::Resource(std::uintptr_t nameId, std::uintptr_t typeId, HMODULE module, LANGID language)
    : nameText("#" + tstrings::toString(static_cast<std::uint64_t>(nameId))), nameId(nameId),
      typeText("#" + tstrings::toString(static_cast<std::uint64_t>(typeId))), typeId(typeId), module(module),
      language(language) {}

std::string Resource::describe(const std::string& message) const {
    return message + " (name='" + nameText + "', type='" + typeText + "')";
}

namespace {

struct OtherLanguages {
    LANGID expected;
    LANGID found = 0;
    bool any = false;
};

BOOL CALLBACK noteAnyLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR context) {
    *reinterpret_cast<bool*>(context) = true;
    return FALSE;
}

BOOL CALLBACK noteOtherLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR context) {
    auto* other = reinterpret_cast<OtherLanguages*>(context);
    if (language != other->expected) {
        other->any = true;
        other->found = language;
        return FALSE;
    }
    return TRUE;
}

} // namespace

bool Resource::exists() const {
    return ::FindResourceExW(module, MAKEINTRESOURCEW(typeId), MAKEINTRESOURCEW(nameId), language) != nullptr;
}

bool Resource::carriedInAnyLanguage() const {
    // Stopped at the first entry; a stop is no failure here.
    bool any = false;
    ::EnumResourceLanguagesW(module, MAKEINTRESOURCEW(typeId), MAKEINTRESOURCEW(nameId), noteAnyLanguage,
                             reinterpret_cast<LONG_PTR>(&any));
    return any;
}

const void* Resource::getPtr(std::uint32_t& size) const {
    const HRSRC found = ::FindResourceExW(module, MAKEINTRESOURCEW(typeId), MAKEINTRESOURCEW(nameId), language);
    if (found == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder(describe("cannot find resource")), ::FindResourceExW,
                      code);
    }
    // Stopped at the first other language; a stop is no failure here.
    OtherLanguages other{language};
    ::EnumResourceLanguagesW(module, MAKEINTRESOURCEW(typeId), MAKEINTRESOURCEW(nameId), noteOtherLanguage,
                             reinterpret_cast<LONG_PTR>(&other));
    if (other.any) {
        char languages[64];
        std::snprintf(languages, sizeof(languages), "0x%04X besides 0x%04X", other.found, language);
        throw PmkError(TextBuilder(describe("the resource is carried in more than one language"))
                           << " (" << languages
                           << "): which one runs would depend on the user's language, so none does",
                       SourceLocation::current());
    }
    const HGLOBAL loaded = ::LoadResource(module, found);
    if (loaded == nullptr) {
        const DWORD code = ::GetLastError();
        throwSysError(SourceLocation::current(), TextBuilder(describe("cannot load resource")), ::LoadResource, code);
    }
    size = ::SizeofResource(module, found);
    return ::LockResource(loaded);
}

namespace {

// Large enough that a big payload needs few calls, and far below what one
// WriteFile can be asked for (a DWORD's count).
constexpr DWORD kWriteChunk = 64 * 1024 * 1024;
// Pieces small enough that whoever watches the write sees it move.
constexpr DWORD kWatchedWriteChunk = 16 * 1024 * 1024;
// Pieces that an observer reads right after their write find the bytes
// still in the processor's caches.
constexpr DWORD kObservedChunk = 1024 * 1024;

// A random name is taken only by chance; a fresh one is tried a few times.
constexpr int kTemporaryNameAttempts = 10;

void writeWhole(HANDLE file, const std::string& shown, const void* data, std::uint64_t size,
                const Resource::WrittenObserver& observer, const Resource::WriteProgress& progress) {
    // Straight from the mapped image: the payload is never copied in memory.
    const auto* bytes = static_cast<const char*>(data);
    const std::uint64_t total = size;
    const DWORD most = observer ? kObservedChunk : progress ? kWatchedWriteChunk : kWriteChunk;
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(size, most));
        DWORD written = 0;
        const BOOL ok = ::WriteFile(file, bytes, chunk, &written, nullptr);
        // A write that takes nothing without an error would loop for ever.
        const DWORD code = ok ? static_cast<DWORD>(ERROR_WRITE_FAULT) : ::GetLastError();
        if (!ok || written == 0) {
            throwSysError(SourceLocation::current(), TextBuilder("WriteFile(") << shown << ") failed", ::WriteFile,
                          code);
        }
        if (observer) {
            observer(bytes, written);
        }
        bytes += written;
        size -= written;
        if (progress) {
            progress(total - size, total);
        }
    }
}

// The temporary file, deleted through its own handle unless kept.
class TemporaryFile {
public:
    TemporaryFile(AutoHandle handle, std::string shown) : handle(std::move(handle)), shown(std::move(shown)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!handle.owns()) {
            return;
        }
        if (!files::deleteOpenFile(handle.get(), shown)) {
            const DWORD code = ::GetLastError();
            logLazily(LogLevel::Warning, SourceLocation::current(), [&] {
                return std::string(withSystemError(TextBuilder("DeleteFile(") << shown << ") failed", nullptr, code));
            });
            return;
        }
        handle.reset();
        logLazily(LogLevel::Trace, SourceLocation::current(), [&] { return "Deleted [" + shown + "] file"; });
    }

    HANDLE get() const { return handle.get(); }
    // Closes it without deleting it: it is complete and has its name.
    void keep() { handle.reset(); }

private:
    AutoHandle handle;
    std::string shown;
};

} // namespace

AutoHandle Resource::saveToFile(const files::HeldDirectory& directory, const std::string& name,
                                const WrittenObserver& written, const WriteProgress& progress) const {
    std::uint32_t size = 0;
    const void* data = getPtr(size);

    // Temporary: the cache may keep a file that is deleted soon in memory
    // instead of writing it out.
    const files::RelativeOpen create{GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ,
                                     FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                     FILE_ATTRIBUTE_TEMPORARY};
    AutoHandle created;
    std::string shownTemporary;
    for (int attempt = 1;; ++attempt) {
        const std::string temporaryName = files::randomName("pmk", ".tmp");
        shownTemporary = paths::joinPath(directory.path, temporaryName);
        const NTSTATUS status = files::openRelative(directory.handle.get(), temporaryName, create, created);
        if (NT_SUCCESS(status)) {
            break;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION || attempt == kTemporaryNameAttempts) {
            files::throwNtError(SourceLocation::current(), TextBuilder("CreateFile(") << shownTemporary << ") failed",
                                status);
        }
    }
    logLazily(LogLevel::Trace, SourceLocation::current(), [&] { return "Created [" + shownTemporary + "] file"; });
    TemporaryFile temporary(std::move(created), shownTemporary);
    writeWhole(temporary.get(), shownTemporary, data, size, written, progress);
    const files::FileIdentity identity = files::identityOf(temporary.get(), shownTemporary);
    files::renameInto(temporary.get(), shownTemporary, directory, name, true);
    // The write handle must go before the hold can deny writers: a hold
    // that shares nothing but reading cannot open beside a writer.
    temporary.keep();

    const std::string shown = paths::joinPath(directory.path, name);
    AutoHandle held;
    const NTSTATUS status = files::openRelative(directory.handle.get(), name,
                                                {GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ, FILE_OPEN,
                                                 FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT},
                                                held);
    if (!NT_SUCCESS(status)) {
        files::throwNtError(SourceLocation::current(), TextBuilder("CreateFile(") << shown << ") failed", status);
    }
    // What was written, not a file put under its name in between.
    if (!(files::identityOf(held.get(), shown) == identity)) {
        throw PmkError(TextBuilder(shown) << " was replaced after it was written", SourceLocation::current());
    }
    return held;
}
