#pragma once
// Path text: splitting and joining paths as text, never touching the disk.
// Paths are UTF-8 strings. On input both '\\' and '/' are separators; only
// '\\' is ever inserted. The launcher works on the file system through
// RelativeFiles.h, by handles it holds; these only compose what it shows
// and what it hands to other programs.
// Threads: pure text, no shared state; any thread may call them.

#include <cstddef>
#include <string>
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

} // namespace paths
