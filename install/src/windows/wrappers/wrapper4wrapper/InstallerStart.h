#pragma once
// The record of the installer's start: what the log says about the process
// the launcher is about to start, for a support engineer reading it later.
// It names the program and, for a package, msiexec's package, counts the
// arguments and names the unattended switch recognised among them; it never
// holds an argument's text (a property such as PASSWORD=... may hold a
// secret, and the log is readable by the user's other programs).

#include <cstddef>
#include <string>

namespace launcher {

struct InstallerStart {
    std::string program;              // the path started: the installer, or msiexec
    std::string package;              // the package msiexec installs; empty for an executable
    std::size_t arguments = 0;        // the launcher's arguments the program gets
    const char* unattended = nullptr; // the unattended switch recognised, as the box's rule names it
    std::string addedLog;             // the package's log the launcher asked msiexec for; empty when none
};

// The start of `program` (the installer, or msiexec on `package`) with the
// launcher's own arguments: counted as the program splits what it gets (for
// a package, by msiexec's rules and without the launcher's own /s, which
// msiexec does not get), the unattended switch looked for by the box's rule
// among them; `addedLog`, the log file of the /l*v the launcher adds.
InstallerStart installerStartOf(const std::string& program, const std::string& package,
                                const std::string& addedLog = {});

// Writes one INFO record: "Starting [<program>], an executable, with <n>
// arguments; unattended switch /S (NSIS)", or for a package "Starting
// [<msiexec>] on the package [<package>], with <n> arguments after /i; no
// unattended switch; added /l*v [<file>]" when the launcher asked for the
// package's log.
void recordStart(const InstallerStart& start);

} // namespace launcher
