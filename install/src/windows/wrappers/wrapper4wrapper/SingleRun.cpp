#include "SingleRun.h"

#include "common/diagnostics/Log.h"
#include "common/share/tstrings.h"
#include "common/windows/WinErrorHandling.h"
#include "windows/common/Dll.h"
#include "windows/common/Security.h"

#include <windows.h>

#include <aclapi.h>

#include <utility>

using tstrings::TextBuilder;

namespace launcher {

namespace {

// Owned by the Administrators group whatever the policy on the owner of an
// administrator's objects says (the creator's own account would not be
// trusted by the next run), and open to administrators and SYSTEM only, so
// that another user's elevated run finds it too and nobody else can take it.
constexpr const char* kObjectSddl = "O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)";

std::string shown(const std::wstring& name) { return tstrings::printable(name); }

void warnUntrusted(const std::wstring& name, const std::string& why,
                   const SourceLocation& where = SourceLocation::current()) {
    logLazily(LogLevel::Warning, where, [&] {
        return "The object " + shown(name) + ", which keeps runs of this installer apart, " + why +
               ": anybody may have made it, so this run goes on without it, beside any other";
    });
}

// Whether the object's owner is the Administrators group or SYSTEM, the
// owners no program without those rights can give an object.
bool ownedByTheSystemsOwn(HANDLE object, DWORD& code) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    code = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                             nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
        return false;
    }
    const bool trusted = owner != nullptr && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                              ::IsWellKnownSid(owner, WinLocalSystemSid));
    ::LocalFree(descriptor);
    return trusted;
}

} // namespace

std::wstring singleRunObjectName(const installer_digest_format::Digest& digest) {
    return L"Global\\pmk-launcher-" + tstrings::fromMultiByte(installer_digest_format::labelled(digest));
}

std::wstring singleRunWindowMark(const installer_digest_format::Digest& digest) {
    return L"pmk-launcher-window-" + tstrings::fromMultiByte(installer_digest_format::labelled(digest));
}

SingleRunLock::SingleRunLock(const std::wstring& name) {
    const security::SecurityDescriptor descriptor{TextBuilder(kObjectSddl)};
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    object = AutoHandle(::CreateMutexW(&attributes, TRUE, name.c_str()));
    const DWORD created = ::GetLastError();
    if (!object.owns()) {
        // Refused to us (an access list that leaves out administrators), or
        // another kind of object under the name.
        warnUntrusted(name, std::string("cannot be opened: ") +
                                withSystemError(TextBuilder("CreateMutexW failed"), ::CreateMutexW, created));
        return;
    }
    if (created != ERROR_ALREADY_EXISTS) {
        outcome_ = Outcome::Held;
        return;
    }
    DWORD code = ERROR_SUCCESS;
    if (!ownedByTheSystemsOwn(object.get(), code)) {
        warnUntrusted(name, code == ERROR_SUCCESS
                                ? std::string("is owned by neither the Administrators group nor SYSTEM")
                                : std::string("cannot tell its owner: ") +
                                      withSystemError(TextBuilder("GetSecurityInfo failed"), ::GetSecurityInfo, code));
        object.reset();
        return;
    }
    // A run that ended without letting go (killed, crashed) abandoned it:
    // this run takes it over.
    const DWORD wait = ::WaitForSingleObject(object.get(), 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        outcome_ = Outcome::Held;
        return;
    }
    object.reset();
    outcome_ = Outcome::Refused;
}

SingleRunLock::~SingleRunLock() {
    if (outcome_ == Outcome::Held) {
        // Its end is the only one that matters; a failure tells nothing.
        ::ReleaseMutex(object.get());
    }
}

namespace {

struct MarkedWindow {
    const std::wstring* mark;
    decltype(&::GetPropW) getProp;
    decltype(&::IsWindowVisible) isVisible;
    HWND found = nullptr;
};

BOOL CALLBACK findMarked(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<MarkedWindow*>(context);
    if (search->isVisible(window) && search->getProp(window, search->mark->c_str()) != nullptr) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

bool bringMarkedWindowForward(const std::wstring& mark) {
    try {
        const Dll user32(TextBuilder("user32"));
        const decltype(&::EnumWindows) enumWindows = DllFunction<decltype(&::EnumWindows)>(user32, "EnumWindows");
        MarkedWindow search{&mark, DllFunction<decltype(&::GetPropW)>(user32, "GetPropW"),
                            DllFunction<decltype(&::IsWindowVisible)>(user32, "IsWindowVisible")};
        // Stopped at the window found; a stop is no failure here.
        enumWindows(findMarked, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) {
            return false;
        }
        const decltype(&::IsIconic) isIconic = DllFunction<decltype(&::IsIconic)>(user32, "IsIconic");
        if (isIconic(search.found)) {
            const decltype(&::ShowWindow) showWindow = DllFunction<decltype(&::ShowWindow)>(user32, "ShowWindow");
            showWindow(search.found, SW_RESTORE);
        }
        const decltype(&::SetForegroundWindow) setForeground =
            DllFunction<decltype(&::SetForegroundWindow)>(user32, "SetForegroundWindow");
        return setForeground(search.found) != FALSE;
    } catch (const std::exception& e) {
        logLazily(LogLevel::Warning, SourceLocation::current(),
                  [&] { return std::string("The running launcher's window was not brought forward: ") + e.what(); });
        return false;
    }
}

} // namespace launcher
