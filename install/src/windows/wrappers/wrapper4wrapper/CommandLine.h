#pragma once
// The command lines the launcher reads and writes: its own, split as the
// installer will split what it is passed on (CommandLineToArgvW's rules),
// and the installer's, which passes the launcher's own arguments on
// exactly as typed.
// Threads: no shared state; any thread may call them (the launcher has one).

#include "common/diagnostics/PmkError.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// One argument of a command line as CommandLineToArgvW reads it: where its
// text begins and ends, as typed, and its value.
struct Argument {
    std::size_t begin;
    std::size_t end;
    std::wstring value;
};

// How the program that gets the arguments reads them: an executable by
// CommandLineToArgvW's rules (what the C run-time and most installers
// use), msiexec by its own: blanks separate arguments outside quotes, a
// quote begins or ends the quoting, and "" inside quotes is a literal quote
// after which the quoting goes on (PROP="say ""hi"" now" is one argument,
// say "hi" now); a backslash is a character like any other.
enum class Reading { Executable, Msiexec };

// `commandLine` split as CommandLineToArgvW splits it. The first argument
// is the program's name, which has a rule of its own (as the C run-time
// reads it too): quotes only group there, nothing is escaped. In every
// other argument 2n backslashes before a quote are n and the quote groups,
// 2n+1 are n and a literal quote, any others are themselves; "" inside
// quotes is a literal quote that also ends the quoting.
// With Reading::Msiexec, the arguments after the program's name are split
// by msiexec's rules instead.
std::vector<Argument> splitCommandLine(std::wstring_view commandLine, Reading reading = Reading::Executable);

// A command line's tail (no program's name: every word is an argument)
// split by the same rules, or by msiexec's.
std::vector<Argument> splitArguments(std::wstring_view arguments, Reading reading = Reading::Executable);

// What follows the program's name in `commandLine` and the blanks after
// it, unchanged.
std::wstring_view argumentsOf(std::wstring_view commandLine);

// The process's own command line, as GetCommandLineW gives it (the system
// always has one: an empty text at the least).
const wchar_t* ownCommandLine();

// The process's own command line split (the program's name first), each
// argument as tstrings::toMultiByte holds it. For a launcher that carries a
// package, split as msiexec splits them (Reading::Msiexec): msiexec is what
// reads them.
std::vector<std::string> launcherArguments(Reading reading = Reading::Executable);

// The installer's command line: its quoted path, then the launcher's own
// arguments as UTF-16 from GetCommandLineW on, exactly as the launcher got
// them: an installer that reads its command line itself sees the very text
// it would have seen if started directly (an unpaired surrogate included),
// and one that splits it gets the same arguments as the launcher.
std::wstring installerCommandLine(const std::string& installerPath);

// msiexec installing the package, then the launcher's own arguments, which
// msiexec reads by its own rules (PROP="say ""hi"" now") from the raw text,
// all but the launcher's own silent switch /s (see withoutArgument, here by
// msiexec's reading), then `extra` (such as a logging switch the launcher
// adds) when it is not empty.
std::wstring packageCommandLine(const std::string& msiexecPath, const std::string& packagePath,
                                const std::wstring& extra = {});

// The same, from a given launcher command line.
std::wstring installerCommandLine(const std::string& installerPath, std::wstring_view launcherCommandLine);
std::wstring packageCommandLine(const std::string& msiexecPath, const std::string& packagePath,
                                std::wstring_view launcherCommandLine, const std::wstring& extra);

// `arguments`, a command line's tail, without every argument whose value is
// `value` (split as `reading` says), each with the blanks before it;
// everything else as typed.
std::wstring withoutArgument(std::wstring_view arguments, std::wstring_view value,
                             Reading reading = Reading::Executable);

// The launcher's arguments as msiexec gets them from a launcher carrying a
// package (`commandLine`'s tail without the launcher's own /s), split as
// msiexec splits them.
std::vector<Argument> packageArguments(std::wstring_view commandLine);

// The system's msiexec, by full path from the system directory: a search
// would find an msiexec.exe planted beside the launcher, in the current
// directory or along the PATH.
std::string msiexecPath();

} // namespace launcher
