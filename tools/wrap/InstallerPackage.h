#pragma once
// Telling a Windows Installer package from other files without msitools:
// the compound file's structure is read as far as needed to know that the
// file is whole and is a package.

#include <cstdint>
#include <string>

namespace wrap {

// Whether the bytes start with the signature of a compound file, which every
// package starts with.
bool hasCompoundFileSignature(const unsigned char* data, std::uint64_t size);

// Throws WrapError "<what> is not a Windows Installer package (...)", or
// "<what> is a truncated compound file (...)", unless the bytes are a whole
// compound file (a valid header; every sector that its allocation table,
// the table's own sectors and its directory use lies in the file) whose root
// storage has a package's class and holds the tables of a database.
void checkInstallerPackage(const unsigned char* data, std::uint64_t size, const std::string& what);

} // namespace wrap
