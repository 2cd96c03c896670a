// The launcher's reader of its installer-temp setting: exactly the text
// launcher-wrap writes is `private`; any other bytes are refused, and the
// run then makes nothing (the end-to-end tests show that), naming the
// resource.

#include "InstallerTempSetting.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace launcher;

TEST(InstallerTempSetting, OnlyTheTextLauncherWrapWritesIsPrivate) {
    // `setting` is what the reader must return for `bytes`; nullopt stands for a refusal, which
    // this reader reports without throwing.
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<InstallerTemp> setting;
    };
    const std::string text = kPrivateInstallerTempText;
    // Most rows are built from the accepted text, so a reader that compared only a prefix or
    // ignored case would fail here. The last two pad it with spaces to exactly
    // kInstallerTempMaxBytes and to text.size() bytes beyond; the subtraction needs a text no
    // longer than the bound, or it wraps.
    const Row rows[] = {
        {"the text", text, InstallerTemp::Private},
        {"with its terminator", text + '\0', std::nullopt},
        {"another value", "installer-temp=user", std::nullopt},
        {"another case", "installer-temp=Private", std::nullopt},
        {"cut short", text.substr(0, text.size() - 1), std::nullopt},
        {"its last letter changed", text.substr(0, text.size() - 1) + "X", std::nullopt},
        {"with a line end", text + "\r\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"at the bound", text + std::string(kInstallerTempMaxBytes - text.size(), ' '), std::nullopt},
        {"past the bound", text + std::string(kInstallerTempMaxBytes, ' '), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The size is passed explicitly, so the row with a trailing NUL differs from the accepted
        // one by that one counted byte.
        EXPECT_EQ(readInstallerTempSetting(row.bytes.data(), row.bytes.size()), row.setting);
    }
}

TEST(InstallerTempSetting, ARefusedSettingNamesTheResourceAndItsSize) {
    // 15 bytes up to and including the equals sign plus 6 for the value give the 21 that the
    // expected message names.
    const std::string bytes = "installer-temp=shared";
    const std::string message = testing_support::thrownMessage([&] { installerTempOf(bytes.data(), bytes.size()); });
    EXPECT_TRUE(testing_support::isLocatedMessage(
        message, "InstallerTempSetting.cpp", "launcher::installerTempOf",
        "The launcher's installer-temp setting (resource 200, 21 bytes) is not one that launcher-wrap writes: the "
        "file was changed after it was made, so nothing runs"))
        << message;
    const std::string text = kPrivateInstallerTempText;
    // The throwing form returns the value for the accepted text, so the refusal above depends on
    // the bytes.
    EXPECT_EQ(installerTempOf(text.data(), text.size()), InstallerTemp::Private);
}
