// launcher-wrap as a release pipeline uses it: the launcher it writes from
// the prebuilt one carries exactly what a built launcher carries and runs
// the installer the same way; bad inputs are refused in one line before
// anything is written.

#include "PeImage.h"
#include "Readback.h"
#include "Text.h"
#include "ToolRun.h"

#include "Child.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

using testing_support::listNames;
using testing_support::pathExists;
using testing_support::processTempDirectory;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

using packaging::ToolRun;

// Runs launcher-wrap as a child process and judges it by its exit code, its output lines and the
// launcher it leaves on disk. The WrapTool fixture supplies the usual options, while tests that
// need another template or a broken command line call runTool directly. Written launchers are read
// back as maps of resources, version texts and icon entries, or as raw header fields through
// sectionsOf. The WrappedLauncher fixture goes one step further: it starts a built launcher and a
// wrapped one with the same arguments and compares exit codes, probe reports and log records once
// the parts that differ from run to run are replaced. Rows of a table often share one output path,
// so what an earlier row leaves there matters to the next.
ToolRun runTool(const std::vector<std::string>& arguments) { return packaging::runTool(WRAP_TOOL, arguments); }

// Two bytes, low byte first: word(0x0200) is 00 02. The braces build the string from a list of
// characters, so zero bytes are kept, which a conversion from a C string would lose. Bits above
// the 16th are dropped by the casts.
std::string word(unsigned value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }
// Low half first, so dword(38) is 26 00 00 00. Masking the low half and shifting the high one
// keeps each call of word() within 16 bits.
std::string dword(unsigned value) { return word(value & 0xFFFF) + word(value >> 16); }

// An .ico file of 16x16 and 32x32 images; their bytes need not be real
// bitmaps for the resources to be checked.
std::string twoImageIcon() {
    // 16 * 16 * 4 + 40 is 1064 bytes, and the second image takes 4136. The different fill letters
    // and sizes make a mix-up of the two visible when the resources are compared.
    const std::string first(16 * 16 * 4 + 40, 'a');
    const std::string second(32 * 32 * 4 + 40, 'b');
    // The 6-byte header (reserved 0, type 1, count 2) is followed by two 16-byte entries, so the
    // first image starts at 6 + 32 = 38 and the second at 38 + 1064 = 1102. Whoever adds an entry
    // must move both offsets. Other tests patch this text by position: byte 2 is the low byte of
    // the type.
    return word(0) + word(1) + word(2) +                                                          //
           std::string{16, 16, 0, 0} + word(1) + word(32) + dword(first.size()) + dword(6 + 32) + //
           std::string{32, 32, 0, 0} + word(1) + word(32) + dword(second.size()) +
           dword(static_cast<unsigned>(6 + 32 + first.size())) + first + second;
}

// Header fields copied out of an image by value, so that they stay valid after the image's bytes
// are gone; callers pass temporaries such as readFile(file) to sectionsOf.
struct Sections {
    DWORD fileAlignment = 0;
    DWORD sectionAlignment = 0;
    std::vector<IMAGE_SECTION_HEADER> headers;
    DWORD storedChecksum = 0;
    DWORD timeStamp = 0;
    DWORD sizeOfImage = 0;
    DWORD sizeOfInitializedData = 0;
    IMAGE_DATA_DIRECTORY security{};
};

// Reads the headers in place through casts, without checking any length or signature. The caller
// must pass a whole 64-bit image, since e_lfanew is followed and the optional header is taken as
// the 64-bit one.
Sections sectionsOf(const std::string& image) {
    Sections result;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
    result.fileAlignment = nt->OptionalHeader.FileAlignment;
    result.sectionAlignment = nt->OptionalHeader.SectionAlignment;
    result.storedChecksum = nt->OptionalHeader.CheckSum;
    result.timeStamp = nt->FileHeader.TimeDateStamp;
    result.sizeOfImage = nt->OptionalHeader.SizeOfImage;
    result.sizeOfInitializedData = nt->OptionalHeader.SizeOfInitializedData;
    // Unlike the other data directories, this one's VirtualAddress is an offset in the file and
    // not an address in memory.
    result.security = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    const auto* section = IMAGE_FIRST_SECTION(nt);
    // The section table follows the optional header directly; the copy covers exactly
    // NumberOfSections entries, in the order of the file.
    result.headers.assign(section, section + nt->FileHeader.NumberOfSections);
    return result;
}

// The form of the keys in the maps of readAllResources: resourceKey(10, 100) is "#10/#100/1033".
// The language is fixed at 1033 (0x409), so a lookup through this key also checks that the
// resource is in that language.
std::string resourceKey(int type, int name) { return "#" + std::to_string(type) + "/#" + std::to_string(name) + "/1033"; }

// Adds the shared command line to a temporary directory. A test's extra options must not repeat
// --installer, --output or --template, because the tool refuses an option given twice; a test that
// wants another template builds its own arguments for runTool.
class WrapTool : public testing_support::TempDirTest {
protected:
    // The options every run needs, then the test's own.
    ToolRun wrap(const std::string& output, std::vector<std::string> more = {},
                 const std::string& installer = DEMO_INSTALLER) {
        // The values go in as separate arguments here; options written as --name=value in one
        // argument are passed by single tests through `more`.
        std::vector<std::string> arguments{"--installer", installer, "--output", output,
                                           "--template", LAUNCHER_TEMPLATE};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return runTool(arguments);
    }
};

} // namespace

// Takes a launcher produced by the build as the measure, so that a change in what the build embeds
// has to be matched by the tool. Equality is shown from both sides: each built resource is found
// with the same bytes, then the counts are compared.
TEST_F(WrapTool, WritesALauncherWithExactlyTheResourcesOfABuiltOne) {
    const std::string output = path("setup.exe");
    const ToolRun run = wrap(output);
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(run.lines(), std::vector<std::string>{"Wrote " + output + " around " + DEMO_INSTALLER});
    // Payload, manifest, icon images and group, version record: every
    // resource, its number, language and bytes.
    const auto wrapped = packaging::readAllResources(output);
    const auto built = packaging::readAllResources(REFERENCE_LAUNCHER);
    // With an empty map the loop below would check nothing and the test could pass without a
    // single comparison.
    ASSERT_FALSE(built.empty());
    for (const auto& [key, bytes] : built) {
        SCOPED_TRACE(key);
        // Asserted before at(), which would throw on a missing key and hide which resource it was.
        ASSERT_EQ(wrapped.count(key), 1u);
        // Compared inside EXPECT_TRUE, so that a failure prints the two sizes and not the bytes of
        // a whole installer.
        EXPECT_TRUE(wrapped.at(key) == bytes) << wrapped.at(key).size() << " bytes, built " << bytes.size();
    }
    // Each built key was found above, so equal counts mean that the wrapped launcher has no
    // resource of its own besides.
    EXPECT_EQ(wrapped.size(), built.size());
    EXPECT_EQ(listNames(root), std::vector<std::string>{"setup.exe"}); // no temporary file left
}

// Checks the alignment in the header and then in each section, since the header's value alone
// would not show that the raw data really lies on 0x1000 boundaries.
TEST_F(WrapTool, KeepsSectionsPageAlignedSoALargePayloadStaysMapped) {
    const std::string output = path("setup.exe");
    ASSERT_EQ(wrap(output).exitCode, 0u);
    const std::string image = readFile(output);
    const Sections sections = sectionsOf(image);
    EXPECT_EQ(sections.fileAlignment, 0x1000u);
    ASSERT_FALSE(sections.headers.empty());
    for (const IMAGE_SECTION_HEADER& section : sections.headers) {
        // A section name fills 8 bytes and has no terminating zero when it uses them all, so the
        // length is bounded by strnlen and not searched for beyond the field.
        const std::string name(reinterpret_cast<const char*>(section.Name), strnlen(reinterpret_cast<const char*>(section.Name), 8));
        SCOPED_TRACE(name);
        EXPECT_EQ(section.PointerToRawData % 0x1000, 0u);
        EXPECT_EQ(section.SizeOfRawData % 0x1000, 0u);
    }
    // Computed again from the bytes on disk, so a header field changed after the sum was stored
    // would show as a mismatch.
    EXPECT_EQ(sections.storedChecksum,
              wrap::imageChecksum(reinterpret_cast<const unsigned char*>(image.data()), image.size()));
}

// Rounds up to a multiple of `to`, which must not be 0. With 0x1000, 0x1234 becomes 0x2000, while
// 0x2000 stays as it is because only to - 1 is added before the division. The 64-bit types keep a
// sum near the 32-bit limit from wrapping.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

// What the loader takes from the header must agree with the sections: the
// image's size is where the last section ends in memory, the initialized
// data is the sum of those sections' file sizes, and each section follows
// the one before without a gap. The template, as the linker wrote it, is
// held to the same sums, so that they are the linker's, not ours.
TEST_F(WrapTool, WritesHeaderSizesThatAgreeWithItsSections) {
    const std::string output = path("setup.exe");
    ASSERT_EQ(wrap(output).exitCode, 0u);
    for (const std::string& file : {std::string(LAUNCHER_TEMPLATE), output}) {
        SCOPED_TRACE(file);
        const Sections image = sectionsOf(readFile(file));
        // back() on an empty vector is undefined, so the test must stop here if there are no
        // sections.
        ASSERT_FALSE(image.headers.empty());
        const IMAGE_SECTION_HEADER& last = image.headers.back();
        // VirtualAddress and VirtualSize are 32-bit fields; widening the first makes the addition
        // happen in 64 bits, so a sum past 4 GiB would fail the comparison and not wrap into a
        // small number that could match.
        EXPECT_EQ(image.sizeOfImage, alignUp(std::uint64_t{last.VirtualAddress} + last.Misc.VirtualSize,
                                             image.sectionAlignment));
        std::uint64_t initialized = 0;
        for (std::size_t i = 0; i < image.headers.size(); ++i) {
            const IMAGE_SECTION_HEADER& section = image.headers[i];
            // Only sections flagged as initialized data count, and they count with their size in
            // the file, which is already rounded to the file alignment, not with their size in
            // memory.
            initialized += (section.Characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA) != 0 ? section.SizeOfRawData : 0;
            // The first section has none before it to be measured against.
            if (i > 0) {
                const IMAGE_SECTION_HEADER& before = image.headers[i - 1];
                // Equality refuses both a gap and an overlap. A section at 0x1000 of 0x1234 bytes
                // ends at 0x2234, so with an alignment of 0x1000 the next must start at 0x3000.
                EXPECT_EQ(section.VirtualAddress,
                          alignUp(std::uint64_t{before.VirtualAddress} + before.Misc.VirtualSize, image.sectionAlignment))
                    << i;
            }
        }
        EXPECT_EQ(image.sizeOfInitializedData, initialized);
    }
}

// The template's header fields are added to in 64 bits: one that the new
// resource section would carry past 32 bits is refused, never cut short.
TEST_F(WrapTool, RefusesATemplateWhoseSizesWouldPass32Bits) {
    std::string bytes = readFile(LAUNCHER_TEMPLATE);
    // These pointers lead into the string's own buffer, so `bytes` must not grow between here and
    // writeFile.
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(bytes.data());
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
    // 4095 below the 32-bit maximum: growth by a single page of 0x1000 already gives 0x100000000,
    // which a 32-bit sum would turn into 0.
    nt->OptionalHeader.SizeOfInitializedData = 0xFFFFF000u;
    const std::string templateFile = path("template.exe");
    writeFile(templateFile, bytes);
    const std::string output = path("setup.exe");
    const ToolRun run = runTool({"--installer", DEMO_INSTALLER, "--output", output, "--template", templateFile});
    EXPECT_EQ(run.exitCode, 1u);
    const std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), 1u) << run.output;
    const std::string start = "error: template '" + templateFile +
                              "' cannot be wrapped around this installer (SizeOfInitializedData would be ";
    // Only the text up to the size is compared, and the limit after it separately: the size itself
    // depends on the demo installer and would change with it.
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(", more than 4294967295)"), std::string::npos) << lines[0];
    // The directory holds the test's own template and nothing else, so neither an output nor a
    // temporary file was left by the refused run.
    EXPECT_EQ(listNames(root), std::vector<std::string>{"template.exe"});
}

// A release built with SOURCE_DATE_EPOCH carries that time; without it the
// launcher keeps the template's stamp, which the build leaves at 0.
TEST_F(WrapTool, StampsTheLauncherWithSourceDateEpochWhenItIsSet) {
    // Read from the template and not written here as 0, so that the rows without a time test
    // "unchanged"; that the stamp is 0 is a claim about the build and is checked by itself after
    // the loop.
    const DWORD templateStamp = sectionsOf(readFile(LAUNCHER_TEMPLATE)).timeStamp;
    // An empty variable counts as one that is not set, whereas "0" is a time of its own.
    // 4294967295 is the largest value the 32-bit header field can hold.
    const struct {
        const char* epoch; // null: not set
        DWORD stamp;
    } taken[] = {{nullptr, templateStamp}, {"", templateStamp}, {"1700000000", 1700000000u}, {"4294967295", 0xFFFFFFFFu},
                 {"0", 0}};
    for (const auto& row : taken) {
        SCOPED_TRACE(row.epoch == nullptr ? "(not set)" : row.epoch);
        // Has to exist before wrap() starts the tool, which finds the variable in its environment.
        const testing_support::ScopedEnvironmentVariable epoch("SOURCE_DATE_EPOCH", row.epoch);
        const std::string output = path("setup.exe");
        const ToolRun run = wrap(output);
        ASSERT_EQ(run.exitCode, 0u) << run.output;
        const std::string image = readFile(output);
        EXPECT_EQ(sectionsOf(image).timeStamp, row.stamp);
        // The stamp is part of the bytes that are summed, so the checksum must be made after the
        // stamp is written; the other order would fail here.
        EXPECT_EQ(sectionsOf(image).storedChecksum,
                  wrap::imageChecksum(reinterpret_cast<const unsigned char*>(image.data()), image.size()));
    }
    EXPECT_EQ(templateStamp, 0u) << "the build stamped the prebuilt launcher with a time";
    // The whole text must be digits: a sign, a fraction and a leading blank are each refused. The
    // last two check the range before narrowing: cut to 32 bits, 4294967296 would become 0 and
    // 99999999999 would become 1215752191, both of them stamps that could be written.
    for (const char* epoch : {"soon", "-1", "1.5", " 1", "4294967296", "99999999999"}) {
        SCOPED_TRACE(epoch);
        const testing_support::ScopedEnvironmentVariable variable("SOURCE_DATE_EPOCH", epoch);
        // A name the accepted rows did not use: setup.exe is still there from the loop above, so
        // its presence would say nothing about this run.
        const ToolRun run = wrap(path("refused.exe"));
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.lines(), std::vector<std::string>{std::string("error: SOURCE_DATE_EPOCH '") + epoch +
                                                        "' is not a time an image can carry (whole seconds since "
                                                        "1970, at most 4294967295)"});
        EXPECT_FALSE(pathExists(path("refused.exe")));
    }
}

// The small icon made here shows that the count of images follows the given file, and the
// project's icon shows a large one. Both rows run with the same texts, chosen to be hard to pass
// through a command line and to convert.
TEST_F(WrapTool, SetsTheGivenVersionTextsAndIcon) {
    writeFile(path("two.ico"), twoImageIcon());
    struct Row {
        const char* what;
        std::string icon;
        std::size_t images;
    };
    const Row rows[] = {{"an icon of two images", path("two.ico"), 2}, {"the project's icon", PROJECT_ICON, 12}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A directory that does not exist yet is made.
        const std::string output = path("out" + std::to_string(++n) + "\\App.exe");
        // The texts hold quotes, a semicolon, a dollar sign and characters outside ASCII; U+1F600
        // needs two UTF-16 units in a version record. The description comes in the one-argument
        // form with "=", the others with the value as the next argument, so both forms are read.
        const ToolRun run = wrap(output, {"--icon", row.icon, "--product-name", "Demo \u201cProduct\u201d",
                                          "--product-version", "2024.01.09.0", "--company",
                                          "M\u00fcller & S\u00f6hne, GmbH; \"Q\"", "--description=It's a $test",
                                          "--copyright", "\u00a9 2026 M\u00fcller \U0001F600"});
        ASSERT_EQ(run.exitCode, 0u) << run.output;

        const packaging::VersionInfo version = packaging::readVersionInfo(output);
        ASSERT_TRUE(version.found);
        // The fixed part of the record holds numbers, so 2024.01.09.0 loses its leading zeros
        // here, while the texts FileVersion and ProductVersion below keep it as it was typed.
        EXPECT_EQ(version.fileVersion, "2024.1.9.0");
        EXPECT_EQ(version.productVersion, "2024.1.9.0");
        // Language 0x0409 and code page 0x04B0, which is 1200, UTF-16.
        EXPECT_EQ(version.translation, "040904b0");
        // One option feeds both version texts. OriginalFilename follows the name of the output,
        // App.exe, so it changes with the path given to --output. InternalName has no option in
        // this command line.
        const std::map<std::string, std::string> texts{
            {"CompanyName", "M\u00fcller & S\u00f6hne, GmbH; \"Q\""},
            {"FileDescription", "It's a $test"},
            {"FileVersion", "2024.01.09.0"},
            {"InternalName", "wrapper4wrapper"},
            {"LegalCopyright", "\u00a9 2026 M\u00fcller \U0001F600"},
            {"OriginalFilename", "App.exe"},
            {"ProductName", "Demo \u201cProduct\u201d"},
            {"ProductVersion", "2024.01.09.0"},
        };
        // The maps are compared whole, so a text left over from the template fails the test as
        // much as a missing one.
        EXPECT_EQ(version.texts, texts);

        const std::vector<packaging::IconEntry> group = packaging::readIconGroup(output, 101);
        EXPECT_EQ(group.size(), row.images);
        EXPECT_EQ(group, packaging::readIcoFile(row.icon));
        // The template's twelve images are replaced, none left over.
        const auto resources = packaging::readAllResources(output);
        // rfind with position 0 is a test for a prefix. The slash belongs to it: "#3" alone would
        // also match a type such as "#30". The count goes over all resources, not just those the
        // icon group names, so an image no group refers to is found too.
        EXPECT_EQ(std::count_if(resources.begin(), resources.end(),
                                [](const auto& entry) { return entry.first.rfind("#3/", 0) == 0; }),
                  static_cast<long>(row.images));
        EXPECT_TRUE(resources.at(resourceKey(10, 100)) == readFile(DEMO_INSTALLER));
        // The manifest comes from the template unchanged, whatever texts and icon were given.
        EXPECT_EQ(resources.at(resourceKey(24, 1)), packaging::readAllResources(LAUNCHER_TEMPLATE).at(resourceKey(24, 1)));
    }
}

// At most 256 bytes of UTF-8, the limit itself included; counted in bytes,
// not characters.
TEST_F(WrapTool, TakesVersionTextsUpTo256Bytes) {
    std::string accents; // 128 characters of two bytes each
    for (int i = 0; i < 128; ++i) {
        accents += "\u00e9";
    }
    // Guards the test itself: if the compiler stored the accent in another encoding, the text
    // would not be 256 bytes and the rows below would not sit on the limit.
    ASSERT_EQ(accents.size(), 256u);
    // The second row has half as many characters as the first and the same number of bytes. The
    // third has only 129 characters, so a limit counted in characters would let it through.
    const struct {
        const char* what;
        std::string text;
        bool taken;
    } rows[] = {
        {"256 ASCII bytes", std::string(256, 'x'), true},
        {"128 two-byte characters", accents, true},
        {"128 two-byte characters and one more byte", accents + "x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string output = path("setup.exe");
        const ToolRun run = wrap(output, {"--description", row.text});
        if (row.taken) {
            ASSERT_EQ(run.exitCode, 0u) << run.output;
            // operator[] gives an empty text for a missing key, so a record without a description
            // fails the comparison and does not throw.
            EXPECT_EQ(packaging::readVersionInfo(output).texts["FileDescription"], row.text);
            // The rows share one output path. Without this deletion the refused row would find the
            // launcher of the row before and its check for no output would fail.
            ASSERT_TRUE(::DeleteFileA(output.c_str()));
        } else {
            EXPECT_EQ(run.exitCode, 1u);
            EXPECT_EQ(run.lines(),
                      std::vector<std::string>{"error: --description '" + row.text + "' is longer than 256 bytes"});
            EXPECT_FALSE(pathExists(output));
        }
    }
}

// Starts from a launcher that already carries an installer and an icon, so it also shows what is
// replaced and what is kept when a finished launcher serves as the template.
TEST_F(WrapTool, RewrapsALauncherAndDropsItsSignature) {
    // A signed launcher as the template: its certificate table, at the end
    // of the file, would no longer match the new bytes.
    std::string signedImage = readFile(REFERENCE_LAUNCHER);
    const std::string table = dword(24) + word(0x0200) + word(2) + "SIGNATURE-THAT-GOES!";
    // A certificate table starts at a multiple of 8 in the file. The table is appended without
    // padding, so the image's size must already be one.
    ASSERT_EQ(signedImage.size() % 8, 0u);
    // Taken before the append, since afterwards size() would be the end of the table and not its
    // start.
    const std::size_t tableOffset = signedImage.size();
    signedImage += table;
    // Set only after the table was appended: appending may move the string's buffer, and pointers
    // taken earlier would then lead nowhere.
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(signedImage.data());
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(signedImage.data() + dos->e_lfanew);
    // Makes the appended bytes a certificate table in the header's eyes. Its address is the plain
    // file offset, with no translation through the sections.
    nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY] =
        IMAGE_DATA_DIRECTORY{static_cast<DWORD>(tableOffset), static_cast<DWORD>(table.size())};
    writeFile(path("signed.exe"), signedImage);

    const std::string output = path("rewrapped.exe");
    // The tool wraps itself here. The reference launcher already carries the demo installer, so
    // only a different payload can show that the old one was replaced.
    const ToolRun run = runTool({"--installer", WRAP_TOOL, "--output", output, "--template", path("signed.exe")});
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    const std::string image = readFile(output);
    // Searched in the whole file, because clearing the directory entry alone would leave the
    // table's bytes behind.
    EXPECT_EQ(image.find("SIGNATURE-THAT-GOES!"), std::string::npos);
    const Sections sections = sectionsOf(image);
    EXPECT_EQ(sections.security.VirtualAddress, 0u);
    EXPECT_EQ(sections.security.Size, 0u);
    const auto resources = packaging::readAllResources(output);
    EXPECT_TRUE(resources.at(resourceKey(10, 100)) == readFile(WRAP_TOOL));
    // No --icon was given, so the icon group has to come over from the template.
    EXPECT_EQ(resources.count(resourceKey(14, 101)), 1u);
}

// Each row is wrong in one respect and expects one exact message. Existing files stand at the
// output and at the inputs, so a refusal that came too late would show as a changed or additional
// file after that row.
TEST_F(WrapTool, RefusesBadInputsInOneLineNamingTheValueAndWritesNothing) {
    writeFile(path("text.exe"), "just text\n");
    writeFile(path("empty.exe"), "");
    writeFile(path("truncated.exe"), "MZ");
    ASSERT_TRUE(::CreateDirectoryA(path("a-directory.exe").c_str(), nullptr));
    std::string cursor = twoImageIcon();
    // The low byte of the header's type field, turning 1 into 2; the rest of the file remains a
    // well-formed icon file.
    cursor[2] = 2;
    writeFile(path("cursor.ico"), cursor);
    // A correct header whose count is 0, with no entries after it.
    writeFile(path("no-images.ico"), word(0) + word(1) + word(0));
    writeFile(path("two.ico"), twoImageIcon());
    ASSERT_TRUE(::CreateDirectoryA(path("out").c_str(), nullptr));
    const std::string output = path("out\\setup.exe");
    // A known text at the output path: it shows that a refused run neither replaces nor empties a
    // file that is already there, which an absent output could not show.
    writeFile(output, "an earlier launcher");
    ASSERT_TRUE(::CreateDirectoryA(path("in").c_str(), nullptr));
    const std::string installer = path("in\\setup.exe");
    // A copy, because one row names this path as installer and output at once; a failure there
    // must not overwrite the installer that other tests use.
    ASSERT_TRUE(::CopyFileA(DEMO_INSTALLER, installer.c_str(), FALSE));
    // Cut inside its code section.
    writeFile(path("in\\truncated-template.exe"), readFile(LAUNCHER_TEMPLATE).substr(0, 0x80000));
    // Copied for the same reason: a row gives it as template and output together.
    const std::string templateCopy = path("in\\template.exe");
    ASSERT_TRUE(::CopyFileA(LAUNCHER_TEMPLATE, templateCopy.c_str(), FALSE));

    const std::string out = output;
    const std::string demo = DEMO_INSTALLER;
    const std::string templ = LAUNCHER_TEMPLATE;
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> arguments{"--installer", demo, "--output", out, "--template", templ};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    // The messages stand without "error: ", which the loop adds. Paths and values are quoted as
    // they were passed, except that a control character is shown as an escape: the line break in
    // --company appears as \x0a, without which the message would take two lines.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::string message;
    } rows[] = {
        {"no installer given", {"--output", out}, "no installer given: use --installer path\\to\\setup.exe"},
        {"missing installer", {"--installer", path("missing.exe"), "--output", out, "--template", templ},
         "installer '" + path("missing.exe") + "' does not exist"},
        {"installer is a directory", {"--installer", path("a-directory.exe"), "--output", out},
         "installer '" + path("a-directory.exe") + "' is not a regular file"},
        {"empty installer", {"--installer", path("empty.exe"), "--output", out},
         "installer '" + path("empty.exe") + "' is empty"},
        {"installer is text", {"--installer", path("text.exe"), "--output", out},
         "installer '" + path("text.exe") + "' is not a Windows executable (no MZ header)"},
        {"installer cut short", {"--installer", path("truncated.exe"), "--output", out},
         "installer '" + path("truncated.exe") + "' is not a Windows executable (truncated header)"},
        {"no output", {"--installer", demo}, "no output given: use --output path\\to\\launcher.exe"},
        {"output is a directory", {"--installer", demo, "--output", path("out"), "--template", templ},
         "output '" + path("out") + "' is a directory; give the launcher's file name"},
        {"output is the installer", {"--installer", installer, "--output", installer, "--template", templ},
         "output '" + installer + "' is the installer itself; give another file name"},
        {"output is the icon", {"--installer", demo, "--output", path("two.ico"), "--icon", path("two.ico"), "--template", templ},
         "output '" + path("two.ico") + "' is the icon itself; give another file name"},
        {"an option twice", with({"--output", path("other.exe")}), "option --output is given twice"},
        {"missing icon", with({"--icon", path("missing.ico")}), "icon '" + path("missing.ico") + "' does not exist"},
        {"a cursor for an icon", with({"--icon", path("cursor.ico")}),
         "icon '" + path("cursor.ico") + "' is not an icon file (header reserved 0, type 2; an icon has 0 and 1)"},
        {"an icon without images", with({"--icon", path("no-images.ico")}),
         "icon '" + path("no-images.ico") + "' holds no images"},
        {"three numbers", with({"--product-version", "1.2.3"}),
         "--product-version '1.2.3' is not four dotted numbers, each 0 to 65535"},
        {"a number too large", with({"--product-version", "1.2.3.65536"}),
         "--product-version '1.2.3.65536' is not four dotted numbers, each 0 to 65535"},
        {"a line break in a text", with({"--company", "two\nlines"}),
         "--company 'two\\x0alines' holds a control character"},
        {"a text too long", with({"--description", std::string(257, 'x')}),
         "--description '" + std::string(257, 'x') + "' is longer than 256 bytes"},
        {"missing template", {"--installer", demo, "--output", out, "--template", path("missing.exe")},
         "template '" + path("missing.exe") + "' does not exist"},
        {"a template that is no launcher", {"--installer", demo, "--output", out, "--template", demo},
         "template '" + std::string(DEMO_INSTALLER) + "' is not a launcher (it has no manifest or version record)"},
        {"a template that is no program", {"--installer", demo, "--output", out, "--template", path("text.exe")},
         "template '" + path("text.exe") + "' is not a Windows executable (no MZ header)"},
        {"a template cut short",
         {"--installer", demo, "--output", out, "--template", path("in\\truncated-template.exe")},
         "template '" + path("in\\truncated-template.exe") + "' is truncated (section '.text' lies outside the file)"},
        {"output is the template", {"--installer", demo, "--output", templateCopy, "--template", templateCopy},
         "output '" + templateCopy + "' is the template itself; give another file name"},
        {"unknown option", with({"--icn", "x.ico"}), "unknown option '--icn' (see launcher-wrap.exe --help)"},
        {"stray argument", with({"stray"}), "unexpected argument 'stray' (see launcher-wrap.exe --help)"},
        {"option without value", with({"--copyright"}), "option --copyright needs a value"},
        {"an installer temp that is neither", with({"--installer-temp", "shared"}),
         "--installer-temp 'shared' is not private or user"},
        {"an installer temp in another case", with({"--installer-temp=Private"}),
         "--installer-temp 'Private' is not private or user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const ToolRun run = runTool(row.arguments);
        EXPECT_EQ(run.exitCode, 1u);
        // Comparing the complete list of lines, not searching in it, also fails on a second
        // message or a stray line before the error.
        EXPECT_EQ(run.lines(), std::vector<std::string>{"error: " + row.message});
        EXPECT_EQ(readFile(output), "an earlier launcher");
        // Checked after each row, so that a temporary file left beside the output is charged to
        // the row that caused it.
        EXPECT_EQ(listNames(path("out")), std::vector<std::string>{"setup.exe"});
        EXPECT_EQ(listNames(path("in")), (std::vector<std::string>{"setup.exe", "template.exe", "truncated-template.exe"}));
    }
    // The listings above compare names only; this and the next line show that the two copies given
    // as outputs still have their bytes.
    EXPECT_TRUE(readFile(installer) == readFile(DEMO_INSTALLER));
    EXPECT_TRUE(readFile(templateCopy) == readFile(LAUNCHER_TEMPLATE));
}

namespace {

// A Windows executable's first bytes, then nothing but a hole up to `size`:
// no disk space, and nothing is read but its headers before it is refused.
void writeSparseInstaller(const std::string& file, std::uint64_t size) {
    // Writes the file anew on each call, so that a test can use one path for several sizes in a
    // row. 4096 bytes are enough to carry the real headers of the demo installer.
    writeFile(file, readFile(DEMO_INSTALLER).substr(0, 4096));
    const HANDLE handle = ::CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A failed assertion leaves only this helper and not the test that called it; the test goes on
    // and fails at its next check.
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile ends the file at the current file pointer, so the pointer must be moved first;
    // && skips the second call if the move failed.
    EXPECT_TRUE(::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle));
    ::CloseHandle(handle);
}

} // namespace

TEST_F(WrapTool, RefusesAnInstallerTooLargeForTheImageNamingItsSizeAndTheLimit) {
    // The limit: what a 32-bit image size leaves beside the template's code
    // and the other resources, and never more than a resource's 32-bit size.
    const std::string huge = path("huge.exe");
    // Past a resource's 32-bit size, the installer gate refuses it, as it
    // does for make launcher and the CMake settings.
    writeSparseInstaller(huge, 0x100100000ull); // 4 GiB + 1 MiB
    // 0x100100000 is 4296015872, the size the message must quote in full: cut to 32 bits it would
    // read 1048576.
    const ToolRun resource = wrap(path("out.exe"), {}, huge);
    EXPECT_EQ(resource.exitCode, 1u);
    EXPECT_EQ(resource.lines(), std::vector<std::string>{"error: installer '" + huge + "' is too large to embed "
                                                         "(4296015872 bytes; a resource holds at most 4294967295)"});
    // The largest size the first check accepts, so the refusal now comes from the second limit,
    // the one that depends on the template.
    writeSparseInstaller(huge, 0xFFFFFFFFull);
    const ToolRun over = wrap(path("out.exe"), {}, huge);
    EXPECT_EQ(over.exitCode, 1u);
    const std::string prefix = "error: installer '" + huge + "' is too large to embed (4294967295 bytes; a launcher carries at most ";
    ASSERT_EQ(over.lines().size(), 1u) << over.output;
    // Asserted, because the next step cuts the output at the length of this prefix; with any other
    // text it would read a wrong number or throw.
    ASSERT_EQ(over.output.rfind(prefix, 0), 0u) << over.output;
    // stoull stops at the first character that is no digit, here the closing parenthesis. The
    // limit is taken from the tool's own message because it varies with the template's size; the
    // two bounds below keep it plausible.
    const std::uint64_t limit = std::stoull(over.output.substr(prefix.size()));
    // 0xFFFFF000 is the largest multiple of a page that fits in 32 bits. The limit must lie
    // between 1 MiB and 4 MiB below it, that is above 4290768896 and below 4293914624, so a
    // template that grows by some megabytes would need new bounds.
    EXPECT_LT(limit, 0xFFFFF000ull - 0x100000);
    EXPECT_GT(limit, 0xFFFFF000ull - 0x400000);

    // One byte more than the limit is refused the same way.
    writeSparseInstaller(huge, limit + 1);
    // Together with the run at the limit itself this pins the boundary to one byte: limit + 1 is
    // refused for its size, while limit gets past that check.
    const ToolRun justOver = wrap(path("out.exe"), {}, huge);
    EXPECT_EQ(justOver.exitCode, 1u);
    EXPECT_EQ(justOver.lines(), std::vector<std::string>{"error: installer '" + huge + "' is too large to embed (" +
                                                         std::to_string(limit + 1) + " bytes; a launcher carries at most " +
                                                         std::to_string(limit) + ")"});

    // The limit itself is taken: the tool goes on to the output, which here
    // lies under a file, so that it stops there before writing 4 GiB (the
    // big-installer test writes and runs such a launcher: make test-big).
    writeSparseInstaller(huge, limit);
    writeFile(path("a-file"), "");
    const ToolRun atLimit = wrap(path("a-file\\out.exe"), {}, huge);
    EXPECT_EQ(atLimit.exitCode, 1u);
    EXPECT_EQ(atLimit.lines(), std::vector<std::string>{"error: output directory '" + path("a-file") + "' is a file"});
    // Neither out.exe nor a temporary file appears after any of the four runs.
    EXPECT_EQ(listNames(root), (std::vector<std::string>{"a-file", "huge.exe"}));
}

namespace {

// Writes a compound file through Windows' own calls (compound_file.cpp).
void compoundFile(const std::vector<std::string>& arguments) {
    // The program's path is quoted as the first word of the command line and also passed as the
    // application, so its name is not searched for.
    std::string commandLine = std::string("\"") + COMPOUND_FILE + "\"";
    for (const std::string& argument : arguments) {
        // Arguments are only put in quotes, with no escaping. One that holds a quote or ends in a
        // backslash would be split wrongly, so callers must not pass such a text.
        commandLine += " \"" + argument + "\"";
    }
    ASSERT_EQ(testing_support::runChild(commandLine, {.application = COMPOUND_FILE}).exitCode, 0u) << commandLine;
}

// Copies a file without its last `cut` bytes. The source must be longer than the cut: that leaves
// at least one byte and keeps the subtraction from wrapping.
void writeCut(const std::string& from, std::size_t cut, const std::string& to) {
    const std::string bytes = readFile(from);
    ASSERT_GT(bytes.size(), cut);
    writeFile(to, bytes.substr(0, bytes.size() - cut));
}

} // namespace

// Without msitools: the compound file is read as far as it takes to know
// that it is whole and is a package. msitools write the allocation table
// last, Windows writes it first and every 128 sectors: both layouts are read,
// and a cut is found in either.
TEST_F(WrapTool, TakesAWholeWindowsInstallerPackageAndRefusesWhatOnlyLooksLikeOne) {
    const std::string signature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // Has the right 8 bytes but ends long before the 512 bytes of a header, whereas the next file
    // is 608 bytes long and therefore fails on the header's contents.
    writeFile(path("signature.msi"), signature + " and then just text");
    writeFile(path("bad-header.msi"), signature + std::string(600, 'x'));
    writeCut(TEST_APP_PACKAGE, readFile(TEST_APP_PACKAGE).size() / 2, path("half.msi"));
    // One 512-byte sector less: the header and nearly all of the contents are intact, so only a
    // check against the file's real length can find the cut.
    writeCut(TEST_APP_PACKAGE, 512, path("last-sector-missing.msi"));
    compoundFile({"copy", TEST_APP_PACKAGE, path("windows-layout.msi")});
    // Its allocation table is the first sector: the cut leaves it whole.
    writeCut(path("windows-layout.msi"), 512, path("table-intact.msi"));
    // The contents of a good package under another class, so the refusal can rest on the root
    // storage's class alone. The two plain files below cover the rest: one without a class, one
    // with a package's class but no tables.
    compoundFile({"copy", TEST_APP_PACKAGE, path("patch.msi"), "{000C1086-0000-0000-C000-000000000046}"});
    compoundFile({"plain", path("plain.msi")});
    compoundFile({"plain", path("no-database.msi"), "{000C1084-0000-0000-C000-000000000046}"});
    // A package whose signature is right in its first 4 bytes only: not a
    // package, and so checked as a program.
    std::string halfSignature = readFile(TEST_APP_PACKAGE);
    // Index 4 is the fifth byte, the first one after the four that remain right.
    halfSignature[4] = 'x';
    writeFile(path("half-signature.msi"), halfSignature);

    const std::string notPackage = "' is not a Windows Installer package (";
    const std::string truncated = "' is a truncated compound file (";
    const std::string packageClass = "; a package's is {000C1084-0000-0000-C000-000000000046})";
    // Only the beginning of each message is compared. The truncation rows end at the parenthesis,
    // because the detail that follows depends on where the cut met the file's layout.
    const struct {
        std::string file;
        std::string refusal; // the start of the message after the path; empty: accepted
    } rows[] = {
        {TEST_APP_PACKAGE, ""},
        {path("windows-layout.msi"), ""},
        {path("signature.msi"), notPackage + "it ends within the 512-byte header of a compound file)"},
        {path("bad-header.msi"), notPackage + "its compound-file header is not valid)"},
        {path("half.msi"), truncated},
        {path("last-sector-missing.msi"), truncated},
        {path("table-intact.msi"), truncated},
        {path("patch.msi"), notPackage + "its root storage is of class {000C1086-0000-0000-C000-000000000046}" +
                                packageClass},
        {path("plain.msi"), notPackage + "its root storage is of class {00000000-0000-0000-0000-000000000000}" +
                                packageClass},
        {path("no-database.msi"), notPackage + "it holds no database: there is no table _Tables)"},
        {path("half-signature.msi"), "' is not a Windows executable (no MZ header)"},
        // The launcher extracts the package alone: what it needs beside it
        // would be missing.
        {CABINET_OUTSIDE_PACKAGE, "' needs a cabinet beside it: its Media table names 'app.cab', which is not "
                                  "inside the package (embed the cabinets in the package)"},
        {UNCOMPRESSED_PACKAGE, "' needs files beside it: its file 'readme.txt' is in no cabinet inside the package "
                               "(compress the files into cabinets embedded in the package)"},
        {CABINET_MISSING_PACKAGE, "' is damaged: its Media table names the cabinet '#app.cab', which is not in the "
                                  "package"},
        {CABINET_EMBEDDED_PACKAGE, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string output = path("out\\setup.exe");
        const ToolRun run = wrap(output, {}, row.file);
        if (row.refusal.empty()) {
            ASSERT_EQ(run.exitCode, 0u) << run.output;
            // The embedded bytes must equal the package on disk, so an accepted package is carried
            // unchanged and not only recognized.
            EXPECT_TRUE(packaging::readAllResources(output).at(resourceKey(10, 100)) == readFile(row.file));
            // Accepted and refused rows alternate in the table and share one output path; the
            // check for no output in a later row needs it gone.
            ASSERT_TRUE(::DeleteFileA(output.c_str()));
            continue;
        }
        EXPECT_EQ(run.exitCode, 1u);
        const std::vector<std::string> lines = run.lines();
        ASSERT_EQ(lines.size(), 1u) << run.output;
        // The row's text starts with the closing quote of the path, so this also checks that the
        // path is shown complete.
        EXPECT_EQ(lines[0].rfind("error: installer '" + row.file + row.refusal, 0), 0u) << lines[0];
        EXPECT_FALSE(pathExists(output));
    }
}

// `private` is one resource more, in the launcher's one language, holding
// the one text the launcher takes; `user` is none at all, so such a launcher
// is byte for byte what it always was. The setting is the request's alone,
// whatever the template carries.
TEST_F(WrapTool, WritesTheInstallerTempSettingOnlyForPrivate) {
    // The launchers of this test are all called setup.exe and differ only in their directories.
    // The version record carries the output's file name, so another name would change the bytes
    // and break the comparison below.
    const std::string plain = path("plain\\setup.exe");
    ASSERT_EQ(wrap(plain).exitCode, 0u);
    // The default can be asked for by its name or by an empty value; both must give the same file
    // as leaving the option out.
    for (const std::vector<std::string>& user :
         {std::vector<std::string>{"--installer-temp", "user"}, std::vector<std::string>{"--installer-temp="}}) {
        const std::string output = path("user\\setup.exe");
        const ToolRun run = wrap(output, user);
        ASSERT_EQ(run.exitCode, 0u) << run.output;
        // The whole file is compared, not just its resources, so headers, stamp and checksum must
        // match as well.
        EXPECT_TRUE(readFile(output) == readFile(plain)) << ::testing::PrintToString(user);
    }

    const std::string privateLauncher = path("private\\setup.exe");
    ASSERT_EQ(wrap(privateLauncher, {"--installer-temp", "private"}).exitCode, 0u);
    auto expected = packaging::readAllResources(plain);
    // The plain launcher's resources with this one added are the full expectation: the map
    // comparison fails on a change to any other resource, not only on a wrong setting.
    expected[resourceKey(10, 200)] = "installer-temp=private";
    EXPECT_TRUE(packaging::readAllResources(privateLauncher) == expected);

    // A launcher with the setting as the template of another.
    const struct {
        const char* setting;
        bool resource;
    } rows[] = {{"user", false}, {"private", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting);
        const std::string output = path(std::string("from-private\\") + row.setting + "\\setup.exe");
        // The template here already holds resource 200. With `user` it must disappear and with
        // `private` there must still be just one, so the setting is neither inherited nor doubled.
        const ToolRun run = runTool({"--installer", DEMO_INSTALLER, "--output", output, "--template", privateLauncher,
                                     "--installer-temp", row.setting});
        ASSERT_EQ(run.exitCode, 0u) << run.output;
        const auto resources = packaging::readAllResources(output);
        EXPECT_EQ(resources.count(resourceKey(10, 200)), row.resource ? 1u : 0u);
        // `expected` includes the setting, so a launcher without it has one resource fewer and one
        // with it has the same number.
        EXPECT_EQ(resources.size(), expected.size() - (row.resource ? 0 : 1));
    }
}

// --inspect shows the setting in both forms, and refuses in one line what the
// launcher refuses to run: any bytes but the one text, any other language,
// a second one.
TEST_F(WrapTool, InspectShowsTheInstallerTempSettingAndRefusesOneTheLauncherRefuses) {
    const std::string privateLauncher = path("private\\setup.exe");
    ASSERT_EQ(wrap(privateLauncher, {"--installer-temp", "private"}).exitCode, 0u);
    const ToolRun text = runTool({"--inspect", privateLauncher});
    ASSERT_EQ(text.exitCode, 0u) << text.output;
    const std::vector<std::string> lines = text.lines();
    // Counts lines that are equal as a whole, so the label, its spacing and the value are all
    // fixed, and a repeated line would fail.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "installer temp:   private"), 1) << text.output;
    const ToolRun json = runTool({"--inspect", privateLauncher, "--json"});
    // The closing brace is part of the searched text: the setting has to be the last member of the
    // object.
    EXPECT_NE(json.output.find(",\"installer_temp\":\"private\"}"), std::string::npos) << json.output;

    const std::string setting = "installer-temp=private";
    // The setting has 22 characters. Adding 64 blanks gives 86 bytes, adding 64 - 22 + 1 = 43
    // gives 65, the smallest size past the bound. The first four rows start from a launcher
    // without a setting, so the added resource is the only one; the last starts from the private
    // launcher, where it becomes a second language beside 0x0409.
    const struct {
        const char* name;
        const char* from;
        WORD language;
        std::string bytes;
        std::string refusal;
    } rows[] = {
        {"another value", REFERENCE_LAUNCHER, 0x0409, "installer-temp=public",
         "it holds 'installer-temp=public', not 'installer-temp=private'"},
        {"past the bound", REFERENCE_LAUNCHER, 0x0409, setting + std::string(64, ' '),
         "it holds 86 bytes, more than a setting's 64"},
        {"one byte past the bound", REFERENCE_LAUNCHER, 0x0409, setting + std::string(64 - setting.size() + 1, ' '),
         "it holds 65 bytes, more than a setting's 64"},
        {"another language", REFERENCE_LAUNCHER, 0x0000, setting,
         "it is carried in language 0x0000, not in the installer's 0x0409"},
        {"a second language", privateLauncher.c_str(), 0x0407, setting, "it is carried in 2 languages"},
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string launcher = path("refused" + std::to_string(++number) + ".exe");
        // TRUE makes the copy fail if the name exists already, so each row is sure to begin with
        // an unaltered launcher of its own.
        ASSERT_TRUE(::CopyFileA(row.from, launcher.c_str(), TRUE));
        testing_support::addResource(launcher, 10, 200, row.language, row.bytes);
        const std::string message = "launcher '" + launcher +
                                    "' carries an installer-temp setting (resource 200) that the launcher refuses: " +
                                    row.refusal;
        // With --json the same text also comes as the error object, on stdout.
        for (const bool asJson : {false, true}) {
            const ToolRun run = asJson ? runTool({"--inspect", launcher, "--json"}) : runTool({"--inspect", launcher});
            EXPECT_EQ(run.exitCode, 1u);
            std::vector<std::string> expected{"error: " + message};
            // The plain error line comes first and the object second. The path's backslashes must
            // be doubled inside JSON, which is why the message goes through jsonString and is not
            // just put in quotes.
            if (asJson) {
                expected.push_back("{\"error\":" + wrap::jsonString(message) + "}");
            }
            EXPECT_EQ(run.lines(), expected);
        }
    }
}

TEST_F(WrapTool, ReplacesAnEarlierLauncherAtTheOutput) {
    const std::string output = path("setup.exe");
    writeFile(output, "an earlier launcher");
    ASSERT_EQ(wrap(output).exitCode, 0u);
    EXPECT_TRUE(packaging::readAllResources(output).at(resourceKey(10, 100)) == readFile(DEMO_INSTALLER));
    // The new launcher takes the old one's name, and no second file, such as a backup or a
    // temporary one, stays beside it.
    EXPECT_EQ(listNames(root), std::vector<std::string>{"setup.exe"});
}

// Asked for, the usage is an answer (0); given nothing, the tool was not
// told what to do (1).
TEST_F(WrapTool, ExplainsItsUsage) {
    for (const auto& [arguments, code] : {std::pair{std::vector<std::string>{"--help"}, 0u}, std::pair{std::vector<std::string>{}, 1u}}) {
        // front() must not be called on an empty list, which is what the second case passes.
        SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.front());
        const ToolRun run = runTool(arguments);
        EXPECT_EQ(run.exitCode, code);
        // The usage must be the first thing printed in both cases; without arguments no error line
        // comes before it.
        EXPECT_EQ(run.output.rfind("usage: launcher-wrap.exe --installer FILE --output FILE", 0), 0u) << run.output;
    }
}

namespace {

// What a run looked like, with the secure directory's number taken out so
// that two runs can be compared.
std::string withoutNumbers(std::string text) {
    // Turns "\pmk123.tmp" into "\pmkN.tmp" at each place it occurs. "\pmk" is four characters
    // long, so the digits start at at + 4. The search resumes one character further on, past the
    // match just handled, so the loop ends; a name without digits gets the N too.
    for (std::size_t at = text.find("\\pmk"); at != std::string::npos; at = text.find("\\pmk", at + 1)) {
        std::size_t end = at + 4;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        text.replace(at + 4, end - (at + 4), "N");
    }
    return text;
}

// Holds what two launchers' runs are compared by. The log is already normalized when it is stored,
// while the report still has the real directory names, because the tests check those first.
struct LauncherRun {
    std::uint32_t exitCode = 0;
    testing_support::ProbeReport report;
    std::vector<std::string> log; // "LEVEL: message", numbers taken out
};

class WrappedLauncher : public WrapTool {
protected:
    // Runs a launcher to its end and collects its exit code, the installer's own report and the
    // log records it caused. The order matters: the mark is set before the start, and the report
    // is read after the child has ended.
    LauncherRun start(const std::string& launcher, const std::string& arguments) {
        // Static, so that each run gets a report file of its own, and a report from an earlier
        // start cannot be taken for this one's.
        static int counter = 0;
        const std::string report = path("report-" + std::to_string(++counter) + ".txt");
        const testing_support::LogMark mark;
        LauncherRun run;
        // Started as a user starts it: our environment (with the probe's
        // report file), our directory, no handles passed on.
        run.exitCode = testing_support::runChild("\"" + launcher + "\" " + arguments,
                                                 {.application = launcher, .environment = {{"PROBE_REPORT", report}}})
                           .exitCode;
        run.report = testing_support::readProbeReport(report);
        for (const testing_support::LoggedRecord& record : mark.records()) {
            // Comes and goes with the machine's load, whichever the launcher.
            if (!testing_support::isRetriedStart(record.message)) {
                // The run's start names the launcher by its path: each its own.
                std::string message = record.message;
                // "Launcher [C:\a\setup.exe] ..." becomes "Launcher [<launcher>] ...": the
                // replacement ends before the first closing bracket and the rest of the message is
                // kept from there. The test for that bracket comes first because substr would
                // throw at npos.
                if (message.rfind("Launcher [", 0) == 0 && message.find(']') != std::string::npos) {
                    message = "Launcher [<launcher>" + message.substr(message.find(']'));
                }
                // msiexec's log kept under the run's date and time.
                static const std::regex kept("_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}(_[2-9])?\\.log\\]");
                message = std::regex_replace(message, kept, "_<date and time>.log]");
                // Durations and directory numbers differ in each run. Everything else, the level
                // included, stays in the record, so a difference in behaviour is still seen.
                run.log.push_back(record.level + ": " + withoutNumbers(testing_support::withoutDurations(message)));
            }
        }
        return run;
    }
};

} // namespace

TEST_F(WrappedLauncher, RunsTheInstallerFromAFreshSecureDirectoryAsABuiltOneDoes) {
    const std::string wrapped = path("wrapped\\setup.exe");
    ASSERT_EQ(wrap(wrapped).exitCode, 0u);
    // 0xC0000005 needs all 32 bits, so it shows that the installer's code is passed on without
    // being cut or changed by a sign.
    const struct {
        const char* exit;
        std::uint32_t code;
    } rows[] = {{"0", 0}, {"1", 1}, {"255", 255}, {"0xC0000005", 0xC0000005u}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exit);
        // An argument with a blank, which needs its quotes, and an empty one: both are easily lost
        // if the launcher took the command line apart and joined it again.
        const std::string arguments =
            std::string("/s \"INSTALLDIR=C:\\Program Files\\App\" \"\" /exit=") + row.exit;
        const LauncherRun built = start(REFERENCE_LAUNCHER, arguments);
        const LauncherRun ours = start(wrapped, arguments);
        for (const LauncherRun* run : {&built, &ours}) {
            SCOPED_TRACE(run == &built ? "built launcher" : "wrapped launcher");
            // The records are gathered only to be shown on a failure, where they tell how far the
            // launcher came.
            std::string log;
            for (const std::string& record : run->log) {
                log += "\n  " + record;
            }
            EXPECT_EQ(run->exitCode, row.code) << "log:" << log;
            ASSERT_TRUE(run->report.found) << "log:" << log;
            // <temp>\pmk<digits>.tmp\setup.exe, alone in its directory.
            const std::string prefix = processTempDirectory() + "\\pmk";
            const std::string& exe = run->report.exe;
            // The next steps count from the end of this prefix, so the test stops here if the
            // installer ran from anywhere else.
            ASSERT_EQ(exe.compare(0, prefix.size(), prefix), 0) << exe;
            // For "C:\T\pmk42.tmp\setup.exe" the prefix has 8 characters and `digits` is 10, the
            // position of the dot. Adding the 4 characters of ".tmp" gives the directory,
            // "C:\T\pmk42.tmp", used as the expected working directory and for the check that it
            // was deleted.
            const std::size_t digits = exe.find_first_not_of("0123456789", prefix.size());
            EXPECT_GT(digits, prefix.size()) << exe;
            EXPECT_EQ(exe.substr(digits), ".tmp\\setup.exe");
            EXPECT_EQ(run->report.cwd, exe.substr(0, digits + 4));
            EXPECT_EQ(run->report.args,
                      (std::vector<std::string>{"/s", "INSTALLDIR=C:\\Program Files\\App", "", std::string("/exit=") + row.exit}));
            EXPECT_EQ(run->report.entries, std::vector<std::string>{"setup.exe"});
            EXPECT_EQ(run->report.elevated, "1");
            EXPECT_FALSE(pathExists(exe.substr(0, digits + 4))) << "the secure directory is still there";
        }
        // The line as the installer received it, quotes and blanks included, which the parsed
        // arguments above do not show.
        EXPECT_EQ(withoutNumbers(ours.report.cmdline), withoutNumbers(built.report.cmdline));
        EXPECT_EQ(ours.log, built.log);
        // Two empty logs would be equal too, so the comparison before this only counts if
        // something was logged.
        EXPECT_FALSE(ours.log.empty());
    }
}

TEST_F(WrappedLauncher, CarriesAndRunsAWindowsInstallerPackageAsABuiltOneDoes) {
    const std::string wrapped = path("wrapped\\setup.exe");
    const ToolRun run = wrap(wrapped, {}, TEST_REFUSING_PACKAGE);
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    // Everything the two launchers carry is compared at once, so the runs below differ in nothing
    // that their resources could cause.
    EXPECT_TRUE(packaging::readAllResources(wrapped) == packaging::readAllResources(REFERENCE_PACKAGE_LAUNCHER));
    // msiexec's own code: the package's launch condition fails.
    const LauncherRun built = start(REFERENCE_PACKAGE_LAUNCHER, "/qn");
    // /qn keeps msiexec from showing any window, so the failing installation ends without someone
    // to close a dialog.
    const LauncherRun ours = start(wrapped, "/qn");
    // 1603 is Windows Installer's code for a failed installation; both launchers have to hand it
    // on as their own exit code.
    EXPECT_EQ(built.exitCode, 1603u);
    EXPECT_EQ(ours.exitCode, 1603u);
    EXPECT_EQ(ours.log, built.log);
    // The run's start, created, created, moved, written, started, ended,
    // msiexec's log kept, then the log, the package and the directory
    // deleted.
    ASSERT_EQ(ours.log.size(), 11u);
    // Record 3 is the move, after the start and the two creations. It shows that the package gets
    // the name setup.msi, not the setup.exe used for programs; the count asserted just before
    // makes the index valid.
    EXPECT_NE(ours.log[3].find(".tmp\\setup.msi'"), std::string::npos) << ours.log[3];
}
