/*
 * Opens a launcher, checks from its resources that it is one, and reports what it carries or
 * copies its installer out. OpenLauncher's constructor locates and checks the parts; its
 * describe() then streams the installer once, feeding the hashes and, for extractInstaller, the
 * output file from the same bytes. The resulting LauncherContents is plain data, which
 * inspectionText and inspectionJson format without going back to the file. Refusals travel as
 * WrapError, which isLauncherOfThisProject turns into an answer of false.
 */
#include "LauncherContents.h"

#include "InstallerPackage.h"
#include "OutputFile.h"
#include "PeImage.h"
#include "RecordedDigest.h"
#include "ResourceTree.h"
#include "Sha256.h"
#include "Text.h"
#include "VersionRecord.h"
#include "WrapError.h"

#include "common/share/InstallerDigest.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

namespace wrap {

namespace fs = std::filesystem;

namespace {

// The version record of every launcher names the project's launcher here.
const char16_t kInternalName[] = u"wrapper4wrapper";
// Each piece is handed to the hashing thread once: pieces large enough that
// the hand-overs cost nothing beside the bytes.
constexpr std::size_t kPiece = 1024 * 1024;

std::string versionText(std::uint32_t high, std::uint32_t low) {
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16) + "." +
           std::to_string(low & 0xFFFF);
}

// A launcher of this project opened for reading, its installer located.
struct OpenLauncher {
    // The order of the checks decides which refusal the user sees: identity first (version record,
    // InternalName, manifest), then the installer, so that a prebuilt launcher with nothing
    // wrapped in it is told apart from a foreign program. An object that exists has passed them
    // all, so describe() can rely on `payload` being located and not empty.
    explicit OpenLauncher(const fs::path& path) : file(path, "launcher") {
        headers = readHeaders(file);
        directory = readResourceDirectory(file, headers);
        const std::string notOurs = file.describe() + " is not a launcher of this project (";
        const ResourceEntry* record = only(kVersionType, kVersionId, "version record");
        if (record == nullptr) {
            throw WrapError(notOurs + "it has no version record)");
        }
        // The icon group is optional. Without one `group` stays empty and describeIcon lists no
        // images.
        if (const ResourceEntry* iconGroup = only(kIconGroupType, kIconGroupId, "icon group")) {
            group = file.read(iconGroup->location.offset, iconGroup->location.size, "the icon group");
        }
        const std::string recordBytes = file.read(record->location.offset, record->location.size, "the version record");
        version = parseVersionRecord(recordBytes.data(), recordBytes.size(), file.describe());
        const std::u16string* internal = version.findString(u"InternalName");
        if (internal == nullptr || *internal != kInternalName) {
            throw WrapError(notOurs + "its version record's InternalName is " +
                            (internal == nullptr ? std::string("missing") : printable(utf8(*internal))) + ", not '" +
                            utf8(kInternalName) + "')");
        }
        // Only the manifest's presence counts here; its bytes are not read.
        if (only(kManifestType, kManifestId, "manifest") == nullptr) {
            throw WrapError(notOurs + "it has no manifest)");
        }
        const ResourceEntry* installer = only(kDataType, kPayloadId, "installer resource");
        if (installer == nullptr) {
            throw WrapError(file.describe() + " carries no installer: it is a prebuilt launcher, into which " +
                            "launcher-wrap --installer wraps one");
        }
        payload = installer->location;
        installerTemp = readInstallerTemp(file, directory);
        // Runs before readRecordedDigest, so that a digest resource of the wrong length has been
        // refused by then. It also covers the entries that only() is not asked for, such as those
        // of a type launcher-wrap does not write.
        requireLauncherShape(file, directory);
        recordedDigest = readRecordedDigest(file, directory);
    }

    // Everything but the installer's bytes, which are hashed on their way
    // to `sink` (when given).
    LauncherContents describe(const std::function<void(const char*, std::size_t)>& sink = {}) {
        LauncherContents contents;
        contents.launcher = fromPath(file.path());
        contents.size = payload.size;
        describeKind(contents);
        // Packages and 32-bit programs are not probed for nesting. The probe uses a second
        // InputFile on the same path, narrowed to the installer, so that isLauncherOfThisProject
        // can parse the installer as a file of its own while `file` keeps its full range for the
        // reads below.
        if (contents.kind == "executable" && contents.bits == 64) {
            InputFile installer(file.path(), "installer");
            installer.narrowTo(payload.offset, payload.size, "the installer");
            contents.nestedLauncher = isLauncherOfThisProject(installer);
        }
        contents.fileVersion = versionText(version.fixed.fileVersionMS, version.fixed.fileVersionLS);
        contents.productVersion = versionText(version.fixed.productVersionMS, version.fixed.productVersionLS);
        for (const auto& [key, value] : version.strings) {
            contents.texts.emplace_back(utf8(key), utf8(value));
        }
        describeIcon(contents);
        contents.installerTemp = installerTemp;
        // The header itself says how many data directories it has, so the security entry must be
        // known to exist before it is indexed. A size of 0 there means that the launcher is not
        // signed, and the signature check below is skipped.
        if (headers.directories.size() > kSecurityDirectory) {
            contents.certificateTableSize = headers.directories[kSecurityDirectory].size;
        }
        // The installer's bytes in pieces, to `sink` and to the hash; a
        // piece is hashed while the next one is read, so it stays as it is
        // until then: two buffers, taking turns, that outlive the hash.
        std::string buffers[2] = {std::string(kPiece, '\0'), std::string(kPiece, '\0')};
        // Declared after the buffers and so destroyed before them, also when a read or the sink
        // throws while a piece is still being hashed.
        OverlappedSha256 sum;
        installer_digest_format::Hasher digest;
        std::size_t turn = 0;
        // Full pieces, then the rest: an installer of 2.5 MiB goes as 1 MiB, 1 MiB and 0.5 MiB,
        // through buffers 0, 1 and 0. `turn` flips after each piece, so the buffer being filled is
        // not the one last handed to `sum`. The minimum is taken in 64 bits before the cast, so
        // that a large remainder is not cut short where size_t is narrower.
        for (std::uint64_t done = 0; done < payload.size; turn ^= 1) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, payload.size - done));
            file.read(payload.offset + done, buffers[turn].data(), piece, "the installer");
            if (sink) {
                sink(buffers[turn].data(), piece);
            }
            sum.add(buffers[turn].data(), piece);
            digest.add(buffers[turn].data(), piece);
            done += piece;
        }
        contents.sha256 = sum.finishHex();
        // This is the signature of the launcher file as a whole; one that the installer inside may
        // have is not looked at.
        if (contents.certificateTableSize != 0) {
            contents.signature = checkSignature(file, headers);
        }
        contents.digest = installer_digest_format::labelled(digest.finish());
        // An empty contents.recordedDigest stands for "none recorded"; digestText, inspectionJson
        // and extractInstaller each test for that before they ask whether the digests match.
        if (recordedDigest) {
            contents.recordedDigest = installer_digest_format::labelled(*recordedDigest);
        }
        return contents;
    }

    // Opened first, by the constructor's initializer. The locations in `directory` and `payload`
    // are offsets into this file, not into the installer.
    InputFile file;
    PeHeaders headers;
    std::vector<ResourceEntry> directory;
    VersionRecord version;
    std::string group;
    ResourceLocation payload;
    InstallerTemp installerTemp = InstallerTemp::User;
    std::optional<Digest> recordedDigest;

private:
    // The one entry of a resource the launcher reads, or null when it has
    // none. The launcher asks for it in its one language: a second
    // language (FindResourceW picks by the user's) would let this tool
    // show one installer while the launcher runs another, so it is refused.
    const ResourceEntry* only(std::uint16_t type, std::uint16_t name, const char* what) {
        return only(entriesOf(directory, type, name), what);
    }
    // Takes entries already gathered, so that describeIcon can use its own index instead of
    // searching the directory for each image. None gives null, while anything but a single entry
    // in kLanguage throws: one entry in another language is refused just as two entries in 1033
    // and 1031 are. The message lists the languages found.
    const ResourceEntry* only(const std::vector<const ResourceEntry*>& entries, const char* what) {
        if (entries.empty()) {
            return nullptr;
        }
        if (entries.size() != 1 || entries.front()->language != kLanguage) {
            std::string languages;
            for (const ResourceEntry* entry : entries) {
                languages += (languages.empty() ? "" : ", ") + std::to_string(entry->language);
            }
            throw WrapError(file.describe() + " is not a launcher of this project (its " + what + " is in the languages " +
                            languages + "; a launcher's is in one, " + std::to_string(kLanguage) + ")");
        }
        return entries.front();
    }

    // `count` bytes at `offset` within the installer, or empty when they lie
    // outside it.
    std::string installerBytes(std::uint64_t offset, std::size_t count) {
        // Callers pass 0 or an offset read from a 32-bit field, so the 64-bit sum cannot wrap.
        // Coming back empty instead of throwing lets describeKind treat an installer that is too
        // short as one of unknown kind.
        return offset + count > payload.size ? std::string() : file.read(payload.offset + offset, count, "the installer");
    }

    // As the launcher tells them apart when it runs: a package by the whole
    // compound-file signature, anything else is started as a program.
    void describeKind(LauncherContents& contents) {
        // An installer shorter than the signature yields an empty string here, which cannot equal
        // it, and falls through to the program checks.
        if (installerBytes(0, kCompoundFileSignature.size()) == kCompoundFileSignature) {
            contents.kind = "package";
            return;
        }
        const std::string mz = installerBytes(0, 0x40);
        // The 0x40 bytes are the DOS header, whose last field, at 0x3C, is the offset of the PE
        // header. 0 stands for "no PE header", whether the file is too short, lacks "MZ" or has a
        // zero in that field; all three end as "unknown".
        const std::uint64_t pe = mz.size() == 0x40 && mz.compare(0, 2, "MZ") == 0 ? read32(mz, 0x3C) : 0;
        // Just enough of the PE header: 4 bytes of signature, 20 of file header and the 2 of the
        // optional header's magic. The machine is therefore at 4 and the magic at 24. An offset
        // that points outside the installer gives an empty string, which the size test below
        // rejects.
        const std::string headerBytes = pe == 0 ? std::string() : installerBytes(pe, 4 + 20 + 2);
        if (headerBytes.size() != 26 || headerBytes.compare(0, 4, std::string("PE\0\0", 4)) != 0) {
            contents.kind = "unknown";
            return;
        }
        contents.kind = "executable";
        contents.architecture = machineName(read16(headerBytes, 4));
        const std::uint16_t magic = read16(headerBytes, 24);
        // The magic, not the machine, decides the width. 0 means neither known magic was found;
        // kindText then says "of unknown width" and the JSON has null.
        contents.bits = magic == kPe32PlusMagic ? 64 : magic == kPe32Magic ? 32 : 0;
    }

    // Walks the group's own layout: a 6-byte header with the image count at 4, then 14 bytes for
    // each image, with width, height, bit count at 6, byte size at 8 and the number of the icon
    // resource at 12.
    void describeIcon(LauncherContents& contents) {
        if (group.size() < 6) {
            return;
        }
        // Looked up by number once: a group may name thousands of images.
        std::map<std::uint16_t, std::vector<const ResourceEntry*>> images;
        // One resource number may have several entries, one for each language. They are all kept,
        // so that only() can refuse the icon image instead of one being picked silently.
        for (const ResourceEntry& resource : directory) {
            if (resource.type == kIconType) {
                images[resource.name].push_back(&resource);
            }
        }
        const std::size_t count = read16(group, 4);
        // The count is the file's claim, so the group's real size bounds the loop as well. A group
        // of 34 bytes that claims 3 images gives 2: the second ends at 6 + 14 * 2 = 34, and a
        // third would need 48.
        for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
            const std::size_t at = 6 + 14 * i;
            IconEntry entry;
            // The field is one byte wide, so a width or height of 256 is stored as 0. The cast
            // keeps sizes from 128 up from turning negative where char is signed.
            entry.width = static_cast<unsigned char>(group[at]) == 0 ? 256 : static_cast<unsigned char>(group[at]);
            entry.height = static_cast<unsigned char>(group[at + 1]) == 0 ? 256 : static_cast<unsigned char>(group[at + 1]);
            entry.bitCount = read16(group, at + 6);
            entry.bytes = read32(group, at + 8);
            const auto found = images.find(read16(group, at + 12));
            // A group may name an image that the directory does not have. The entry is still
            // listed, with what the group says of it.
            const ResourceEntry* image = found == images.end() ? nullptr : only(found->second, "icon image");
            // Eight bytes are the length of the PNG signature; a smaller image cannot be one, and
            // reading it would run past the resource.
            if (image != nullptr && image->location.size >= 8) {
                entry.png = file.read(image->location.offset, 8, "an icon image") == "\x89PNG\r\n\x1A\n";
            }
            contents.icon.push_back(entry);
        }
    }
};

std::string json(const std::string& text) { return jsonString(text); }

std::string kindText(const LauncherContents& contents) {
    if (contents.kind == "executable") {
        return "executable, " + (contents.bits != 0 ? std::to_string(contents.bits) + "-bit" : "of unknown width") +
               " (" + contents.architecture + ")";
    }
    if (contents.kind == "package") {
        return "Windows Installer package";
    }
    return "unknown (neither an executable nor a package)";
}

// The recorded digest and whether the installer read matches it.
std::string digestText(const LauncherContents& contents) {
    // Tested first, so that a launcher without a recorded digest is not reported as a mismatch.
    if (contents.recordedDigest.empty()) {
        return "none recorded (made by an older launcher-wrap; the installer's is " + contents.digest + ")";
    }
    if (contents.digestMatches()) {
        return contents.recordedDigest + " (recorded; the installer matches it)";
    }
    return contents.recordedDigest + " (recorded; the installer does NOT match it: its own is " + contents.digest +
           "; the launcher refuses to run it)";
}

} // namespace

InstallerTemp readInstallerTemp(InputFile& file, const std::vector<ResourceEntry>& directory) {
    // Ends in "it " because the refusal from readInstallerTempSetting goes on from there, as in
    // "it holds 3 bytes ...".
    const std::string refused = file.describe() + " carries an installer-temp setting (resource " +
                                std::to_string(kInstallerTempId) + ") that the launcher refuses: it ";
    const ResourceEntry* found = installerLanguageEntry(directory, kDataType, kInstallerTempId, refused);
    // No resource is the ordinary way to say `user`. A resource that is there has to say
    // `private`, since the reader accepts nothing else.
    if (found == nullptr) {
        return InstallerTemp::User;
    }
    const ResourceEntry& entry = *found;
    // Read only within the bound: a larger one is refused by its size.
    const std::string bytes = entry.location.size <= kInstallerTempMaxBytes
                                  ? file.read(entry.location.offset, entry.location.size, "the installer-temp setting")
                                  : std::string();
    // The size passed is the resource's, not that of `bytes`. For an oversized resource `bytes` is
    // empty, and the reader refuses by the size alone before it looks at the data. For all others
    // the two sizes agree.
    const InstallerTempReading reading = readInstallerTempSetting(
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::size_t>(entry.location.size));
    if (!reading.setting) {
        throw WrapError(refused + reading.refusal);
    }
    return *reading.setting;
}

void requireLauncherShape(InputFile& file, const std::vector<ResourceEntry>& directory) {
    const std::string notOurs = file.describe() + " is not a launcher of this project (";
    // Every entry is judged, including those that no other code here reads, and the first that
    // does not fit is thrown for. A resource that is missing altogether is not noticed here; the
    // OpenLauncher constructor looks for the required ones.
    for (const ResourceEntry& entry : directory) {
        const std::string what = "resource " + std::to_string(entry.name) + " of type " + std::to_string(entry.type);
        const bool knownType = entry.type == kIconType || entry.type == kDataType || entry.type == kIconGroupType ||
                               entry.type == kVersionType || entry.type == kManifestType;
        if (!knownType) {
            throw WrapError(notOurs + "it carries a " + what + ", which launcher-wrap does not write)");
        }
        // Raw data is held to the three numbers in use: installer, temp setting and digest. For
        // the other types any number passes.
        if (entry.type == kDataType && entry.name != kPayloadId && entry.name != kInstallerTempId &&
            entry.name != kDigestId) {
            throw WrapError(notOurs + "it carries raw-data " + what + ", which launcher-wrap does not write)");
        }
        if (entry.language != kLanguage) {
            throw WrapError(notOurs + "its " + what + " is in language " + std::to_string(entry.language) +
                            "; a launcher's resources are in one, " + std::to_string(kLanguage) + ")");
        }
        if (entry.type == kDataType && entry.name == kPayloadId && entry.location.size == 0) {
            throw WrapError(notOurs + "its installer is empty, which the launcher cannot run)");
        }
        // Only the length is checked here. Whether the digest fits the installer is known once
        // describe() has hashed it.
        if (entry.type == kDataType && entry.name == kDigestId && entry.location.size != kDigestBytes) {
            throw WrapError(notOurs + "its installer digest (resource " + std::to_string(kDigestId) + ") is " +
                            std::to_string(entry.location.size) + " bytes, not " + std::to_string(kDigestBytes) + ")");
        }
    }
}

// Without a sink the installer is still read from end to end, since its hashes are part of the
// report.
LauncherContents inspectLauncher(const fs::path& launcher) { return OpenLauncher(launcher).describe(); }

// A looser test than OpenLauncher's: a manifest and a version record with the right InternalName
// are enough, in whatever language, so a prebuilt launcher without an installer counts too. A file
// that cannot be parsed is simply not a launcher, which is why WrapError ends in false; other
// exceptions pass through.
bool isLauncherOfThisProject(InputFile& file) {
    try {
        const PeHeaders headers = readHeaders(file);
        const std::vector<ResourceEntry> directory = readResourceDirectory(file, headers);
        if (entriesOf(directory, kManifestType, kManifestId).empty()) {
            return false;
        }
        for (const ResourceEntry* record : entriesOf(directory, kVersionType, kVersionId)) {
            const std::string bytes = file.read(record->location.offset, record->location.size, "the version record");
            const VersionRecord version = parseVersionRecord(bytes.data(), bytes.size(), file.describe());
            const std::u16string* internal = version.findString(u"InternalName");
            if (internal != nullptr && *internal == kInternalName) {
                return true;
            }
        }
    } catch (const WrapError&) {
    }
    return false;
}

std::string inspectionText(const LauncherContents& contents) {
    // Collected as pairs before any text is made, because the column width depends on the longest
    // key, and the version record's keys are known only at run time.
    std::vector<std::pair<std::string, std::string>> lines{
        {"launcher", contents.launcher},
        {"installer", kindText(contents)},
        {"size", std::to_string(contents.size) + " bytes"},
        {"sha256", contents.sha256},
        {"file version", contents.fileVersion},
        {"product version", contents.productVersion},
    };
    for (const auto& [key, value] : contents.texts) {
        lines.emplace_back(key, value);
    }
    std::string images = std::to_string(contents.icon.size()) + (contents.icon.size() == 1 ? " image" : " images");
    for (std::size_t i = 0; i < contents.icon.size(); ++i) {
        const IconEntry& entry = contents.icon[i];
        images += (i == 0 ? ": " : ", ") + std::to_string(entry.width) + "x" + std::to_string(entry.height) + " " +
                  std::to_string(entry.bitCount) + "-bit" + (entry.png ? " PNG" : "");
    }
    lines.emplace_back("icon", contents.icon.empty() ? std::string("none") : images);
    lines.emplace_back("installer temp", installerTempName(contents.installerTemp));
    lines.emplace_back("digest", digestText(contents));
    // Shown only when it is so; other launchers get no such line.
    if (contents.nestedLauncher) {
        lines.emplace_back("nested launcher", "yes: the installer is itself a launcher of this project");
    }
    lines.emplace_back("signed", contents.certificateTableSize == 0
                                     ? std::string("no")
                                     : "yes (a certificate table of " + std::to_string(contents.certificateTableSize) +
                                           " bytes)");
    if (contents.certificateTableSize != 0) {
        lines.emplace_back("signature", signatureText(contents.signature));
    }
    // Keys come from the file as much as values do: both shown escaped,
    // so that no text of it can start a line of its own.
    std::size_t width = 0;
    // The width is measured after escaping, since an escaped key can be longer than the raw one
    // and the padding below would otherwise be too short.
    for (auto& line : lines) {
        line.first = escaped(line.first);
        width = std::max(width, line.first.size());
    }
    std::string text;
    for (const auto& [key, value] : lines) {
        // Values line up one space after the longest key's colon: with a width of 15, "size" gets
        // 15 + 1 - 4 = 12 spaces. No key is longer than `width`, so the subtraction cannot wrap.
        // An empty value leaves just the key and its colon, without trailing spaces.
        text += key + ":" + (value.empty() ? "" : std::string(width + 1 - key.size(), ' ') + escaped(value)) + "\n";
    }
    return text;
}

// The object is put together by hand, so each text that comes from the file has to go through
// json() to be quoted. Numbers and fixed words are appended as they are.
std::string inspectionJson(const LauncherContents& contents) {
    std::string out = "{\"launcher\":" + json(contents.launcher) + ",\"installer\":{\"kind\":" + json(contents.kind);
    // A package or an unknown installer has no "bits" or "architecture" at all, while null bits
    // mean a program whose width was not recognised.
    if (contents.kind == "executable") {
        out += ",\"bits\":" + (contents.bits != 0 ? std::to_string(contents.bits) : std::string("null")) +
               ",\"architecture\":" + json(contents.architecture);
    }
    out += ",\"size\":" + std::to_string(contents.size) + ",\"sha256\":" + json(contents.sha256) + "}";
    out += ",\"fileVersion\":" + json(contents.fileVersion) + ",\"productVersion\":" + json(contents.productVersion);
    out += ",\"versionTexts\":{";
    for (std::size_t i = 0; i < contents.texts.size(); ++i) {
        out += (i == 0 ? "" : ",") + json(contents.texts[i].first) + ":" + json(contents.texts[i].second);
    }
    out += "},\"icon\":[";
    for (std::size_t i = 0; i < contents.icon.size(); ++i) {
        const IconEntry& entry = contents.icon[i];
        out += std::string(i == 0 ? "" : ",") + "{\"width\":" + std::to_string(entry.width) +
               ",\"height\":" + std::to_string(entry.height) + ",\"bitCount\":" + std::to_string(entry.bitCount) +
               ",\"bytes\":" + std::to_string(entry.bytes) + ",\"png\":" + (entry.png ? "true" : "false") + "}";
    }
    out += "],\"signed\":" + std::string(contents.certificateTableSize != 0 ? "true" : "false");
    if (contents.certificateTableSize != 0) {
        const SignatureVerdict& verdict = contents.signature;
        out += ",\"signature\":{\"checked\":" + std::string(verdict.checked ? "true" : "false");
        // When the signature could not be checked, the verdict's other fields are left out, so
        // that a reader cannot take them for a negative result. "problem" may appear in both
        // cases.
        if (verdict.checked) {
            out += std::string(",\"digest\":") + (verdict.digestMatches ? "\"matches\"" : "\"differs\"") +
                   ",\"verifies\":" + (verdict.signatureVerifies ? "true" : "false") +
                   ",\"signer\":" + (verdict.signer.empty() ? std::string("null") : json(verdict.signer)) +
                   ",\"chain\":\"not checked\"";
        }
        if (!verdict.problem.empty()) {
            out += ",\"problem\":" + json(verdict.problem);
        }
        out += "}";
    }
    // "matches" has three values: null when no digest is recorded, otherwise true or false.
    // Treating null as false would report a launcher without a digest as damaged.
    out += ",\"digest\":{\"recorded\":" +
           (contents.recordedDigest.empty() ? std::string("null") : json(contents.recordedDigest)) +
           ",\"installer\":" + json(contents.digest) + ",\"matches\":" +
           (contents.recordedDigest.empty() ? "null" : contents.digestMatches() ? "true" : "false") + "}";
    out += ",\"installer_temp\":" + json(installerTempName(contents.installerTemp));
    // The key is present only when true; its absence means false. Both branches close the object
    // and end the line.
    out += contents.nestedLauncher ? ",\"nestedLauncher\":true}\n" : "}\n";
    return out;
}

// The launcher is opened and checked before anything is created, so that a refused one leaves no
// new directory behind. The installer goes to a temporary file first and takes the name `output`
// in the last step, once its digest and size have been checked; a throw before that leaves
// whatever `output` held.
LauncherContents extractInstaller(const fs::path& launcher, const fs::path& output) {
    OpenLauncher open(launcher);
    std::error_code error;
    // The overload with `error` is used because `output` need not exist yet: that gives false
    // here, not an exception.
    if (fs::is_directory(output, error)) {
        throw WrapError("output " + quoted(output) + " is a directory; give the installer's file name");
    }
    // Without this the final move would replace the launcher with its own installer.
    if (sameFile(output, launcher)) {
        throw WrapError("output " + quoted(output) + " is the launcher itself; give another file name");
    }
    createOutputDirectory(output.parent_path());
    TemporaryFile temporary(output);
    LauncherContents contents =
        open.describe([&](const char* data, std::size_t size) { temporary.output().write(data, size); });
    temporary.complete();
    // Known only after the last piece, when the bytes are already in the temporary file. A
    // launcher without a recorded digest is extracted all the same, with the size check alone.
    if (!contents.recordedDigest.empty() && !contents.digestMatches()) {
        throw WrapError(open.file.describe() + " carries an installer that does not match its recorded digest (" +
                        contents.recordedDigest + "; the installer's is " + contents.digest +
                        "): the launcher file is damaged or was changed after it was made, and the launcher " +
                        "would refuse to run it; nothing was put in place");
    }
    // Asks the file system for the size, after complete(), instead of trusting the count of bytes
    // handed over. The call sets `error` afresh, so what is_directory left in it does not matter.
    const std::uintmax_t written = fs::file_size(temporary.readablePath(), error);
    if (error || written != contents.size) {
        throw WrapError("the installer extracted for " + quoted(output) + " is " + std::to_string(written) +
                        " bytes, not " + std::to_string(contents.size) + "; nothing was put in place");
    }
    temporary.moveTo(output, "the installer");
    return contents;
}

} // namespace wrap
