#pragma once
// Path text: the forms of a path, its levels, its children, whether it lies
// inside a directory, and whether two names are the same, as text, never
// touching the disk: the one place that knows how the system writes a path.
// UTF-8 paths are what records show; on input both '\\' and '/' are
// separators, and only '\\' is ever inserted. UTF-16 paths are what the
// system gives and takes. The launcher works on the file system through
// RelativeFiles.h, by handles it holds; these only compose and compare what
// it shows, what it hands to other programs and what the system reports.
// Threads: pure text, no shared state; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace paths {

// Text after the last separator (empty when the path ends with one).
std::string leafName(const std::string& path);
std::string stripTrailingSeparators(const std::string& path);
// `base` + '\\' + `part`, without doubling the separator at the seam.
std::string joinPath(const std::string& base, const std::string& part);

// The levels of an absolute path in UTF-16: its root, the folder every other
// level hangs from ("C:\\", "\\\\server\\share\\", and the same behind
// "\\\\?\\" or "\\\\?\\UNC\\"), and the names below it, in order. A text is
// split by both separators, a \\?\ path by the backslash alone (the system
// reads nothing else in it). Empty (no root) for any other form: a relative
// text, a device form, a root without a drive letter.
struct PathLevels {
    std::wstring root;
    std::vector<std::wstring> names;
};
PathLevels levelsOf(const std::wstring& path);
// The root and the first `count` names, joined by backslashes.
std::wstring levelPath(const PathLevels& levels, std::size_t count);

// The forms of one path. Win32 text: C:\dir, \\server\share\dir. The same
// behind the \\?\ prefix, which the system reads letter for letter:
// \\?\C:\dir, \\?\UNC\server\share\dir. A final path (what the system gives
// for a handle) has that form, or the device form \Device\HarddiskVolume2\dir
// where the volume has no drive letter. The object manager's names of the
// drive-letter namespace, \??\C:\dir, in which restart operations are kept
// and which Wine gives as a handle's name.

// Whether `path` has the \\?\ prefix.
bool isVerbatim(std::wstring_view path);
// `path` without the \\?\ prefix (\\?\UNC\server\share becomes
// \\server\share); any other text as it is.
std::wstring withoutVerbatimPrefix(std::wstring path);
// A kept text of a restart operation (or a final path) as a path of the
// drive-letter or \\server form: \??\ and \\?\ both name the system's own
// namespace, and a target's '!' only asks for replacing. Nothing else is
// read: '/' is a character of a name there.
std::wstring win32Form(const std::wstring& text);
// The \\?\ form of an object manager's name in the drive-letter namespace
// (\??\C:\...); empty for any other name.
std::wstring verbatimFormOfObjectName(const std::wstring& name);
// Whether `name` is in the device form (\Device\...).
bool isDeviceForm(const std::wstring& name);

// A final path in the drive-letter (or \\server\share) form, whatever its
// length; empty for a device form.
std::wstring plainForm(const std::wstring& finalPath);
// A final path as programs and records are given it: without \\?\ where it
// has a drive letter and fits the classic length (\\?\UNC\ becomes \\),
// since many installers cannot take the long form of their own path.
std::wstring shortForm(const std::wstring& finalPath);
// The text by which a program is given a final path: its short form when
// that has a drive letter or a share and no \\?\ prefix; empty when it has
// none (past the classic length, or on a volume without a letter).
std::wstring programText(const std::wstring& finalPath);

// The final path of the entry `name` of the directory whose final path is
// `directory`: a volume's root comes with its separator, any other directory
// without.
std::wstring childFinalPath(const std::wstring& directory, const std::wstring& name);

// Whether two names (or paths) are the same to the file system: UTF-16,
// compared ordinally with every letter's case folded, in every script.
bool sameName(std::wstring_view a, std::wstring_view b);

// Whether `path` names something inside `directory`, compared as the file
// system compares names: the case of every letter folded, '/' read as '\\',
// a \\?\ (or \\?\UNC\) prefix on either side ignored, and only on a
// separator boundary (C:\T\pmk1.tmp2 is not inside C:\T\pmk1.tmp). Short
// names must be made long before.
bool isInside(const std::wstring& path, const std::wstring& directory);

} // namespace paths
