#pragma once
// Telling a Windows Installer package from other files without msitools:
// the compound file's structure is read as far as needed to know that the
// file is whole and is a package.

#include <string>

namespace wrap {

class InputFile;

// The first 8 bytes of every compound file, and so of every package.
inline const std::string kCompoundFileSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// Whether the file starts with the signature of a compound file, which every
// package starts with.
bool hasCompoundFileSignature(InputFile& file);

// Throws WrapError "<role> '<path>' is not a Windows Installer package (...)",
// or "... is a truncated compound file (...)", unless the file is a whole
// compound file (a valid header; every sector that its allocation table, the
// table's own sectors and its directory use lies in the file) whose root
// storage has a package's class and holds the tables of a database. Throws
// "... needs a cabinet beside it ..." or "... needs files beside it ..."
// when its Media table names a cabinet outside the package or a file is in
// no cabinet inside it: a launcher extracts the package alone.
void checkInstallerPackage(InputFile& file);

} // namespace wrap
