#pragma once
// What earlier runs left in TEMP. A run that was killed, crashed or lost
// power leaves its pmk<number>.tmp directory behind, with its copy of the
// installer; the next elevated run in the same TEMP removes it, through the
// same handle-relative deletion as its own directory.
// Threads: the launcher's one thread, before its run makes its own directory.

#include "windows/common/RelativeFiles.h"

#include <string>

namespace launcher {

// Removes from `temp` each directory that a launcher's run provably made and
// that nobody uses, and touches nothing else: a directory, never a link,
// named pmk<digits>.tmp, owned by the Administrators group or SYSTEM, whose
// access list is exactly the launcher's protected one (kSecureDirectorySddl:
// ownership alone proves nothing, since a user can move an administrators'
// folder from a place the user controls into TEMP under such a name), and
// of which the directory and every entry inside open without any sharing,
// files also for writing (which any open handle, a working directory or a
// program running from a file refuses; a read-only file cannot be asked so,
// and its directory stays). The proof comes first, all of it, and only then
// is anything deleted. Call it once TEMP is held and checked and before the
// run makes its own directory, which so is never one of them. It proves at
// most 64 such directories, beginning at a random place among them, so that
// over runs every one is reached. Never throws: what it removes and what it
// keeps is on record (README's "What earlier runs left behind" shows the
// records).
void removeStaleDirectories(const files::HeldDirectory& temp);

// Whether `name` is one a launcher gives its directory: "pmk", 1 to 10
// digits (a 32-bit number), ".tmp", compared as the file system compares
// names.
bool isSecureDirectoryName(const std::wstring& name);

} // namespace launcher
