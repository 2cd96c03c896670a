#pragma once
// The administrator notice: started without administrator rights, the
// launcher tells an interactive user why in a message box, unless the run
// is unattended (a silent switch on its command line) or nobody could see
// the box (a window station that is not the visible one).
// Threads: the launcher's one thread (the box is modal on it).

#include <string>
#include <vector>

namespace launcher {

// Whether `arguments` (the program's name first) hold a silent switch: the
// launcher's own three ("/s", "INSTALL_SILENT=Enable", "INSTALL_SILENT=1",
// exactly), and the unattended switches of the common installer engines, as
// each engine reads them: /S exactly (NSIS), /VERYSILENT and /SILENT in any
// case (Inno Setup), and msiexec's quiet switches (/q, /qn, /quiet after a
// slash or a dash, in any case), the form many bootstrappers take too. For
// a package only msiexec's count beside the launcher's own: msiexec is the
// one program that reads them.
bool hasSilentSwitch(const std::vector<std::string>& arguments, bool packagePayload);

// The first silent switch among `arguments` by that rule, named with whose
// it is ("/S (NSIS)", "/qn (msiexec)", "/s (the launcher's own)"); null
// when there is none.
const char* silentSwitchIn(const std::vector<std::string>& arguments, bool packagePayload);

// Whether the launcher's own command line holds one, for the payload it
// carries.
bool hasSilentSwitch();

// Whether the process's window station is the visible, interactive one. A
// box on another (a service's, or a task's that runs whether or not its
// user is logged on) waits for a click that can never come. A station that
// cannot be asked counts as visible.
bool isWindowStationVisible();

// Whether a person is there to see a window of the launcher's: no silent
// switch for the payload (`packagePayload`) on the command line, and the
// visible window station.
bool isInteractiveRun(bool packagePayload);

// A box with `text` under `caption`, an OK button and the error icon, shown
// and closed. Throws PmkError ("MessageBoxW failed") when it could not be
// shown.
void showErrorMessageBox(const std::wstring& text, const std::wstring& caption);

// Shows the box and returns once it is closed. Throws PmkError
// ("MessageBoxW failed") when it could not be shown.
void showAdminErrorMessageBox();

// The box that tells an interactive user that the launcher's file is
// damaged or was changed after it was made, so nothing was started, and that
// a new copy is needed. Throws as showAdminErrorMessageBox does.
void showDamagedLauncherMessageBox();

} // namespace launcher
