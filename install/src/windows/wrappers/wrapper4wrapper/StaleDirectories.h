#pragma once
// What earlier runs left in TEMP. A run that was killed, crashed or lost
// power leaves its pmk<number>.tmp directory behind, with its copy of the
// installer; the next elevated run in the same TEMP removes it, through the
// same handle-relative deletion as its own directory.

#include "windows/common/RelativeFiles.h"

#include <string>

namespace launcher {

// Removes from `temp` each directory that a launcher's run provably made and
// that nobody uses, and touches nothing else:
//   - a directory, never a link, named pmk<digits>.tmp;
//   - owned by the Administrators group or by SYSTEM, as an elevated
//     launcher's or a service's directory is;
//   - whose access list is exactly the launcher's own protected one
//     (kSecureDirectorySddl): ownership alone proves nothing, since a user
//     can move an administrators' folder from a place the user controls into
//     TEMP under such a name;
//   - of which the directory and every entry inside open without any
//     sharing, asking for the rights that sharing counts (reading, writing
//     or executing data, deleting): a running launcher's hold of its
//     directory, an installer's working directory and any open handle refuse
//     that, and a program running from a file refuses the right to write
//     it. A read-only file cannot be asked that way, and its directory stays.
// The proof comes first, all of it, and only then is anything deleted.
// Call it once TEMP is held and checked and before the run makes its own
// directory, which so is never one of them. It lists TEMP once and proves
// at most 64 of the directories with such a name, beginning at a random
// place among them and going round, so that over runs every one is reached
// however many always stay; the rest are left for later runs. Never throws:
// each directory removed is on record (INFO, then the deletion's own
// records), and what a deletion leaves has its WARNING records; one INFO
// record counts the directories and links with such a name that stay, for
// each reason (another owner, another access list, in use, a link, left for
// a later run), and names at most 10 of them.
void removeStaleDirectories(const files::HeldDirectory& temp);

// Whether `name` is one a launcher gives its directory: "pmk", 1 to 10
// digits (a 32-bit number), ".tmp", compared as the file system compares
// names.
bool isSecureDirectoryName(const std::wstring& name);

} // namespace launcher
