// The version record: parsed, and what parses is rebuilt and parsed again
// to the same texts (the wrapping rebuilds the template's record).

#include "FuzzSupport.h"
#include "VersionRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run([&] {
        const wrap::VersionRecord record = wrap::parseVersionRecord(data, size, "input");
        std::string built;
        try {
            built = wrap::buildVersionRecord(record);
        } catch (const wrap::WrapError&) {
            return; // texts too long for a record of their own
        }
        const wrap::VersionRecord again = wrap::parseVersionRecord(built.data(), built.size(), "rebuilt");
        if (again.strings != record.strings || again.translations != record.translations) {
            std::abort();
        }
    });
    return 0;
}
