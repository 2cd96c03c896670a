#pragma once
// The installer the launcher carries: raw-data resource 100 of its own
// image, in one language, either a Windows executable or a Windows
// Installer package, which the system's msiexec installs.

#include "InstallerTempSetting.h"

#include "windows/common/Resources.h"

#include <cstdint>
#include <string>

namespace launcher {

// The installer resource of this module, in the one language launcher-wrap
// and the resource script write it in.
Resource installerResource();

// The installer's TEMP as the launcher was wrapped with it: no setting is
// `user`, as in every launcher made before the setting. Throws
// PmkError<std::runtime_error> for a setting the launcher refuses (other
// bytes, another language), as Resource::getPtr does.
InstallerTemp installerTempSetting();

// What, if anything, makes the resources the launcher reads ambiguous in
// the resource directory of `size` bytes at `directory` (as the image maps
// it): for the raw-data type, the installer, its installer-temp setting and
// its digest, an entry given twice, an entry whose name field is not the
// plain number its place holds (a named entry whose low word is the number,
// a number with its text bit or high bits set), or a language table holding
// a language twice or an entry that is no plain language number (which
// languages it holds is Resource::getPtr's to judge). The system's
// lookup compares only the number's low word and searches in its own
// order, so such a file could run an installer other than the one a reader
// of the file is shown. Empty when there is nothing of that kind. Reads
// nothing outside the `size` bytes.
std::string ambiguousResourceEntry(const unsigned char* directory, std::uint32_t size);

// Throws PmkError<std::runtime_error> when this module's own resource
// directory is ambiguous as above; called before anything is made.
void requireUnambiguousResources();

// Whether `payload` is a Windows Installer package (every package is a
// compound file) rather than an executable.
bool isPackage(const void* payload, std::uint32_t size);

// Whether this module carries a package; false when it carries no
// installer at all. Throws as Resource::getPtr does.
bool carriesPackage();

// The installer's file name for a launcher named `exeName`: that name, with
// its extension replaced by .msi for a package.
std::string installerName(const std::string& exeName, bool package);

} // namespace launcher
