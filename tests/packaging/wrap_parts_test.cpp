// The pieces of launcher-wrap on their own: version numbers, icon files, the
// version record and the image checksum, checked against what the resource
// compiler and the linker made for the prebuilt launcher, a resource section
// of every kind of entry as the loader finds it, SHA-256, and how the tool
// reads its inputs and creates its outputs.

#include "IconFile.h"
#include "LauncherImage.h"
#include "OutputFile.h"
#include "PeImage.h"
#include "ResourceTree.h"
#include "Sha256.h"
#include "VersionRecord.h"
#include "Text.h"
#include "WrapError.h"

#include "FileSystemHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

using testing_support::readFile;

namespace {

std::string resourceOf(const char* path, LPCSTR type, WORD name) {
    const HMODULE module = ::LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << ::GetLastError();
        return {};
    }
    std::string bytes;
    if (const HRSRC found = ::FindResourceExA(module, type, MAKEINTRESOURCEA(name), 1033)) {
        bytes.assign(static_cast<const char*>(::LockResource(::LoadResource(module, found))),
                     ::SizeofResource(module, found));
    }
    ::FreeLibrary(module);
    return bytes;
}

std::string word(unsigned value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }
std::string dword(unsigned value) { return word(value & 0xFFFF) + word(value >> 16); }

// An .ico file: the header, one 16-byte entry per image, then the images.
std::string icoFile(unsigned reserved, unsigned type, const std::vector<std::string>& images) {
    std::string header = word(reserved) + word(type) + word(static_cast<unsigned>(images.size()));
    std::string data;
    std::size_t offset = 6 + 16 * images.size();
    for (std::size_t i = 0; i < images.size(); ++i) {
        const char side = static_cast<char>(16 * (i + 1));
        header += std::string{side, side, 0, 0} + word(1) + word(32) + dword(static_cast<unsigned>(images[i].size())) +
                  dword(static_cast<unsigned>(offset));
        offset += images[i].size();
        data += images[i];
    }
    return header + data;
}

} // namespace

TEST(VersionNumbers, AcceptsFourDottedDecimalNumbersUpTo65535) {
    struct Row {
        const char* text;
        bool valid;
        std::array<std::uint16_t, 4> numbers;
    };
    const Row rows[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"65535.65535.65535.65535", true, {65535, 65535, 65535, 65535}},
        // Leading zeros are decimal, as dates are often written.
        {"2024.01.09.0", true, {2024, 1, 9, 0}},
        {"000065535.0.0.0", true, {65535, 0, 0, 0}},
        {"", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.65536", false, {}},
        {"99999999999.0.0.0", false, {}},
        {"1..3.4", false, {}},
        {".1.2.3", false, {}},
        {"1.2.3.", false, {}},
        {"1.2.3.x", false, {}},
        {"-1.2.3.4", false, {}},
        {"+1.2.3.4", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4 ", false, {}},
        {"1,2,3,4", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::array<std::uint16_t, 4> numbers{};
        EXPECT_EQ(wrap::parseVersionNumbers(row.text, numbers), row.valid);
        if (row.valid) {
            EXPECT_EQ(numbers, row.numbers);
        }
    }
}

TEST(IconFile, SplitsAnIconIntoItsImagesAndAGroupThatNumbersThem) {
    const std::string file = icoFile(0, 1, {"first image", "the second image"});
    const std::vector<wrap::IconImage> images = wrap::parseIconFile(file, "two.ico");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].bytes, "first image");
    EXPECT_EQ(images[1].bytes, "the second image");
    EXPECT_EQ(images[1].width, 32);
    EXPECT_EQ(images[1].bitCount, 32);

    // Header, then per image: size, colours, reserved, planes, bits, bytes
    // and the RT_ICON number in place of the file offset.
    const std::string group = wrap::iconGroupResource(images, 1);
    const std::string expected = word(0) + word(1) + word(2) +                                       //
                                 std::string{16, 16, 0, 0} + word(1) + word(32) + dword(11) + word(1) + //
                                 std::string{32, 32, 0, 0} + word(1) + word(32) + dword(16) + word(2);
    EXPECT_EQ(group, expected);
}

TEST(IconFile, RefusesFilesThatAreNoIconsNamingTheFileAndTheReason) {
    std::string outside = icoFile(0, 1, {"image"});
    outside[6 + 12] = 100; // the offset now points past the end
    std::string empty = icoFile(0, 1, {"image"});
    empty.replace(6 + 8, 4, dword(0));
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } rows[] = {
        {"shorter than a header", std::string("\0\0\1\0\1", 5), "is not an icon file (5 bytes, shorter than an icon header)"},
        {"reserved word set", icoFile(1, 1, {"image"}), "is not an icon file (header reserved 1, type 1; an icon has 0 and 1)"},
        {"a cursor", icoFile(0, 2, {"image"}), "is not an icon file (header reserved 0, type 2; an icon has 0 and 1)"},
        {"a bitmap", std::string("BM\x36\0\0\0\0\0\0\0", 10), "is not an icon file (header reserved 19778, type 54; an icon has 0 and 1)"},
        {"no images", icoFile(0, 1, {}), "holds no images"},
        {"directory cut off", icoFile(0, 1, {"image"}).substr(0, 20), "is truncated (its directory of 1 images does not fit in the file)"},
        {"image outside the file", outside, "is truncated (image 1 lies outside the file)"},
        {"image of no bytes", empty, "is truncated (image 1 lies outside the file)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            wrap::parseIconFile(row.bytes, "C:\\art\\bad.ico");
            ADD_FAILURE() << "accepted";
        } catch (const wrap::WrapError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("icon 'C:\\art\\bad.ico' ") + row.reason);
            EXPECT_TRUE(std::string(e.where().file_name()).ends_with("IconFile.cpp")) << e.where().file_name();
        }
    }
}

TEST(VersionRecord, RebuildsTheCompilersRecordByteForByte) {
    const std::string compiled = resourceOf(LAUNCHER_TEMPLATE, RT_VERSION, 1);
    ASSERT_FALSE(compiled.empty());
    const wrap::VersionRecord record = wrap::parseVersionRecord(compiled.data(), compiled.size(), "the template");
    EXPECT_EQ(record.tableKey, u"040904B0");
    ASSERT_NE(record.findString(u"ProductName"), nullptr);
    EXPECT_EQ(*record.findString(u"ProductName"), u"Installer launcher");
    ASSERT_NE(record.findString(u"CompanyName"), nullptr);
    EXPECT_EQ(*record.findString(u"CompanyName"), u""); // the default, and an empty text's layout
    EXPECT_EQ(record.translations, std::vector<std::uint32_t>{0x04B00409});
    EXPECT_EQ(wrap::buildVersionRecord(record), compiled);
}

TEST(VersionRecord, KeepsChangedTextsAndNumbersThroughARoundTrip) {
    const std::string compiled = resourceOf(LAUNCHER_TEMPLATE, RT_VERSION, 1);
    wrap::VersionRecord record = wrap::parseVersionRecord(compiled.data(), compiled.size(), "the template");
    const std::size_t count = record.strings.size();
    // Odd lengths exercise the padding; U+1F600 is a surrogate pair.
    record.setString(u"CompanyName", u"M\u00fcller & S\u00f6hne \"Q\" \U0001F600");
    record.setString(u"Comments", u"odd");
    record.setVersionNumbers({2024, 1, 9, 65535});
    const std::string built = wrap::buildVersionRecord(record);
    const wrap::VersionRecord back = wrap::parseVersionRecord(built.data(), built.size(), "the rebuilt record");
    EXPECT_EQ(back.strings.size(), count + 1);
    EXPECT_EQ(back.strings, record.strings);
    EXPECT_EQ(back.fixed.fileVersionMS, 0x07E80001u);
    EXPECT_EQ(back.fixed.fileVersionLS, 0x0009FFFFu);
    EXPECT_EQ(back.fixed.productVersionLS, 0x0009FFFFu);
    EXPECT_EQ(back.fixed.fileType, record.fixed.fileType);
}

TEST(VersionRecord, RefusesDataThatIsNoVersionRecord) {
    const std::string compiled = resourceOf(LAUNCHER_TEMPLATE, RT_VERSION, 1);
    std::string wrongKey = compiled;
    wrongKey[6] = 'X';
    std::string tooLong = compiled;
    tooLong[0] = static_cast<char>(0xFF);
    tooLong[1] = static_cast<char>(0xFF);
    std::set<unsigned> lines;
    for (const std::string& bytes : {std::string("\x06\0\0\0\0\0", 6), wrongKey, tooLong, compiled.substr(0, 40)}) {
        SCOPED_TRACE(bytes.size());
        try {
            wrap::parseVersionRecord(bytes.data(), bytes.size(), "it");
            ADD_FAILURE() << "accepted";
        } catch (const wrap::WrapError& e) {
            // Each refusal carries the place it was raised at, also when a
            // helper made it.
            EXPECT_TRUE(std::string(e.where().file_name()).ends_with("VersionRecord.cpp")) << e.where().file_name();
            lines.insert(e.where().line());
        }
    }
    // Three places: a key cut short and a length past the data (twice) are
    // refusals of one helper, the record cut off is refused apart.
    EXPECT_EQ(lines.size(), 3u);
}

// The template's record with a chain of blocks below its root, so that its
// blocks nest `depth` deep: as deep as the stated bound (8) is read, one
// more refused.
TEST(VersionRecord, NestsAtMostEightDeep) {
    const std::string compiled = resourceOf(LAUNCHER_TEMPLATE, RT_VERSION, 1);
    ASSERT_FALSE(compiled.empty());
    for (const unsigned depth : {8u, 9u}) {
        SCOPED_TRACE(depth);
        // Each block: its length, no value, a text type, the key "X", and
        // the block below it.
        std::string chain;
        for (unsigned level = 2; level <= depth; ++level) {
            chain = word(static_cast<unsigned>(12 + chain.size())) + word(0) + word(1) + word('X') + word(0) +
                    word(0) + chain;
        }
        std::string record = compiled + std::string((4 - compiled.size() % 4) % 4, '\0') + chain;
        record.replace(0, 2, word(static_cast<unsigned>(record.size())));
        if (depth <= 8) {
            EXPECT_NO_THROW(wrap::parseVersionRecord(record.data(), record.size(), "it"));
        } else {
            EXPECT_PRED2(testing_support::contains,
                         testing_support::thrownMessage(
                             [&] { wrap::parseVersionRecord(record.data(), record.size(), "it"); }),
                         "nest more than 8 deep");
        }
    }
}

TEST(ImageChecksum, IsTheOneTheLinkerStored) {
    const std::string image = readFile(LAUNCHER_TEMPLATE);
    ASSERT_GT(image.size(), 4096u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    std::uint32_t stored = 0;
    std::memcpy(&stored, bytes + wrap::checksumOffset(bytes), 4);
    EXPECT_NE(stored, 0u);
    EXPECT_EQ(wrap::imageChecksum(bytes, image.size()), stored);
}

TEST(ImageChecksum, SumsTheSameInPiecesOfAnySize) {
    std::string image = readFile(LAUNCHER_TEMPLATE);
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    const std::uint32_t whole = wrap::imageChecksum(bytes, image.size());
    std::memset(image.data() + wrap::checksumOffset(bytes), 0, 4);
    image += "odd"; // and a length that ends inside a word
    const std::uint32_t longer =
        wrap::imageChecksum(reinterpret_cast<const unsigned char*>(image.data()), image.size());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4097}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        wrap::ImageChecksum sum;
        for (std::size_t at = 0; at < image.size(); at += piece) {
            sum.add(image.data() + at, std::min(piece, image.size() - at));
        }
        EXPECT_EQ(sum.finish(), longer);
    }
    EXPECT_NE(whole, longer);
}

namespace {

std::wstring widePath(const std::string& path) { return std::wstring(path.begin(), path.end()); }

class ResourceSection : public testing_support::TempDirTest {};

} // namespace

// Named types and names, several languages: laid out so that the loader's
// lookups (sorted tables, names before numbers) find each one.
TEST_F(ResourceSection, IsFoundByTheWindowsResourceFunctions) {
    const std::string payloadPath = path("payload.bin");
    std::string payloadBytes(100000, '\0');
    for (std::size_t i = 0; i < payloadBytes.size(); ++i) {
        payloadBytes[i] = static_cast<char>(i * 7 + 3);
    }
    testing_support::writeFile(payloadPath, payloadBytes);

    wrap::InputFile templateFile(widePath(LAUNCHER_TEMPLATE), "template");
    const wrap::PeHeaders headers = wrap::readHeaders(templateFile);
    std::vector<wrap::Resource> resources =
        wrap::readResources(templateFile, headers, [](std::uint16_t, std::uint16_t) { return true; });
    const auto named = [](const char16_t* text) { return wrap::ResourceId{0, text, true}; };
    const struct {
        wrap::ResourceId type;
        wrap::ResourceId name;
        std::uint16_t language;
        std::string bytes;
    } added[] = {
        {named(u"ZTYPE"), named(u"SECOND"), 1033, "z second"},
        {named(u"ZTYPE"), named(u"FIRST"), 1031, "z first, German"},
        {named(u"ZTYPE"), named(u"FIRST"), 1033, "z first, English"},
        {named(u"ATYPE"), wrap::ResourceId::of(7), 0, "a seven, neutral"},
        {wrap::ResourceId::of(10), named(u"TEXT"), 1033, "data named TEXT"},
        {wrap::ResourceId::of(10), wrap::ResourceId::of(5), 1049, "data five, Russian"},
    };
    for (const auto& row : added) {
        resources.push_back({row.type, row.name, row.language, 0, row.bytes});
    }
    wrap::InputFile payload(widePath(payloadPath), "installer");
    const wrap::LauncherImage image(headers, "template", resources, payload.size());
    const std::string output = path("named.exe");
    {
        std::optional<wrap::OutputFile> out = wrap::OutputFile::createNew(widePath(output));
        ASSERT_TRUE(out);
        image.write(templateFile, payload, *out);
        out->close();
    }

    const HMODULE module = ::LoadLibraryExA(output.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << ::GetLastError();
    const auto find = [&](const wrap::ResourceId& type, const wrap::ResourceId& name, WORD language) {
        const std::wstring typeText(type.text.begin(), type.text.end());
        const std::wstring nameText(name.text.begin(), name.text.end());
        const HRSRC found = ::FindResourceExW(module, type.named ? typeText.c_str() : MAKEINTRESOURCEW(type.number),
                                              name.named ? nameText.c_str() : MAKEINTRESOURCEW(name.number), language);
        return found == nullptr ? std::string("(not found)")
                                : std::string(static_cast<const char*>(::LockResource(::LoadResource(module, found))),
                                              ::SizeofResource(module, found));
    };
    for (const auto& row : added) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(find(row.type, row.name, row.language), row.bytes);
    }
    EXPECT_TRUE(find(wrap::ResourceId::of(10), wrap::ResourceId::of(100), 1033) == payloadBytes);
    EXPECT_EQ(find(wrap::ResourceId::of(24), wrap::ResourceId::of(1), 1033), resourceOf(LAUNCHER_TEMPLATE, RT_MANIFEST, 1));
    ::FreeLibrary(module);
}

namespace {

// The headers of an x86-64 image with `count` empty sections: as many as
// the loader takes (96) are read, one more is refused before the table is.
std::string imageWithSections(unsigned count) {
    const unsigned tableEnd = 0x40 + 4 + 20 + 240 + 40 * count;
    const unsigned headersSize = (tableEnd + 0x1FF) & ~0x1FFu;
    std::string image = "MZ" + std::string(0x3A, '\0') + dword(0x40) + std::string("PE\0\0", 4);
    image += word(0x8664) + word(count) + dword(0) + dword(0) + dword(0) + word(240) + word(0x22);
    std::string optional(240, '\0');
    optional.replace(0, 2, word(0x20B));
    optional.replace(32, 8, dword(0x1000) + dword(0x200));
    optional.replace(60, 4, dword(headersSize));
    optional.replace(108, 4, dword(16));
    image += optional;
    return image + std::string(headersSize - image.size(), '\0');
}

class ImageHeaders : public testing_support::TempDirTest {};

} // namespace

TEST_F(ImageHeaders, OfAsManySectionsAsTheLoaderTakesAreReadAndOfOneMoreRefused) {
    const struct {
        unsigned count;
        const char* refusal; // none: read
    } rows[] = {{95, nullptr}, {96, nullptr}, {97, "is malformed (97 sections; the loader takes at most 96)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count);
        const std::string made = path("sections.exe");
        testing_support::writeFile(made, imageWithSections(row.count));
        wrap::InputFile file(widePath(made), "installer");
        if (row.refusal == nullptr) {
            EXPECT_EQ(wrap::readHeaders(file).sections.size(), row.count);
        } else {
            EXPECT_PRED2(testing_support::contains, testing_support::thrownMessage([&] { wrap::readHeaders(file); }),
                         row.refusal);
        }
    }
}

namespace {

constexpr unsigned kTable = 0x80000000;

// A directory table of numbered entries (name field, target).
std::string directoryTable(const std::vector<std::pair<unsigned, unsigned>>& entries) {
    std::string table = dword(0) + dword(0) + dword(0) + word(0) + word(static_cast<unsigned>(entries.size()));
    for (const auto& [name, target] : entries) {
        table += dword(name) + dword(target);
    }
    return table;
}

} // namespace

// Small directories, each laid over the start of the template's resource
// section, that the reader refuses: the shape launcher-wrap writes and no
// other, so that no loader's search could find what it does not.
TEST_F(ResourceSection, ADirectoryOfAnotherShapeIsRefusedWithWhatIsWrong) {
    const std::string original = readFile(LAUNCHER_TEMPLATE);
    std::uint32_t rva = 0;
    std::uint64_t at = 0;
    {
        wrap::InputFile templateFile(widePath(LAUNCHER_TEMPLATE), "template");
        const wrap::PeHeaders headers = wrap::readHeaders(templateFile);
        rva = headers.directories[2].rva;
        at = headers.fileOffsetOf(rva, 256, "template", "the resource directory");
    }
    struct Row {
        const char* what;
        std::string directory; // at offset 0 of the directory
        const char* refusal;
    };
    // One data entry at 72 for 4 bytes at 88.
    const std::string dataEntry = dword(rva + 88) + dword(4) + dword(0) + dword(0) + "data";
    const Row rows[] = {
        {"a language entry flagged as a table",
         directoryTable({{10, kTable | 24}}) + directoryTable({{100, kTable | 48}}) +
             directoryTable({{0x409, kTable | 72}}) + dataEntry,
         "more than three levels"},
        {"a name entry without a table",
         directoryTable({{10, kTable | 24}}) + directoryTable({{100, 72}}) + directoryTable({{0x409, 72}}) + dataEntry,
         "an entry of names without a table"},
        // Type 0's names table starts 4 bytes into the root table, its two
        // counts read from the root's first name field (0): an empty table.
        {"a table starting inside an earlier one", directoryTable({{0, kTable | 4}}), "two tables overlap"},
        {"a table reached twice",
         directoryTable({{10, kTable | 32}, {11, kTable | 32}}) + directoryTable({{100, kTable | 56}}) +
             directoryTable({{0x409, 80}}) + dword(rva + 96) + dword(4) + dword(0) + dword(0) + "data",
         "a table is reached twice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string image = original;
        image.replace(static_cast<std::size_t>(at), row.directory.size(), row.directory);
        const std::string crafted = path("crafted.exe");
        testing_support::writeFile(crafted, image);
        wrap::InputFile file(widePath(crafted), "launcher");
        const wrap::PeHeaders headers = wrap::readHeaders(file);
        EXPECT_PRED2(testing_support::contains, testing_support::thrownMessage([&] {
                         wrap::readResourceDirectory(file, headers);
                     }),
                     "(its resource directory: " + std::string(row.refusal) + ")");
    }
}

namespace {

std::string sha256(const std::string& bytes, std::size_t piece) {
    wrap::Sha256 sum;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        sum.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return sum.finishHex();
}

} // namespace

// The published test vectors, and messages whose padding ends just before,
// at and after the 56 bytes that leave room for the length in a block
// (sha256sum's figures), each summed in pieces of several sizes.
TEST(Sha256, GivesThePublishedDigestsInPiecesOfAnySize) {
    const struct {
        std::string message;
        const char* digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message.size());
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1} << 20}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(sha256(row.message, piece), row.digest);
        }
    }
}

namespace {

class InputAndOutputFiles : public testing_support::TempDirTest {};

} // namespace

// A file cut after the tool took its size (an installer still being copied
// into place, say) is reported with the byte where it ended.
TEST_F(InputAndOutputFiles, NameTheByteWhereAnInputEndedEarly) {
    const std::string installer = path("installer.exe");
    testing_support::writeFile(installer, std::string(10000, 'a'));
    wrap::InputFile file(widePath(installer), "installer");
    const HANDLE handle = ::CreateFileA(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
    LARGE_INTEGER end{};
    end.QuadPart = 4096;
    EXPECT_TRUE(::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle));
    ::CloseHandle(handle);
    EXPECT_EQ(testing_support::thrownMessage([&] { file.read(1000, 5000, "the installer"); }),
              "installer '" + installer + "' ended early, at byte 4096, while the installer was read (it had 10000 "
              "bytes when it was opened)");
}

namespace {

// The console control handler the tool installs, seen as it installs it.
PHANDLER_ROUTINE toolsControlHandler = nullptr;
decltype(&::SetConsoleCtrlHandler) realSetConsoleCtrlHandler = nullptr;
BOOL WINAPI seenSetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (add && routine != nullptr) {
        toolsControlHandler = routine;
    }
    return realSetConsoleCtrlHandler(routine, add);
}

} // namespace

// Once the output is in place, a Ctrl-C that ends the tool deletes nothing:
// the temporary name is forgotten with the rename, so a file that has since
// taken that name (another program's) stays, and so does the output. The
// system's call of the handler is made here.
TEST_F(InputAndOutputFiles, ACtrlCOnceTheOutputIsInPlaceDeletesNothing) {
    const std::string output = path("out.exe");
    std::optional<wrap::TemporaryFile> file;
    {
        const testing_support::ImportHook<decltype(&::SetConsoleCtrlHandler)> hook(
            "kernel32.dll", "SetConsoleCtrlHandler", &seenSetConsoleCtrlHandler);
        realSetConsoleCtrlHandler = hook.original();
        file.emplace(widePath(output));
    }
    ASSERT_NE(toolsControlHandler, nullptr) << "the handler was installed before this test began (run it alone)";
    file->output().write("abcd", 4);
    file->complete();
    const std::filesystem::path temporary = file->readablePath();
    ASSERT_FALSE(temporary.empty());
    file->moveTo(widePath(output), "the output");
    testing_support::writeFile(temporary.string(), "another program's");
    toolsControlHandler(CTRL_C_EVENT);
    EXPECT_EQ(readFile(temporary.string()), "another program's");
    EXPECT_EQ(readFile(output), "abcd");
    file.reset();
    EXPECT_EQ(readFile(temporary.string()), "another program's");
}

// The tool's outputs are created new: a name that anything holds, a link
// (dangling or not) among them, is passed over untouched.
TEST_F(InputAndOutputFiles, AreCreatedNewNeverThroughAnExistingNameOrALink) {
    testing_support::writeFile(path("taken.exe"), "someone else's");
    testing_support::writeFile(path("target.exe"), "the link's target");
    ASSERT_TRUE(testing_support::makeUnixSymlink(path("target.exe"), path("link.exe")));
    testing_support::writeFile(path("gone.exe"), "");
    ASSERT_TRUE(testing_support::makeUnixSymlink(path("gone.exe"), path("dangling.exe")));
    ASSERT_TRUE(::DeleteFileA(path("gone.exe").c_str()));
    for (const char* name : {"taken.exe", "link.exe", "dangling.exe"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(wrap::OutputFile::createNew(widePath(path(name))));
    }
    EXPECT_EQ(readFile(path("taken.exe")), "someone else's");
    EXPECT_EQ(readFile(path("target.exe")), "the link's target");
    // An open that may create would have made the dangling link's target.
    EXPECT_FALSE(testing_support::pathExists(path("gone.exe")));

    std::optional<wrap::OutputFile> file = wrap::OutputFile::createNew(widePath(path("new.exe")));
    ASSERT_TRUE(file);
    file->write("abcd", 4);
    file->writeAt(1, "X", 1);
    file->write("e", 1);
    file->close();
    EXPECT_EQ(readFile(path("new.exe")), "aXcde");

    // The links go on the Unix side (Wine would delete their targets).
    testing_support::writeFile(path("gone.exe"), "");
    EXPECT_TRUE(testing_support::removeUnixSymlink(path("link.exe")));
    EXPECT_TRUE(testing_support::removeUnixSymlink(path("dangling.exe")));
}
