// The installer's digest, checked as the launcher writes the installer out:
// real launchers, signed and unsigned, with one byte of their installer
// changed after wrapping (in its code, in its trailing data) never start it;
// the intact ones run, and one without a recorded digest runs with a warning.

#include "LauncherTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using testing_support::readFile;
using testing_support::readProbeReport;
using testing_support::runChild;
using testing_support::writeFile;

namespace {

class LauncherDigestTest : public LauncherTest {
protected:
    // `bytes` as setup.exe in a directory of the test's own.
    std::string launcherOf(const std::string& bytes) {
        const std::string directory = path("copy" + std::to_string(++copies));
        EXPECT_TRUE(testing_support::makeDirectory(directory));
        const std::string copy = directory + "\\setup.exe";
        writeFile(copy, bytes);
        return copy;
    }

    int copies = 0;
};

// Where the probe starts inside a launcher's file: its headers are found
// nowhere else there.
std::size_t installerOffset(const std::string& launcher, const std::string& probe) {
    const std::string head = probe.substr(0, 4096);
    const std::size_t at = launcher.find(head);
    EXPECT_NE(at, std::string::npos) << "the probe is not inside the launcher";
    EXPECT_EQ(launcher.find(head, at + 1), std::string::npos) << "the probe's headers are in the launcher twice";
    return at;
}

// An offset within the probe's first section, its code.
std::size_t codeOffset(const std::string& probe) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(probe.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(probe.data() + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* first = IMAGE_FIRST_SECTION(nt);
    EXPECT_NE(first->Characteristics & IMAGE_SCN_CNT_CODE, 0u) << "the probe's first section holds no code";
    return first->PointerToRawData + first->SizeOfRawData / 2;
}

enum class Change { None, Code, TrailingData };

// The digest's resource (raw data 201) in the image's resource directory:
// dropped from its table (the last of the raw-data names), as if the
// launcher had been made before digests were recorded, or made a byte
// shorter.
enum class DigestEdit { Drop, Shorten };
void editDigest(std::string& image, DigestEdit edit) {
    auto* base = reinterpret_cast<unsigned char*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    while (!(rva >= section->VirtualAddress && rva < section->VirtualAddress + section->SizeOfRawData)) {
        ++section;
    }
    unsigned char* directory = base + section->PointerToRawData + (rva - section->VirtualAddress);
    const auto entries = [&](std::size_t offset) {
        const auto* table = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(directory + offset);
        return std::make_pair(reinterpret_cast<IMAGE_RESOURCE_DIRECTORY_ENTRY*>(directory + offset + sizeof(*table)),
                              table->NumberOfNamedEntries + table->NumberOfIdEntries);
    };
    const auto [types, typeCount] = entries(0);
    for (int t = 0; t < typeCount; ++t) {
        if (types[t].Name != 10) {
            continue;
        }
        const auto [names, nameCount] = entries(types[t].OffsetToDirectory);
        for (int n = 0; n < nameCount; ++n) {
            if (names[n].Name != 201) {
                continue;
            }
            if (edit == DigestEdit::Drop) {
                ASSERT_EQ(n, nameCount - 1) << "201 is not the last raw-data name";
                auto* table = reinterpret_cast<IMAGE_RESOURCE_DIRECTORY*>(directory + types[t].OffsetToDirectory);
                table->NumberOfIdEntries -= 1;
                return;
            }
            const auto [languages, languageCount] = entries(names[n].OffsetToDirectory);
            ASSERT_EQ(languageCount, 1);
            auto* data = reinterpret_cast<IMAGE_RESOURCE_DATA_ENTRY*>(directory + languages[0].OffsetToData);
            data->Size -= 1;
            return;
        }
    }
    ADD_FAILURE() << "the launcher has no resource 201";
}

} // namespace

TEST_F(LauncherDigestTest, AChangedInstallerNeverStartsAndTheIntactOneRuns) {
    const std::string probe = readFile(MAIN_PAYLOAD);
    ASSERT_GT(probe.size(), 4096u);
    struct Row {
        const char* name;
        const char* launcher;
        Change change;
    };
    // The padded launchers' installer ends in 32 MiB the probe does not
    // read: a change there is one that only the digest can see.
    const Row rows[] = {
        {"unsigned, intact", E2E_PROBE_LAUNCHER, Change::None},
        {"signed, intact", SIGNED_PROBE_LAUNCHER, Change::None},
        {"unsigned, a byte of its code", E2E_PROBE_LAUNCHER, Change::Code},
        {"signed, a byte of its code", SIGNED_PROBE_LAUNCHER, Change::Code},
        {"unsigned, a byte of its trailing data", E2E_PADDED_LAUNCHER, Change::TrailingData},
        {"signed, a byte of its trailing data", SIGNED_PADDED_LAUNCHER, Change::TrailingData},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        newRun();
        std::string bytes = readFile(row.launcher);
        const std::size_t start = installerOffset(bytes, probe);
        std::size_t changed = 0;
        if (row.change == Change::Code) {
            changed = start + codeOffset(probe);
        } else if (row.change == Change::TrailingData) {
            // The last bytes of the padding: the resource ends there, the
            // certificate table (of a signed copy) after it.
            changed = start + probe.size() + 32 * 1024 * 1024 - 4096;
            ASSERT_EQ(bytes[changed], '\0');
        }
        if (row.change != Change::None) {
            bytes[changed] = static_cast<char>(bytes[changed] ^ 0x01);
        }
        const std::string launcher = launcherOf(bytes);

        const testing_support::ChildResult result = runChild(commandLine(launcher, "/s"), {.environment = environment()});
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        const std::vector<std::string> errors = logMessages("ERROR");
        if (row.change == Change::None) {
            EXPECT_EQ(result.exitCode, 0u) << runLog();
            EXPECT_TRUE(readProbeReport(report).found) << runLog();
            EXPECT_TRUE(errors.empty()) << runLog();
            EXPECT_TRUE(logMessages("WARNING").empty()) << runLog();
            continue;
        }
        EXPECT_EQ(result.exitCode, 0xFFFFFFFFu) << runLog();
        EXPECT_FALSE(readProbeReport(report).found) << "the changed installer ran";
        ASSERT_EQ(errors.size(), 1u) << runLog();
        const std::string& error = errors.front();
        EXPECT_TRUE(contains(error, "The launcher file is damaged or was changed after it was made")) << error;
        EXPECT_TRUE(contains(error, "Get a new copy of the launcher")) << error;
        EXPECT_TRUE(contains(error, "the installer was not started")) << error;
        // Both digests: the one recorded and the one of what was written.
        const std::size_t first = error.find("xxh3-128:");
        ASSERT_NE(first, std::string::npos) << error;
        const std::size_t second = error.find("xxh3-128:", first + 1);
        ASSERT_NE(second, std::string::npos) << error;
        EXPECT_NE(error.substr(first, 41), error.substr(second, 41)) << error;
        // The installer was written, then removed with the directory, and
        // nothing was started.
        const std::vector<std::string> messages = logMessages();
        EXPECT_TRUE(std::none_of(messages.begin(), messages.end(),
                                 [](const std::string& m) { return contains(m, "Starting ["); }))
            << runLog();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [](const std::string& m) { return contains(m, "Deleted [") && contains(m, "setup.exe] file"); }))
            << runLog();
    }
}

// A launcher made before digests were recorded: its installer runs, as it
// always did, with a warning that it ran unchecked.
TEST_F(LauncherDigestTest, ALauncherWithoutADigestRunsWithAWarning) {
    std::string bytes = readFile(E2E_PROBE_LAUNCHER);
    editDigest(bytes, DigestEdit::Drop);
    const std::string launcher = launcherOf(bytes);
    const HMODULE image = ::LoadLibraryExA(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(::FindResourceA(image, MAKEINTRESOURCEA(201), MAKEINTRESOURCEA(10)), nullptr);
    ::FreeLibrary(image);

    EXPECT_EQ(runChild(commandLine(launcher, "/s"), {.environment = environment()}).exitCode, 0u) << runLog();
    EXPECT_TRUE(readProbeReport(report).found) << runLog();
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    const std::vector<std::string> warnings = logMessages("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << runLog();
    EXPECT_TRUE(contains(warnings.front(), "carries no digest of its installer")) << warnings.front();
    EXPECT_TRUE(logMessages("ERROR").empty()) << runLog();
}

// A digest the launcher cannot read is refused before anything is made.
TEST_F(LauncherDigestTest, ADigestOfAnotherSizeRunsNothing) {
    std::string bytes = readFile(E2E_PROBE_LAUNCHER);
    editDigest(bytes, DigestEdit::Shorten);
    const std::string launcher = launcherOf(bytes);
    EXPECT_EQ(runChild(commandLine(launcher, "/s"), {.environment = environment()}).exitCode, 0xFFFFFFFFu) << runLog();
    EXPECT_FALSE(readProbeReport(report).found) << runLog();
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    const std::vector<std::string> errors = logMessages("ERROR");
    ASSERT_EQ(errors.size(), 1u) << runLog();
    EXPECT_TRUE(contains(errors.front(), "15 bytes, not 16")) << runLog();
    const std::vector<std::string> messages = logMessages();
    EXPECT_TRUE(std::none_of(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.rfind("Created [", 0) == 0; }))
        << runLog();
}
