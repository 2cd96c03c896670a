#pragma once
// What a launcher carries, read from its file without running it: the
// installer's kind, size, SHA-256 and recorded digest, the installer-temp
// setting, the version record, the icon's images and whether it is signed;
// and the installer written back out, byte for byte.

#include "InstallerTempSetting.h"
#include "PeImage.h"
#include "ResourceTree.h"
#include "SignatureCheck.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace wrap {

struct IconEntry {
    int width = 0; // 256 for a stored 0
    int height = 0;
    int bitCount = 0;
    std::uint32_t bytes = 0;
    bool png = false;
};

struct LauncherContents {
    std::string launcher; // the path as given
    // The installer: "executable" (with its bits and architecture) or
    // "package"; "unknown" for data that is neither.
    std::string kind;
    int bits = 0;             // 64 or 32 for an executable, else 0
    std::string architecture; // "x86-64", "x86", "ARM64", ...; empty for a package
    std::uint64_t size = 0;
    std::string sha256;
    std::string fileVersion;    // the version record's fixed part, a.b.c.d
    std::string productVersion; // likewise
    std::vector<std::pair<std::string, std::string>> texts; // as the record stores them, in its order
    std::vector<IconEntry> icon;                            // the images of its icon group, in order
    std::uint32_t certificateTableSize = 0;                 // not 0: the launcher is signed
    InstallerTemp installerTemp = InstallerTemp::User;
    // The installer's digest as the launcher records it ("xxh3-128:..."),
    // empty in a launcher made before digests were recorded; and the digest
    // of the installer as read.
    std::string recordedDigest;
    std::string digest;
    // The signature checked (for a signed launcher).
    SignatureVerdict signature;
    bool digestMatches() const { return !recordedDigest.empty() && recordedDigest == digest; }
    bool nestedLauncher = false; // the installer is itself a launcher of this project
};

// Whether `file` is a launcher of this project, with an installer or the
// prebuilt one: an x86-64 image with the launcher's manifest and version
// record (InternalName "wrapper4wrapper"), as --inspect takes it. Reads only
// headers, the resource directory and the version record; never throws.
bool isLauncherOfThisProject(InputFile& file);

// The launcher's installer-temp setting, judged as the launcher judges it:
// no resource is `user`; a resource in another language than the
// installer's, in more than one, or holding anything but the one text is
// refused (throws WrapError naming the file), and so is a launcher's own run.
InstallerTemp readInstallerTemp(InputFile& file, const std::vector<ResourceEntry>& directory);

// Refuses (throws WrapError "<role> '<path>' is not a launcher of this
// project (...)") a directory holding anything that launcher-wrap does not
// write: a resource type other than the icon images, the raw data (the
// installer, its installer-temp setting and its digest), the icon group,
// the version record and the manifest; any entry in another language than
// the launcher's one; an installer of 0 bytes; a digest of another size.
void requireLauncherShape(InputFile& file, const std::vector<ResourceEntry>& directory);

// Reads `launcher`. Throws WrapError in one line when it is no launcher of
// this project (not an x86-64 image, or no version record of one), carries
// no installer (the prebuilt launcher) or an installer-temp setting that the
// launcher refuses.
LauncherContents inspectLauncher(const std::filesystem::path& launcher);

// "name: value" lines, and the same as one JSON object on one line.
std::string inspectionText(const LauncherContents& contents);
std::string inspectionJson(const LauncherContents& contents);

// Writes the installer that `launcher` carries to `output`: to a temporary
// file beside it, created exclusively, then renamed into place once its size
// and digest are checked. Refuses what inspectLauncher refuses, an output
// that is the launcher itself or a directory, and an installer that does not
// match the digest the launcher records (the launcher would not run it). Throws WrapError; nothing is left at
// `output` on a failure (an existing file there stays as it was). Returns
// what was extracted.
LauncherContents extractInstaller(const std::filesystem::path& launcher, const std::filesystem::path& output);

} // namespace wrap
