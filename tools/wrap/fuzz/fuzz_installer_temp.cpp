// The installer-temp setting: exactly the one text is `private`, anything
// else a refusal of one bounded line, whatever the bytes.

#include "FuzzSupport.h"
#include "InstallerTempSetting.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run([&] {
        const wrap::InstallerTempReading reading = wrap::readInstallerTempSetting(data, size);
        const std::size_t length = std::strlen(wrap::kPrivateInstallerTempText);
        const bool isText = size == length && std::memcmp(data, wrap::kPrivateInstallerTempText, length) == 0;
        if (reading.setting.has_value() != isText || (isText && *reading.setting != wrap::InstallerTemp::Private)) {
            std::abort();
        }
        if (!isText) {
            fuzz::expectRefusal(wrap::WrapError("setting " + reading.refusal));
        }
    });
    return 0;
}
