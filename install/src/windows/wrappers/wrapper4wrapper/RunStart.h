#pragma once
// The start of a run on record: what a support engineer who has only the log
// needs to tell which build ran, on what, and how. Written first, before
// anything is made and before the administrator notice can be shown.

#include <cstddef>
#include <string>

namespace launcher {

// The launcher's own path; its product name and version from its version
// record; the installer's size, kind and recorded digest; the installer-TEMP
// setting; the Windows version as the kernel reports it; the elevation. A
// part that cannot be read is named as such: never throws.
std::string runStartText(bool elevated);

// Writes runStartText as one INFO record.
void recordRunStart(bool elevated);

// The texts of a version record (RT_VERSION) read in place: the value of
// `key` in its first string table, as UTF-8; empty when the record has
// none. Reads nothing beyond `size` bytes.
std::string versionString(const void* record, std::size_t size, const std::wstring& key);

} // namespace launcher
