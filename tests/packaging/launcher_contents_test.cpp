// What --inspect and --extract of launcher-wrap.exe say about launchers made
// here around what launcher-wrap itself would never wrap: an installer the
// launcher would not take for what the inspector names, a resource in a
// second language (the launcher's FindResourceW would pick by the user's
// language, so the tool could show one installer while another runs), a
// version text holding a lone surrogate. Each launcher is written by the
// tool's own image writer, past its installer gate.

#include "LauncherImage.h"
#include "OutputFile.h"
#include "PeImage.h"
#include "ResourceTree.h"
#include "Text.h"
#include "VersionRecord.h"

#include "TestSupport.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using testing_support::listNames;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

using packaging::ToolRun;

ToolRun runTool(const std::vector<std::string>& arguments) { return packaging::runTool(WRAP_TOOL, arguments); }

std::wstring widePath(const std::string& path) { return std::wstring(path.begin(), path.end()); }

class CraftedLauncher : public testing_support::TempDirTest {
protected:
    // A launcher from the prebuilt one that carries `payload`, with `extra`
    // resources besides the template's and its version record changed by
    // `edit`.
    std::string craft(const std::string& name, const std::string& payload, std::vector<wrap::Resource> extra = {},
                      const std::function<void(wrap::VersionRecord&)>& edit = {}) {
        const std::string payloadPath = path(name + ".payload");
        writeFile(payloadPath, payload);
        wrap::InputFile templateFile(widePath(LAUNCHER_TEMPLATE), "template");
        const wrap::PeHeaders headers = wrap::readHeaders(templateFile);
        std::vector<wrap::Resource> resources =
            wrap::readResources(templateFile, headers, [](std::uint16_t, std::uint16_t) { return true; });
        for (wrap::Resource& resource : resources) {
            if (edit && resource.type.is(wrap::kVersionType)) {
                wrap::VersionRecord record =
                    wrap::parseVersionRecord(resource.bytes.data(), resource.bytes.size(), "the template");
                edit(record);
                resource.bytes = wrap::buildVersionRecord(record);
            }
        }
        resources.insert(resources.end(), extra.begin(), extra.end());
        wrap::InputFile payloadFile(widePath(payloadPath), "installer");
        const wrap::LauncherImage image(headers, "template", resources, payloadFile.size());
        const std::string launcher = path(name + ".exe");
        std::optional<wrap::OutputFile> out = wrap::OutputFile::createNew(widePath(launcher));
        EXPECT_TRUE(out);
        image.write(templateFile, payloadFile, *out);
        out->close();
        return launcher;
    }

    std::string field(const ToolRun& run, const std::string& name) {
        const std::size_t at = run.output.find("\n" + name + ":");
        if (at == std::string::npos) {
            return "(no " + name + ")";
        }
        const std::size_t start = run.output.find_first_not_of(' ', at + name.size() + 2);
        return run.output.substr(start, run.output.find('\n', start) - start);
    }
};

wrap::Resource resource(std::uint16_t type, std::uint16_t name, std::uint16_t language, std::string bytes) {
    return {wrap::ResourceId::of(type), wrap::ResourceId::of(name), language, 0, std::move(bytes)};
}

} // namespace

// As the launcher tells them apart when it runs: a package by all 8 bytes
// of the compound-file signature, a program's width by its optional
// header's magic, neither guessed.
TEST_F(CraftedLauncher, NamesTheInstallersKindAsTheLauncherTellsIt) {
    const std::string program = readFile(DEMO_INSTALLER);
    std::uint32_t pe = 0;
    std::memcpy(&pe, program.data() + 0x3C, 4);
    std::string romImage = program;
    romImage[pe + 24] = 0x07; // magic 0x107, neither PE32 nor PE32+
    romImage[pe + 25] = 0x01;
    std::string halfSignature = readFile(TEST_APP_PACKAGE);
    halfSignature[5] = 'x';
    const struct {
        const char* what;
        std::string payload;
        const char* kind;
    } rows[] = {
        {"a package", readFile(TEST_APP_PACKAGE), "Windows Installer package"},
        {"the first 4 bytes of the signature only", halfSignature, "unknown (neither an executable nor a package)"},
        {"a 64-bit program", program, "executable, 64-bit (x86-64)"},
        {"an optional header of no known kind", romImage, "executable, of unknown width (x86-64)"},
        {"text", "just text", "unknown (neither an executable nor a package)"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const ToolRun run = runTool({"--inspect", craft("kind" + std::to_string(++n), row.payload)});
        ASSERT_EQ(run.exitCode, 0u) << run.output;
        EXPECT_EQ(field(run, "installer"), row.kind);
    }
}

// The launcher asks for each of its resources in English (0x409) only. A
// second language of the installer (or of the version record or icon that
// the inspector shows) is refused in one line, by --inspect and --extract.
TEST_F(CraftedLauncher, RefusesAResourceInALanguageBesidesTheLaunchersOwn) {
    const std::string other = readFile(DEMO_INSTALLER);
    const struct {
        const char* what;
        wrap::Resource extra;
        const char* refusal;
    } rows[] = {
        {"the installer in German too", resource(wrap::kDataType, wrap::kPayloadId, 0x407, other),
         "is not a launcher of this project (its installer resource is in the languages 1031, 1033; a launcher's is in "
         "one, 1033)"},
        {"the installer in the neutral language too", resource(wrap::kDataType, wrap::kPayloadId, 0, other),
         "is not a launcher of this project (its installer resource is in the languages 0, 1033; a launcher's is in "
         "one, 1033)"},
        {"the version record in German too", resource(wrap::kVersionType, wrap::kVersionId, 0x407, "x"),
         "is not a launcher of this project (its version record is in the languages 1031, 1033; a launcher's is in "
         "one, 1033)"},
        {"the icon group in German too", resource(wrap::kIconGroupType, wrap::kIconGroupId, 0x407, "x"),
         "is not a launcher of this project (its icon group is in the languages 1031, 1033; a launcher's is in one, "
         "1033)"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string launcher = craft("language" + std::to_string(++n), readFile(DEMO_INSTALLER), {row.extra});
        const std::string expected = "error: launcher '" + launcher + "' " + row.refusal + "\n";
        const ToolRun inspect = runTool({"--inspect", launcher});
        EXPECT_EQ(inspect.exitCode, 1u);
        EXPECT_EQ(inspect.output, expected);
        const ToolRun extract = runTool({"--extract", launcher, "--output", path("out\\setup.exe")});
        EXPECT_EQ(extract.exitCode, 1u);
        EXPECT_EQ(extract.output, expected);
        EXPECT_FALSE(testing_support::pathExists(path("out")));
    }
}

// A Windows text may hold a lone surrogate; strict JSON readers refuse
// anything that is not UTF-8, so it is written as its escape, and every
// control character (all below 0x20, the last of them too) as its own.
TEST_F(CraftedLauncher, WritesJsonAsUtf8WhateverTheVersionTextsHold) {
    const std::string launcher = craft("surrogate", readFile(DEMO_INSTALLER), {}, [](wrap::VersionRecord& record) {
        record.setString(u"CompanyName", std::u16string(u"A") + char16_t(0xD800) + u"B" + char16_t(0xDFFF) +
                                             u"\x01\x1f \x7f\"\\");
    });
    const ToolRun run = runTool({"--inspect", launcher, "--json"});
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(wrap::isValidText(run.output));
    EXPECT_NE(run.output.find("\"CompanyName\":\"A\\ud800B\\udfff\\u0001\\u001f \\u007f\\\"\\\\\""),
              std::string::npos)
        << run.output;
    // One line of JSON: no control character but the newline that ends it.
    const std::string object = run.output.substr(0, run.output.find_last_not_of("\r\n") + 1);
    for (const char c : object) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << static_cast<int>(c);
    }
}

// Version texts are the file's, and so are their keys: shown escaped, so
// that none can start a line of its own (a second sha256: line), move the
// cursor, ring or retitle the terminal, or reorder what follows, and the
// text stays valid UTF-8 whatever the record holds.
TEST_F(CraftedLauncher, ShowsVersionTextsEscapedSoThatATerminalObeysNone) {
    const std::u16string hostile = std::u16string(u"a\nsha256:          0000\r\x1b]0;title\x07") + char16_t(0x85) +
                                   char16_t(0x9B) + u"2J" + char16_t(0x202E) + u"exe.txt" + char16_t(0x2066) +
                                   char16_t(0xD800) + u"z" + char16_t(0x7F);
    const std::string launcher = craft("hostile", readFile(DEMO_INSTALLER), {}, [&](wrap::VersionRecord& record) {
        record.setString(u"CompanyName", hostile);
        record.setString(u"Key\nsha256", u"forged");
    });
    const ToolRun run = runTool({"--inspect", launcher});
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(wrap::isValidText(run.output));
    std::size_t lines = 0;
    std::size_t sha256Lines = 0;
    for (std::size_t at = 0; at < run.output.size();) {
        const std::size_t end = run.output.find('\n', at);
        const std::string line = run.output.substr(at, end - at);
        lines += 1;
        sha256Lines += line.rfind("sha256:", 0) == 0 ? 1 : 0;
        for (const char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
        }
        at = end == std::string::npos ? run.output.size() : end + 1;
    }
    EXPECT_EQ(sha256Lines, 1u) << run.output;
    for (const char* obeyed : {"\xC2\x85", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6"}) {
        EXPECT_EQ(run.output.find(obeyed), std::string::npos) << run.output;
    }
    EXPECT_NE(run.output.find("CompanyName:      a\\x0asha256:          0000\\x0d\\x1b]0;title\\x07\\u0085\\u009b2J"
                              "\\u202eexe.txt\\u2066\\xed\\xa0\\x80z\\x7f\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\nKey\\x0asha256:"), std::string::npos) << run.output;
}

// --extract never writes over the launcher it reads, under any spelling.
TEST_F(CraftedLauncher, ExtractsNeverOntoTheLauncherItself) {
    const std::string launcher = craft("setup", readFile(DEMO_INSTALLER));
    const std::string before = readFile(launcher);
    std::string lower = launcher;
    for (char& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (const std::string& output : {launcher, lower}) {
        SCOPED_TRACE(output);
        const ToolRun run = runTool({"--extract", launcher, "--output", output});
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.output, "error: output '" + output + "' is the launcher itself; give another file name\n");
        EXPECT_TRUE(readFile(launcher) == before);
    }
    EXPECT_EQ(listNames(root), (std::vector<std::string>{"setup.exe", "setup.payload"}));
}
