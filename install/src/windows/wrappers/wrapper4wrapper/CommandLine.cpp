#include "CommandLine.h"

#include "common/share/tstrings.h"
#include "windows/common/PathText.h"
#include "windows/common/SysInfo.h"

#include <windows.h>

#include <stdexcept>
#include <utility>

namespace launcher {

namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Where the program's name that starts at `at` ends: at the closing quote
// when it starts with one, else at the first blank.
std::size_t programNameEnd(std::wstring_view text, std::size_t at) {
    if (at < text.size() && text[at] == L'"') {
        const std::size_t closing = text.find(L'"', at + 1);
        return closing == std::wstring_view::npos ? text.size() : closing + 1;
    }
    while (at < text.size() && !isBlank(text[at])) {
        ++at;
    }
    return at;
}

// One argument after the program's name, from `at` on, read as `reading`
// says: its value and where it ends. Only an executable's reading has the
// backslash rule; "" inside quotes is a quote either way, after which an
// executable's quoting ends and msiexec's goes on.
Argument readArgument(std::wstring_view text, std::size_t at, Reading reading) {
    Argument argument{at, at, {}};
    bool quoted = false;
    while (at < text.size() && (quoted || !isBlank(text[at]))) {
        if (text[at] == L'\\' && reading == Reading::Executable) {
            std::size_t backslashes = 0;
            for (; at < text.size() && text[at] == L'\\'; ++at) {
                ++backslashes;
            }
            const bool beforeQuote = at < text.size() && text[at] == L'"';
            argument.value.append(beforeQuote ? backslashes / 2 : backslashes, L'\\');
            if (beforeQuote && backslashes % 2 == 1) {
                argument.value += L'"';
                ++at;
            }
        } else if (text[at] == L'"') {
            if (quoted && at + 1 < text.size() && text[at + 1] == L'"') {
                argument.value += L'"';
                quoted = reading == Reading::Msiexec;
                at += 2;
            } else {
                quoted = !quoted;
                ++at;
            }
        } else {
            argument.value += text[at++];
        }
    }
    argument.end = at;
    return argument;
}

std::size_t skipBlanks(std::wstring_view text, std::size_t at) {
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    return at;
}

// A path holds no double quote, so plain quoting is enough for it.
std::wstring quotedPath(const std::string& path) { return L"\"" + tstrings::fromMultiByte(path) + L"\""; }

std::wstring withArguments(std::wstring head, std::wstring_view arguments) {
    if (!arguments.empty()) {
        head += L' ';
        head += arguments;
    }
    return head;
}

} // namespace

std::vector<Argument> splitCommandLine(std::wstring_view commandLine, Reading reading) {
    std::vector<Argument> arguments;
    if (commandLine.empty()) {
        return arguments;
    }
    const std::size_t nameEnd = programNameEnd(commandLine, 0);
    std::wstring name(commandLine.substr(0, nameEnd));
    if (!name.empty() && name.front() == L'"') {
        name = name.substr(1, name.size() > 1 && name.back() == L'"' ? name.size() - 2 : name.size() - 1);
    }
    arguments.push_back({0, nameEnd, std::move(name)});
    const std::size_t tail = skipBlanks(commandLine, nameEnd);
    for (Argument argument : splitArguments(commandLine.substr(tail), reading)) {
        argument.begin += tail;
        argument.end += tail;
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::vector<Argument> splitArguments(std::wstring_view arguments, Reading reading) {
    std::vector<Argument> typed;
    for (std::size_t at = skipBlanks(arguments, 0); at < arguments.size();
         at = skipBlanks(arguments, typed.back().end)) {
        typed.push_back(readArgument(arguments, at, reading));
    }
    return typed;
}

std::wstring_view argumentsOf(std::wstring_view commandLine) {
    return commandLine.substr(skipBlanks(commandLine, programNameEnd(commandLine, 0)));
}

const wchar_t* ownCommandLine() { return ::GetCommandLineW(); }

std::vector<std::string> launcherArguments(Reading reading) {
    std::vector<std::string> result;
    for (const Argument& argument : splitCommandLine(ownCommandLine(), reading)) {
        result.push_back(tstrings::toMultiByte(argument.value));
    }
    return result;
}

std::wstring withoutArgument(std::wstring_view arguments, std::wstring_view value, Reading reading) {
    const std::vector<Argument> typed = splitArguments(arguments, reading);
    std::wstring kept;
    std::size_t previousEnd = 0;
    for (const Argument& argument : typed) {
        if (argument.value != value) {
            const std::size_t from = kept.empty() ? argument.begin : previousEnd;
            kept.append(arguments.substr(from, argument.end - from));
        }
        previousEnd = argument.end;
    }
    if (!kept.empty()) {
        kept.append(arguments.substr(previousEnd));
    }
    return kept;
}

std::wstring installerCommandLine(const std::string& installerPath, std::wstring_view launcherCommandLine) {
    return withArguments(quotedPath(installerPath), argumentsOf(launcherCommandLine));
}

// The launcher's own silent switch /s is no option of msiexec's, which
// answers it with its usage box and 1639 (Wine's ignores it): msiexec does
// not get it. INSTALL_SILENT=... are properties to msiexec and go on.
// Removed as msiexec splits the line: by the other rules a /s inside a
// property's quotes (PROP="a ""b"" /s c") would be taken out of it.
std::wstring packageCommandLine(const std::string& msiexecPath, const std::string& packagePath,
                                std::wstring_view launcherCommandLine, const std::wstring& extra) {
    std::wstring line = withArguments(quotedPath(msiexecPath) + L" /i " + quotedPath(packagePath),
                                      withoutArgument(argumentsOf(launcherCommandLine), L"/s", Reading::Msiexec));
    return extra.empty() ? line : withArguments(std::move(line), extra);
}

std::vector<Argument> packageArguments(std::wstring_view commandLine) {
    return splitArguments(withoutArgument(argumentsOf(commandLine), L"/s", Reading::Msiexec), Reading::Msiexec);
}

std::wstring installerCommandLine(const std::string& installerPath) {
    return installerCommandLine(installerPath, ownCommandLine());
}

std::wstring packageCommandLine(const std::string& msiexecPath, const std::string& packagePath,
                                const std::wstring& extra) {
    return packageCommandLine(msiexecPath, packagePath, ownCommandLine(), extra);
}

std::string msiexecPath() { return paths::joinPath(SysInfo::getSystemDirectory(), "msiexec.exe"); }

} // namespace launcher
