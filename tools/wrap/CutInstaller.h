#pragma once
// Whether a program is whole, where the file itself can tell: a signature's
// certificate table ends where the file ends; an installer engine that
// states in its own header where its data ends (NSIS's first header, Inno
// Setup's loader offset table) has all of it; a PE checksum that is set
// matches. A copy cut short (a download, a copy to a full disk) fails at the
// customer long after it was wrapped; the gate refuses it here instead.

#include "PeImage.h"

#include <string>
#include <vector>

namespace wrap {

// Throws WrapError "<role> '<path>' is cut short: ..." (or "... does not end
// where its signature ends ...") for a program the file shows to be cut.
// Returns what it can only warn of, one line each, without "warning: ": a
// checksum that does not match (Windows does not check a program's), or a
// program that carries nothing by which a cut copy could be told.
std::vector<std::string> checkProgramIsWhole(InputFile& file, const PeHeaders& headers);

} // namespace wrap
