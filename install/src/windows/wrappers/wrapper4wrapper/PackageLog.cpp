#include "PackageLog.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "common/windows/WinAutoHandle.h"
#include "windows/common/PathText.h"

#include <ntstatus.h>

#include <algorithm>
#include <cwctype>
#include <exception>
#include <utility>

using tstrings::TextBuilder;

namespace launcher {

namespace {

constexpr DWORD kCopyChunk = 65536;

std::string stemOf(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void warn(const std::string& message, const SourceLocation& where = SourceLocation::current()) {
    logLazily(LogLevel::Warning, where, [&] { return message; });
}

std::string ntFailure(const std::string& what, NTSTATUS status) {
    return (TextBuilder(what) << " failed with status " << tstrings::unsafe_format("0x%08lX", static_cast<unsigned long>(status)))
        .str();
}

// The copy, made new under a name nobody has taken: a link or a file planted
// under the name makes the create fail, and the next name is tried.
bool createCopy(const files::HeldDirectory& temp, const std::string& exeName, const SYSTEMTIME& runTime,
                AutoHandle& copy, std::string& name) {
    const files::RelativeOpen how{GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ,
                                  FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT};
    for (int attempt = 1; attempt <= 9; ++attempt) {
        name = keptLogName(exeName, runTime, attempt);
        const NTSTATUS status = files::openRelative(temp.handle.get(), name, how, copy);
        if (NT_SUCCESS(status)) {
            return true;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            warn(ntFailure("Creating [" + paths::joinPath(temp.path, name) + "] for msiexec's log", status));
            return false;
        }
    }
    warn("Every name for msiexec's log of this run is taken in [" + temp.path + "]; the log is not kept");
    return false;
}

bool copyBytes(HANDLE from, HANDLE to) {
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(from, buffer.data(), kCopyChunk, &read, nullptr)) {
            return false;
        }
        if (read == 0) {
            return true;
        }
        for (DWORD done = 0; done < read;) {
            DWORD written = 0;
            if (!::WriteFile(to, buffer.data() + done, read - done, &written, nullptr) || written == 0) {
                return false;
            }
            done += written;
        }
    }
}

// The copy this run made, `own`, counts as the newest whatever its name
// says (a clock set back, or names someone made ahead of the clock). The
// count removed.
std::size_t removeOldCopies(const files::HeldDirectory& temp, const std::string& exeName, const std::string& own) {
    const std::wstring ownName = tstrings::fromMultiByte(own);
    std::vector<std::pair<std::wstring, std::wstring>> copies; // stamp, name
    for (const files::DirectoryEntry& entry : files::listDirectory(temp.handle.get(), temp.path)) {
        std::wstring stamp;
        if ((entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            !paths::sameName(entry.name, ownName) && isKeptLogName(entry.name, exeName, stamp)) {
            copies.emplace_back(std::move(stamp), entry.name);
        }
    }
    if (copies.size() < kKeptPackageLogs) {
        return 0;
    }
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t removed = 0;
    const files::RelativeOpen how{DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT};
    for (std::size_t i = kKeptPackageLogs - 1; i < copies.size(); ++i) {
        const std::wstring& name = copies[i].second;
        AutoHandle old;
        if (!NT_SUCCESS(files::openRelative(temp.handle.get(), name, how, old)) ||
            !files::isPlainFileItself(old.get(), temp, name)) {
            continue;
        }
        if (files::deleteOpenFile(old.get(), paths::joinPath(temp.path, tstrings::toMultiByte(name)))) {
            ++removed;
        }
    }
    return removed;
}

} // namespace

bool hasLoggingSwitch(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument.size() >= 2 && (argument[0] == '/' || argument[0] == '-') &&
            (argument[1] == 'l' || argument[1] == 'L')) {
            return true;
        }
    }
    return false;
}

std::string packageLogName(const std::string& packageName) { return stemOf(packageName) + ".log"; }

std::string keptLogName(const std::string& exeName, const SYSTEMTIME& time, int attempt) {
    return stemOf(exeName) +
           tstrings::unsafe_format("_%04u-%02u-%02u_%02u-%02u-%02u", time.wYear, time.wMonth, time.wDay, time.wHour,
                                   time.wMinute, time.wSecond) +
           (attempt > 1 ? "_" + std::to_string(attempt) : std::string()) + ".log";
}

bool isKeptLogName(const std::wstring& name, const std::string& exeName, std::wstring& stamp) {
    std::wstring stem;
    try {
        stem = tstrings::fromMultiByte(stemOf(exeName));
    } catch (const std::exception&) {
        return false;
    }
    // _YYYY-MM-DD_HH-MM-SS, then _2 to _9 or nothing, then .log
    static constexpr wchar_t kPattern[] = L"_####-##-##_##-##-##";
    constexpr std::size_t kStampLength = sizeof(kPattern) / sizeof(wchar_t) - 1;
    if (name.size() < stem.size() + kStampLength + 4 || !paths::sameName(name.substr(0, stem.size()), stem)) {
        return false;
    }
    std::wstring rest = name.substr(stem.size());
    for (std::size_t i = 0; i < kStampLength; ++i) {
        const bool digit = rest[i] >= L'0' && rest[i] <= L'9';
        if (kPattern[i] == L'#' ? !digit : rest[i] != kPattern[i]) {
            return false;
        }
    }
    std::wstring tail = rest.substr(kStampLength);
    if (tail.size() == 6 && tail[0] == L'_' && tail[1] >= L'2' && tail[1] <= L'9') {
        tail = tail.substr(2);
    }
    if (!paths::sameName(tail, L".log")) {
        return false;
    }
    stamp = rest;
    return true;
}

void keepPackageLog(const files::HeldDirectory& directory, const std::string& logName,
                    const files::HeldDirectory& temp, const std::string& exeName, const SYSTEMTIME& runTime) {
    try {
        const std::string logPath = paths::joinPath(directory.path, logName);
        const files::RelativeOpen how{GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT};
        AutoHandle log;
        const NTSTATUS opened = files::openRelative(directory.handle.get(), logName, how, log);
        if (!NT_SUCCESS(opened)) {
            warn(ntFailure("msiexec left no log: opening [" + logPath + "]", opened));
            return;
        }
        AutoHandle copy;
        std::string name;
        if (!createCopy(temp, exeName, runTime, copy, name)) {
            return;
        }
        const std::string copyPath = paths::joinPath(temp.path, name);
        if (!files::isPlainFileItself(copy.get(), temp, tstrings::fromMultiByte(name)) ||
            !copyBytes(log.get(), copy.get())) {
            const DWORD code = ::GetLastError();
            files::deleteOpenFile(copy.get(), copyPath);
            warn((TextBuilder("Copying msiexec's log [") << logPath << "] to [" << copyPath
                                                         << "] failed with system error " << code)
                     .str());
            return;
        }
        copy.reset();
        const std::size_t removed = removeOldCopies(temp, exeName, name);
        logLazily(LogLevel::Info, SourceLocation::current(), [&] {
            TextBuilder text("Kept msiexec's log of this run as [");
            text << copyPath << "]";
            if (removed != 0) {
                text << "; removed the " << removed << " oldest of " << exeName << "'s beyond the newest "
                     << kKeptPackageLogs;
            }
            return text.str();
        });
    } catch (const std::exception& e) {
        warn(std::string("Keeping msiexec's log failed: ") + e.what());
    }
}

} // namespace launcher
