#include "PendingRenames.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "common/windows/GrowingBuffer.h"
#include "common/windows/WinAutoHandle.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/PathText.h"
#include "windows/common/Security.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

using tstrings::TextBuilder;

namespace launcher {

const wchar_t kWithdrawalLockName[] = L"Global\\vostrel-PendingFileRenameOperations";

namespace {

const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The system carries out both at restart; MoveFileEx writes the first.
const wchar_t* const kPendingValues[] = {L"PendingFileRenameOperations", L"PendingFileRenameOperations2"};

// A path needs at most a few dozen components; a bound keeps a hostile
// value from costing more than that.
constexpr int kMostComponents = 256;

// Passes of read, filter and write, each but the first because the value
// still named the directory after the one before.
constexpr int kMostPasses = 3;

// Administrators own the lock, and only they may open it.
constexpr char kWithdrawalLockSddl[] = "O:BAD:P(A;;GA;;;BA)";

// The string that starts at `at`, up to its null or the value's end.
std::wstring stringAt(const std::wstring& value, std::size_t at, std::size_t& end) {
    end = value.find(L'\0', at);
    if (end == std::wstring::npos) {
        end = value.size();
    }
    return value.substr(at, end - at);
}

// `path` with the short names of its existing part made long: the longest
// part that exists is asked for its long form, and the rest (not there yet,
// or gone) follows as it is.
std::wstring longFormOfExistingPart(const std::wstring& path) {
    std::wstring head = path;
    std::wstring tail;
    for (int component = 0; component < kMostComponents; ++component) {
        const winapi::GrownText long_ = winapi::readGrowing(
            [&](wchar_t* buffer, DWORD size) { return ::GetLongPathNameW(head.c_str(), buffer, size); },
            winapi::WhenTooSmall::ReportsSize);
        if (long_.outcome == winapi::GrownText::Outcome::Whole) {
            return long_.text + tail;
        }
        const std::size_t separator = head.find_last_of(L"\\/");
        if (separator == std::wstring::npos || separator == 0) {
            break;
        }
        tail = head.substr(separator) + tail;
        head.resize(separator);
    }
    return path;
}

// "C:\" of a drive-letter path, "\\server\share\" of a share's.
std::wstring rootOf(const std::wstring& path) {
    std::size_t at = path.rfind(L"\\\\", 0) == 0 ? 2 : 0;
    for (int separators = at == 0 ? 1 : 2; separators > 0 && at != std::wstring::npos; --separators) {
        at = path.find(L'\\', at);
        if (at != std::wstring::npos) {
            ++at;
        }
    }
    return at == std::wstring::npos ? path : path.substr(0, at);
}

std::string shown(const std::wstring& text) { return tstrings::printable(text); }

std::string describe(const PendingOperation& operation) {
    if (operation.target.empty()) {
        return "The deletion of [" + shown(operation.source) + "] at the next restart";
    }
    return "The move of [" + shown(operation.source) + "] to [" + shown(operation.target) + "] at the next restart";
}

template <class Message>
void warn(Message&& message, const SourceLocation& where = SourceLocation::current()) {
    logLazily(LogLevel::Warning, where, std::forward<Message>(message));
}

// A registry call that failed before anything could be taken out.
void warnNothingTakenOut(const tstrings::TextBuilder& call, LSTATUS status) {
    warn([&] {
        return std::string(withSystemError(TextBuilder(call.str()) << " failed; operations at restart that name the "
                                                                      "launcher's directory, if any, stay scheduled",
                                           nullptr, static_cast<DWORD>(status)));
    });
}

// The value's characters; none when it is not there or is no REG_MULTI_SZ
// (nothing of the launcher's to take out then).
std::optional<std::wstring> readValue(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD bytes = 0;
    LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
    // The value may grow between the calls: asked again with what it needs.
    for (int attempt = 1; (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && attempt <= 8; ++attempt) {
        if (type != REG_MULTI_SZ) {
            return std::nullopt;
        }
        std::wstring value((bytes + 1) / sizeof(wchar_t), L'\0');
        bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        status = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
        if (status == ERROR_SUCCESS) {
            if (type != REG_MULTI_SZ) {
                return std::nullopt;
            }
            value.resize(bytes / sizeof(wchar_t));
            return value;
        }
    }
    if (status != ERROR_FILE_NOT_FOUND) {
        warnNothingTakenOut(TextBuilder("RegQueryValueEx(") << name << ")", status);
    }
    return std::nullopt;
}

bool holdsOperations(const std::wstring& value) { return !parsePendingOperations(value).empty(); }

// The operations of the value `name` that name the directory, as it stands.
std::vector<PendingOperation> operationsInside(HKEY key, const wchar_t* name, const std::wstring& directory,
                                               std::optional<std::wstring>& value) {
    value = readValue(key, name);
    std::vector<PendingOperation> inside;
    if (!value) {
        return inside;
    }
    for (const PendingOperation& operation : parsePendingOperations(*value)) {
        if (namesInside(operation.source, directory) ||
            (!operation.target.empty() && namesInside(operation.target, directory))) {
            inside.push_back(operation);
        }
    }
    return inside;
}

bool sameOperation(const PendingOperation& a, const PendingOperation& b) {
    return a.source == b.source && a.target == b.target;
}

bool listed(const std::vector<PendingOperation>& operations, const PendingOperation& operation) {
    for (const PendingOperation& other : operations) {
        if (sameOperation(other, operation)) {
            return true;
        }
    }
    return false;
}

// What the withdrawal did to one value over all its passes.
struct ValueWithdrawal {
    std::vector<PendingOperation> taken;   // each operation it took out, once, in the order first taken
    std::vector<PendingOperation> staying; // what names the directory after the last pass
    LSTATUS lastFailure = ERROR_SUCCESS;   // of the last write or deletion, when it failed
};

// One read, filter and write of the value `name`.
void withdrawOnce(HKEY key, const wchar_t* name, const std::wstring& directory, ValueWithdrawal& withdrawal) {
    std::optional<std::wstring> value;
    const std::vector<PendingOperation> taken = operationsInside(key, name, directory, value);
    if (taken.empty()) {
        return;
    }
    const std::wstring rest = withoutOperations(*value, taken);
    const LSTATUS status =
        holdsOperations(rest) ? ::RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(rest.data()),
                                                 static_cast<DWORD>(rest.size() * sizeof(wchar_t)))
                              : ::RegDeleteValueW(key, name);
    // The last pass that wrote says why what stays stayed.
    withdrawal.lastFailure = status;
    if (status != ERROR_SUCCESS) {
        return;
    }
    for (const PendingOperation& operation : taken) {
        if (!listed(withdrawal.taken, operation)) {
            withdrawal.taken.push_back(operation);
        }
    }
}

void reportWithdrawal(const wchar_t* name, const ValueWithdrawal& withdrawal, int passes) {
    for (const PendingOperation& operation : withdrawal.taken) {
        if (listed(withdrawal.staying, operation)) {
            continue;
        }
        warn([&] {
            return describe(operation) + " names the launcher's directory, which is deleted now: the launcher " +
                   "took it out of " + tstrings::printable(std::wstring(name)) +
                   ", so it will not happen (at restart the system would act on whatever then stood at that path "
                   "in the user's temporary directory)";
        });
    }
    for (const PendingOperation& operation : withdrawal.staying) {
        if (withdrawal.lastFailure != ERROR_SUCCESS) {
            warn([&] {
                return std::string(withSystemError(TextBuilder(describe(operation))
                                                       << " names the launcher's directory, which is deleted now, and "
                                                          "could not be taken out of "
                                                       << name << ": it stays scheduled",
                                                   nullptr, static_cast<DWORD>(withdrawal.lastFailure)));
            });
        } else {
            warn([&] {
                return describe(operation) + " names the launcher's directory, which is deleted now, and was in " +
                       tstrings::printable(std::wstring(name)) + " again after the launcher had taken it out " +
                       std::to_string(passes) +
                       " times (another program wrote the value back meanwhile): it stays scheduled";
            });
        }
    }
}

// Launchers that end together each read the value, take their own
// operations out and write the rest back; one's write would put back what
// another took out since its read. A mutex in the global namespace, which
// every session shares, keeps their passes apart. Its descriptor lets
// administrators alone open it; but any program may make a mutex of that
// name first, so one that administrators or SYSTEM do not own is no lock of
// the launchers', and the withdrawal goes on without it (never skipped: an
// operation left in the value is worse than a write that may race).
class WithdrawalLock {
public:
    explicit WithdrawalLock(const wchar_t* name) : name_(name) {
        std::optional<security::SecurityDescriptor> descriptor;
        try {
            descriptor.emplace(TextBuilder(kWithdrawalLockSddl));
        } catch (const std::exception& e) {
            warn([&] {
                return "The lock that keeps launchers' withdrawals of operations at restart apart (" + shown(name_) +
                       ") cannot be made: " + e.what() +
                       "; the launcher takes its operations out without it, and a launcher ending at the same "
                       "moment may put back what it took out";
            });
            return;
        }
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor->get(), FALSE};
        const HANDLE created = ::CreateMutexW(&attributes, FALSE, name);
        const DWORD error = ::GetLastError();
        AutoHandle made(created);
        if (!made.owns()) {
            warnWithout(TextBuilder("CreateMutex(") << name << ") failed", error);
            return;
        }
        const std::string stranger = foreignOwner(made.get());
        if (!stranger.empty()) {
            warn([&] {
                return "The lock that keeps launchers' withdrawals of operations at restart apart (" + shown(name_) +
                       ") is not trusted: its owner is " + stranger +
                       ", neither the Administrators group nor SYSTEM; the launcher takes its operations out without "
                       "it, and a launcher ending at the same moment may put back what it took out";
            });
            return;
        }
        mutex = std::move(made);
    }

    // Waits a few seconds at most; false when the pass goes on without the
    // lock (a WARNING says why). One left by a launcher that was ended while
    // it held it is taken as it is: the system's writes of a value are
    // whole, so the value is as that launcher left it.
    bool take() {
        if (!mutex.owns()) {
            return false;
        }
        const DWORD waited = ::WaitForSingleObject(mutex.get(), kWaitMs);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            return true;
        }
        const DWORD error = waited == WAIT_FAILED ? ::GetLastError() : ERROR_TIMEOUT;
        warnWithout(TextBuilder("Waiting ")
                        << kWaitMs / 1000 << " s for the lock " << name_ << " ended with " << waited,
                    error);
        return false;
    }

    void release() { ::ReleaseMutex(mutex.get()); }

private:
    static constexpr DWORD kWaitMs = 5000;

    // Empty for the Administrators group and SYSTEM; else the owner as the
    // record shows it.
    static std::string foreignOwner(HANDLE mutex) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD status = ::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                               nullptr, nullptr, &descriptor);
        if (status != ERROR_SUCCESS) {
            return withSystemError(TextBuilder("unknown (GetSecurityInfo failed)"), nullptr, status);
        }
        std::string text;
        if (owner == nullptr) {
            text = "nobody";
        } else if (!::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) &&
                   !::IsWellKnownSid(owner, WinLocalSystemSid)) {
            wchar_t* sid = nullptr;
            text = ::ConvertSidToStringSidW(owner, &sid) ? tstrings::printable(sid) : std::string("an account");
            ::LocalFree(sid);
        }
        ::LocalFree(descriptor);
        return text;
    }

    void warnWithout(const TextBuilder& what, DWORD error) const {
        warn([&] {
            return std::string(withSystemError(
                TextBuilder(what.str()) << "; the launcher takes its operations at restart out without the lock, "
                                           "and a launcher ending at the same moment may put back what it took "
                                           "out",
                nullptr, error));
        });
    }

    std::wstring name_;
    AutoHandle mutex;
};

// Takes the lock for one pass, and lets it go when the pass ends.
class LockedPass {
public:
    explicit LockedPass(WithdrawalLock& lock) : lock(lock), taken(lock.take()) {}
    ~LockedPass() {
        if (taken) {
            lock.release();
        }
    }
    LockedPass(const LockedPass&) = delete;
    LockedPass& operator=(const LockedPass&) = delete;

private:
    WithdrawalLock& lock;
    const bool taken;
};

} // namespace

std::vector<PendingOperation> parsePendingOperations(const std::wstring& value) {
    std::vector<PendingOperation> operations;
    for (std::size_t at = 0; at < value.size();) {
        PendingOperation operation;
        operation.begin = at;
        std::size_t end = 0;
        operation.source = stringAt(value, at, end);
        // An empty source ends the list; a source without its target's
        // null is cut short.
        if (operation.source.empty() || end == value.size()) {
            break;
        }
        operation.target = stringAt(value, end + 1, end);
        // A target without its null is cut short too.
        if (end == value.size()) {
            break;
        }
        operation.end = end + 1;
        at = operation.end;
        operations.push_back(std::move(operation));
    }
    return operations;
}

std::wstring withoutOperations(const std::wstring& value, const std::vector<PendingOperation>& taken) {
    std::wstring rest;
    std::size_t from = 0;
    for (const PendingOperation& operation : taken) {
        rest.append(value, from, operation.begin - from);
        from = operation.end;
    }
    rest.append(value, from, std::wstring::npos);
    return rest;
}

bool namesInside(const std::wstring& text, const std::wstring& directoryFinalPath) {
    // The plain form, since under Wine GetLongPathNameW hands a \\?\ path
    // back as it came.
    std::wstring path = paths::win32Form(text);
    // Short names are asked for on the directory's own volume only: a path
    // elsewhere is not in it, and a share's would cost a trip to its server.
    // And only for a text that may hold one: the system's short names hold a
    // '~' (asking costs a millisecond or two for each operation, and the
    // value may hold hundreds).
    if (path.find(L'~') != std::wstring::npos &&
        paths::sameName(rootOf(path), rootOf(paths::win32Form(directoryFinalPath)))) {
        path = longFormOfExistingPart(path);
    }
    // A text names the directory or something in it when a name below it
    // would lie inside the directory ('*' is in no file's name).
    return paths::isInside(path + L"\\*", directoryFinalPath);
}

void withdrawPendingOperationsInside(const files::HeldDirectory& directory, const wchar_t* lockName) {
    try {
        HKEY key = nullptr;
        const LSTATUS opened =
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
        if (opened != ERROR_SUCCESS) {
            warnNothingTakenOut(TextBuilder("RegOpenKeyEx(HKLM\\") << kSessionManager << ")", opened);
            return;
        }
        try {
            constexpr std::size_t kValues = std::size(kPendingValues);
            ValueWithdrawal withdrawals[kValues];
            // What names the directory, before the first pass and after each.
            const auto stillInside = [&] {
                bool left = false;
                for (std::size_t index = 0; index < kValues; ++index) {
                    std::optional<std::wstring> value;
                    withdrawals[index].staying =
                        operationsInside(key, kPendingValues[index], directory.finalPath, value);
                    left = left || !withdrawals[index].staying.empty();
                }
                return left;
            };
            // A run whose directory no operation names writes nothing, so it
            // takes no lock: launchers that end together wait for each other
            // only when they have something to take out.
            std::optional<WithdrawalLock> lock;
            int passes = 0;
            bool left = stillInside();
            while (left && passes < kMostPasses) {
                ++passes;
                if (!lock) {
                    lock.emplace(lockName);
                }
                {
                    const LockedPass pass(*lock);
                    for (std::size_t index = 0; index < kValues; ++index) {
                        withdrawOnce(key, kPendingValues[index], directory.finalPath, withdrawals[index]);
                    }
                }
                left = stillInside();
            }
            for (std::size_t index = 0; index < kValues; ++index) {
                reportWithdrawal(kPendingValues[index], withdrawals[index], passes);
            }
        } catch (...) {
            ::RegCloseKey(key);
            throw;
        }
        ::RegCloseKey(key);
    } catch (const std::exception& e) {
        reportException(SourceLocation::current(), e);
    } catch (...) {
        reportUnknownException(SourceLocation::current());
    }
}

} // namespace launcher
