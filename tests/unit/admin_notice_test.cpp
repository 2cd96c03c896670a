// The administrator notice of a run without elevation: the box is asked for
// with its text, caption and icon, and only a button's number means that it
// was shown. MessageBoxW is looked up at run time, so the test hands out its
// own through the lookup; the token, as the code under test reads it, says
// "not elevated".

#include "AdminNotice.h"
#include "CommandLine.h"
#include "Run.h"

#include "TestSupport.h"

#include "common/share/tstrings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace launcher;
using namespace testing_support;

namespace {

struct BoxCall {
    int result = 0;  // what the box answers
    DWORD error = 0; // the last error it leaves
    int calls = 0;
    HWND owner = nullptr;
    std::wstring text;
    std::wstring caption;
    UINT type = 0;
} box;

int WINAPI fakeMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    ++box.calls;
    box.owner = owner;
    box.text = text;
    box.caption = caption;
    box.type = type;
    ::SetLastError(box.error);
    return box.result;
}

// What the window station says of itself: by default what the real one
// says; a test may make it answer otherwise, or fail.
struct StationAnswer {
    bool fake = false;
    BOOL result = TRUE;
    DWORD flags = WSF_VISIBLE;
} station;

decltype(&::GetUserObjectInformationW) realGetUserObjectInformationW = nullptr;
BOOL WINAPI fakeGetUserObjectInformationW(HANDLE object, int index, PVOID information, DWORD length, LPDWORD needed) {
    if (!station.fake || index != UOI_FLAGS) {
        return realGetUserObjectInformationW(object, index, information, length, needed);
    }
    if (!station.result) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    static_cast<USEROBJECTFLAGS*>(information)->dwFlags = station.flags;
    return TRUE;
}

decltype(&::GetProcAddress) realGetProcAddress = nullptr;
FARPROC WINAPI boxGivingGetProcAddress(HMODULE module, LPCSTR name) {
    // A name whose high bits are zero is an ordinal, not a text.
    if (reinterpret_cast<std::uintptr_t>(name) > 0xFFFF && std::strcmp(name, "MessageBoxW") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fakeMessageBoxW));
    }
    if (reinterpret_cast<std::uintptr_t>(name) > 0xFFFF && std::strcmp(name, "GetUserObjectInformationW") == 0) {
        realGetUserObjectInformationW = reinterpret_cast<decltype(&::GetUserObjectInformationW)>(
            reinterpret_cast<void*>(realGetProcAddress(module, name)));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fakeGetUserObjectInformationW));
    }
    return realGetProcAddress(module, name);
}

decltype(&::GetTokenInformation) realGetTokenInformation = nullptr;
BOOL WINAPI unelevatedGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID buffer, DWORD length,
                                          PDWORD returned) {
    const BOOL result = realGetTokenInformation(token, type, buffer, length, returned);
    if (result && type == TokenElevation) {
        static_cast<TOKEN_ELEVATION*>(buffer)->TokenIsElevated = 0;
    }
    return result;
}

const wchar_t kCommandLineWithoutSwitch[] = L"\"C:\\launcher dir\\setup.exe\" -s";
std::wstring fakeCommandLine = kCommandLineWithoutSwitch;
LPWSTR WINAPI fakeGetCommandLineW() { return fakeCommandLine.data(); }

// A run of the launcher without elevation and without a silent switch.
class UnelevatedRun : public ::testing::Test {
protected:
    UnelevatedRun() {
        realGetProcAddress = lookup.original();
        realGetTokenInformation = token.original();
        fakeCommandLine = kCommandLineWithoutSwitch;
    }

private:
    ImportHook<decltype(&::GetProcAddress)> lookup{"kernel32.dll", "GetProcAddress", &boxGivingGetProcAddress};
    ImportHook<decltype(&::GetTokenInformation)> token{"advapi32.dll", "GetTokenInformation",
                                                       &unelevatedGetTokenInformation};
    ImportHook<decltype(&::GetCommandLineW)> commandLine{"kernel32.dll", "GetCommandLineW", &fakeGetCommandLineW};
};

} // namespace

TEST_F(UnelevatedRun, OnlyAButtonsNumberMeansTheBoxWasShown) {
    struct Row {
        const char* name;
        int result;
        DWORD error;
        bool shown;
    };
    const Row rows[] = {
        {"Windows' failure value", 0, ERROR_ACCESS_DENIED, false},
        // What Wine answers without a display.
        {"the failure of a dialog that was never made", -1, ERROR_INVALID_WINDOW_HANDLE, false},
        {"OK pressed", IDOK, ERROR_SUCCESS, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        box = BoxCall{};
        box.result = row.result;
        box.error = row.error;
        const LogMark mark;
        EXPECT_EQ(run(), -1);

        EXPECT_EQ(box.calls, 1);
        EXPECT_EQ(box.owner, nullptr);
        EXPECT_EQ(box.text, L"Administrator privileges are required to run this application.");
        EXPECT_EQ(box.caption, L"Execution Error");
        EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONERROR));

        const std::vector<std::string> errors = mark.messages("ERROR");
        // The start of the run, then the errors only.
        std::vector<std::string> messages = mark.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].rfind("Launcher [", 0), 0u) << messages[0];
        messages.erase(messages.begin());
        ASSERT_EQ(messages, errors);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        if (row.shown) {
            EXPECT_EQ(errors[0], "Administrator privileges are required to run this application, exiting.");
            continue;
        }
        // The failure is the run's record; the refusal is not written after it.
        const std::string head = "Exception with message '";
        const std::string tail = "' caught";
        ASSERT_TRUE(errors[0].size() > head.size() + tail.size() && errors[0].rfind(head, 0) == 0 &&
                    errors[0].compare(errors[0].size() - tail.size(), tail.size(), tail) == 0)
            << errors[0];
        const std::string what = errors[0].substr(head.size(), errors[0].size() - head.size() - tail.size());
        EXPECT_TRUE(isLocatedMessage(what, "AdminNotice.cpp", "launcher::showAdminErrorMessageBox",
                                     failedCallText("MessageBoxW failed", row.error)));
    }
}

// Whether the box is tried, after the refusal's one record either way. An
// argument that UTF-8 cannot hold (an unpaired surrogate) is no switch, and
// no reason to end the refusal before its box. Only a window station that
// says it is not visible keeps the box away: one that cannot be asked is
// taken for the visible one, as before the question.
TEST_F(UnelevatedRun, TheBoxIsTriedUnlessASwitchOrAnUnseenStationSaysNo) {
    const StationAnswer asItIs{};
    struct Row {
        const char* name;
        std::wstring arguments;
        StationAnswer station;
        int boxes;
    };
    const Row rows[] = {
        {"a near miss, and half a surrogate pair", L"-s x\xD800y", asItIs, 1},
        {"half a surrogate pair alone", L"\xDC00", asItIs, 1},
        {"half a surrogate pair before the switch", L"\xD800 /s", asItIs, 0},
        {"a visible station", L"-s", {true, TRUE, WSF_VISIBLE}, 1},
        {"a station that is not visible", L"-s", {true, TRUE, 0}, 0},
        {"a station that cannot be asked", L"-s", {true, FALSE, 0}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        box = BoxCall{};
        box.result = IDOK;
        fakeCommandLine = std::wstring(L"\"C:\\launcher dir\\setup.exe\" ") + row.arguments;
        station = row.station;
        const LogMark mark;
        EXPECT_EQ(run(), -1);
        station = StationAnswer{};
        EXPECT_EQ(box.calls, row.boxes);
        std::vector<std::string> messages = mark.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].rfind("Launcher [", 0), 0u) << messages[0];
        messages.erase(messages.begin());
        EXPECT_EQ(messages,
                  std::vector<std::string>{"Administrator privileges are required to run this application, exiting."});
    }
}

// The rule that keeps the box away: the launcher's own silent switches, and
// the unattended switches of the engines as each engine reads them (NSIS /S
// exactly, Inno Setup's in any case, msiexec's after a slash or a dash in
// any case); for a package only msiexec's, the one program that reads them.
// The command line is split as the installer splits it (for a package as
// msiexec splits it), the first element
// counting too (a parent may start the launcher with the switch as its whole
// command line). Near misses promise nothing.
TEST_F(UnelevatedRun, ASilentSwitchIsTheLaunchersOwnOrAnEnginesAsItReadsIt) {
    enum Payload { Executable, Package };
    struct Row {
        Payload payload;
        const wchar_t* arguments;
        bool silent;
        bool wholeCommandLine = false;
    };
    const Row rows[] = {
        {Executable, L"/s", true},
        {Executable, L"INSTALL_SILENT=Enable", true},
        {Executable, L"INSTALL_SILENT=1", true},
        // Quotes go before the comparison; position does not matter.
        {Executable, LR"(first "INSTALL_SILENT=1" "last one")", true},
        {Executable, L"/S /s", true},
        {Executable, L"/s", true, true},
        {Executable, L"/S", true},
        {Executable, L"/VERYSILENT /SUPPRESSMSGBOXES", true},
        {Executable, L"/verysilent", true},
        {Executable, L"/SILENT", true},
        {Executable, L"/silent", true},
        {Executable, L"/qn", true},
        {Executable, L"/q", true},
        {Executable, L"-QUIET", true},
        {Executable, L"-Qn", true},
        {Executable, LR"(/D=C:\Some Dir "/S")", true},
        // Near misses of the launcher's own switches and of the engines'.
        {Executable, L"INSTALL_SILENT=enable", false},
        {Executable, L"install_silent=1", false},
        {Executable, LR"("/s ")", false},
        {Executable, L"/s2", false},
        {Executable, L"-s", false},
        {Executable, L"INSTALL_SILENT=Enable1", false},
        {Executable, L"/Sx", false},
        {Executable, L"-S", false},
        {Executable, L"/S2", false},
        {Executable, LR"("/S ")", false},
        {Executable, L"/VERYSILENTLY", false},
        {Executable, L"-VERYSILENT", false},
        {Executable, L"/SILENTLY", false},
        {Executable, L"VERYSILENT", false},
        {Executable, L"/SUPPRESSMSGBOXES", false},
        // A dialog at the end, or a user interface of some kind: a user is
        // expected to be there.
        {Executable, L"/qn+", false},
        {Executable, L"/qb", false},
        {Executable, L"/passive", false},
        {Executable, L"--quiet", false},
        {Executable, L"/qnx", false},
        {Package, L"/qn", true},
        {Package, L"/q", true},
        {Package, L"/quiet", true},
        {Package, L"-QN", true},
        {Package, L"-Quiet", true},
        {Package, LR"(INSTALLDIR="C:\Program Files\App" "/qN" /l*v log.txt)", true},
        {Package, L"/s", true},
        {Package, L"/s", true, true},
        // The other engines' switches: msiexec does not read them.
        {Package, L"/S", false},
        {Package, L"/VERYSILENT", false},
        {Package, L"/silent", false},
        {Package, L"/qn+", false},
        {Package, L"/qb", false},
        {Package, L"/qb-", false},
        {Package, L"/passive", false},
        // What msiexec does not read as a quiet switch.
        {Package, L"qn", false},
        {Package, L"xqn", false},
        {Package, L"--qn", false},
        {Package, L"/qnx", false},
        {Package, LR"("/qn ")", false},
        {Package, L"/quiet2", false},
        {Package, L"QUIET=1", false},
        // Split as msiexec splits it: a doubled quote inside quotes is a
        // quote and the quoting goes on, a backslash is a character. By
        // CommandLineToArgvW's rules the /qn of the first two would be
        // quoted text, the one inside the quotes of the next two a switch.
        {Package, LR"(GREETING="say ""hi"" now" /qn)", true},
        {Package, LR"(TARGET="C:\dir\" /qn)", true},
        {Package, LR"(GREETING="say ""hi /qn"" now")", false},
        {Package, LR"(GREETING="a ""b"" /qn c")", false},
        {Package, LR"(GREETING="a /qn b")", false},
        // An executable splits it its way, and its reading holds for it.
        {Executable, LR"(GREETING="say ""hi"" now" /qn)", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.payload == Package ? "package: " : "executable: ") +
                     tstrings::toMultiByte(row.arguments) + (row.wholeCommandLine ? " as the whole command line" : ""));
        fakeCommandLine =
            row.wholeCommandLine ? std::wstring(row.arguments) : L"\"C:\\launcher dir\\setup.exe\" " + std::wstring(row.arguments);
        const bool package = row.payload == Package;
        EXPECT_EQ(hasSilentSwitch(launcherArguments(package ? Reading::Msiexec : Reading::Executable), package),
                  row.silent);
    }
}
