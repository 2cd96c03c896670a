#pragma once
// Path text: splitting and joining paths as text, never touching the disk.
// Paths are UTF-8 strings. On input both '\\' and '/' are separators; only
// '\\' is ever inserted. The launcher works on the file system through
// RelativeFiles.h, by handles it holds; these only compose what it shows
// and what it hands to other programs.
// Threads: pure text, no shared state; any thread may call them.

#include <string>

namespace paths {

// "C:\\dir\\file" -> "C:\\dir"; separators before the last one go too.
std::string parentPath(const std::string& path);
// Text after the last separator (empty when the path ends with one).
std::string leafName(const std::string& path);
std::string stripTrailingSeparators(const std::string& path);
// `base` + '\\' + `part`, without doubling the separator at the seam.
std::string joinPath(const std::string& base, const std::string& part);

} // namespace paths
