#pragma once
// The installer the launcher carries: raw-data resource 100 of its own
// image, in one language, either a Windows executable or a Windows
// Installer package, which the system's msiexec installs.
// Threads: no shared state; any thread may call them (the launcher has one).

#include "InstallerTempSetting.h"

#include "common/share/InstallerDigestFormat.h"

#include "windows/common/Resources.h"

#include <cstdint>
#include <optional>
#include <string>

namespace launcher {

// The installer resource of this module, in the one language launcher-wrap
// and the resource script write it in.
Resource installerResource();

// The installer's TEMP as the launcher was wrapped with it: no setting is
// `user`, as in every launcher made before the setting. Throws PmkError for
// a setting the launcher refuses (other bytes, another language), as
// Resource::getPtr does.
InstallerTemp installerTempSetting();

// What, if anything, is not as launcher-wrap writes it in the resource
// directory of `size` bytes at `directory`, which the image maps at
// `directoryRva`, with the bytes its section maps from the file from
// `dataStart` to the directory's end: the same shape launcher-wrap reads
// (every table's entries plain numbers, each once and in rising order, no
// named ones; each table and data entry reached once; every data wholly
// inside those bytes; only the icon, raw-data, icon-group, version and
// manifest types; of raw data only the installer, its installer-temp
// setting and its digest; every resource in the launcher's language but the
// installer and the setting, whose language Resource::getPtr judges; an
// installer of at least one byte; a digest of its size). The system's
// lookup compares only a number's low word and searches in its own order,
// so in any other shape the launcher could run an installer other than the
// one a reader of the file is shown. Empty when all is well. Reads nothing
// outside the `size` bytes.
std::string resourceShapeProblem(const unsigned char* directory, std::uint32_t size, std::uint32_t directoryRva,
                                 std::uint32_t dataStart);

// Throws PmkError when this module's own resources are not in that shape;
// called before anything is made.
void requireResourceShape();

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
