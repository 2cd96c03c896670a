/*
 * Reads a Windows version resource into a VersionRecord and writes one back as bytes. Parsing
 * first turns the data into a tree of blocks, from which parseVersionRecord() takes the fixed
 * numbers, the one string table and the translations; other blocks are not carried over. Building
 * goes from the inside out, since a block's header needs the length of the children already
 * written. Malformed or oversized records throw WrapError, while parseVersionNumbers() answers a
 * bad text with false.
 */
#include "VersionRecord.h"

#include "Text.h"
#include "WrapError.h"

#include <cstring>
#include <set>

namespace wrap {

namespace {

// One block of the record: a length, the length of its value, a type (1 for
// text), a zero-terminated key, the value and the child blocks, each part
// starting on a 4-byte boundary.
struct Block {
    std::u16string key;
    std::uint16_t type = 0;
    // Raw bytes as they lie in the record; a text becomes UTF-16 units only in textValue().
    std::string value;
    std::vector<Block> children;
};

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t offset) { return (offset + 3) & ~static_cast<std::size_t>(3); }

// Reads byte by byte, low byte first, so `data` need not be aligned.
std::uint16_t readWord(const unsigned char* data) { return static_cast<std::uint16_t>(data[0] | (data[1] << 8)); }

// A record nests four deep (the record, StringFileInfo, a table, a text);
// the bound leaves room and keeps a hostile nesting off the stack.
constexpr int kMaxDepth = 8;

// Parses the block at `data` and, by calling itself, its children. `available` is what is left of
// the enclosing block, so a child cannot reach past its parent. The number of bytes used is not
// returned; the caller reads it from the block's header.
Block parseBlock(const unsigned char* data, std::size_t available, const std::string& origin, int depth = 1) {
    const auto malformed = [&origin](SourceLocation where = SourceLocation::current()) {
        return WrapError("the version record of " + origin + " is malformed", where);
    };
    if (depth > kMaxDepth) {
        throw WrapError("the version record of " + origin + " is malformed (its blocks nest more than " +
                        std::to_string(kMaxDepth) + " deep)");
    }
    if (available < 6) {
        throw malformed();
    }
    const std::size_t length = readWord(data);
    const std::size_t valueLength = readWord(data + 2);
    // The length counts the block's own 6-byte header, its value and its children.
    if (length < 6 || length > available) {
        throw malformed();
    }
    Block block;
    block.type = readWord(data + 4);
    std::size_t offset = 6;
    for (;;) {
        // A key must reach its terminator inside the block; running out of units first is
        // malformed.
        if (offset + 2 > length) {
            throw malformed();
        }
        const std::uint16_t c = readWord(data + offset);
        offset += 2;
        if (c == 0) {
            break;
        }
        block.key.push_back(static_cast<char16_t>(c));
    }
    // Offsets count from the block's start. That matches the record's alignment because children
    // themselves start at aligned offsets.
    offset = align4(offset);
    // A text value counts 16-bit units, a binary one bytes; compilers differ
    // in whether a text's count includes its terminator, so the text is read
    // up to the terminator instead.
    std::size_t valueBytes = block.type == 1 ? valueLength * 2 : valueLength;
    // A value said to be longer than the block is cut at the block's end, not refused. A text of 4
    // units whose header gives its 8 bytes instead would claim 16, and still reads correctly.
    if (offset + valueBytes > length) {
        valueBytes = offset < length ? length - offset : 0;
    }
    block.value.assign(reinterpret_cast<const char*>(data + offset), valueBytes);
    offset = align4(offset + valueBytes);
    while (offset < length) {
        Block child = parseBlock(data + offset, length - offset, origin, depth + 1);
        // Read only after parseBlock() has accepted the child: its length is then at least 6, so
        // the offset moves on by at least 8 and the loop ends.
        const std::size_t childLength = readWord(data + offset);
        block.children.push_back(std::move(child));
        offset = align4(offset + childLength);
    }
    return block;
}

// Stops at the first zero unit or at the end of the value, and ignores an odd last byte.
std::u16string textValue(const std::string& value) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        const auto c = static_cast<char16_t>(static_cast<unsigned char>(value[i]) |
                                             (static_cast<unsigned char>(value[i + 1]) << 8));
        if (c == 0) {
            break;
        }
        text.push_back(c);
    }
    return text;
}

// Writes the low 16 bits, low byte first; what lies above them is dropped.
void appendWord(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void padTo4(std::string& out) {
    while (out.size() % 4 != 0) {
        out.push_back('\0');
    }
}

// `valueLength` is the count written into the header: 16-bit units for a
// text, bytes otherwise.
std::string writeBlock(const std::u16string& key, std::uint16_t type, const std::string& value, std::size_t valueLength,
                       const std::vector<std::string>& children) {
    // Padding is measured from the start of this string, so the result must be placed on a 4-byte
    // boundary, as the loop over the children does. Padding after the last child is not part of
    // the block.
    std::string out;
    appendWord(out, 0); // the length, known at the end
    appendWord(out, valueLength);
    appendWord(out, type);
    for (const char16_t c : key) {
        appendWord(out, c);
    }
    appendWord(out, 0);
    padTo4(out);
    out += value;
    for (const std::string& child : children) {
        padTo4(out);
        out += child;
    }
    // This also guards the value's count, which appendWord() would cut: a value too long for 16
    // bits makes the whole block too long.
    if (out.size() > 0xFFFF) {
        throw WrapError("the version texts are too long for a version record");
    }
    // Fills in the length left open above. A "Translation" block with one word has 6 bytes of
    // header and 24 of key, 2 of padding and 4 of value: 36, written as 24 00 in hexadecimal.
    out[0] = static_cast<char>(out.size() & 0xFF);
    out[1] = static_cast<char>((out.size() >> 8) & 0xFF);
    return out;
}

std::string textBytes(const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) {
        appendWord(out, c);
    }
    appendWord(out, 0);
    return out;
}

// The first child with exactly this key, or null. The pointer leads into `block` and is good only
// as long as that lives.
const Block* findChild(const Block& block, const std::u16string& key) {
    for (const Block& child : block.children) {
        if (child.key == key) {
            return &child;
        }
    }
    return nullptr;
}

} // namespace

// A known key keeps its place in the order and a new one goes to the end. Keys are compared
// exactly here, whereas parseVersionRecord() ignores case when it looks for duplicates.
void VersionRecord::setString(const std::u16string& key, const std::u16string& value) {
    for (auto& entry : strings) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    strings.emplace_back(key, value);
}

// Do not hold the pointer across a setString(), which may change or move the entry.
const std::u16string* VersionRecord::findString(const std::u16string& key) const {
    for (const auto& entry : strings) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

void VersionRecord::setVersionNumbers(const std::array<std::uint16_t, 4>& numbers) {
    fixed.fileVersionMS = (static_cast<std::uint32_t>(numbers[0]) << 16) | numbers[1];
    fixed.fileVersionLS = (static_cast<std::uint32_t>(numbers[2]) << 16) | numbers[3];
    fixed.productVersionMS = fixed.fileVersionMS;
    fixed.productVersionLS = fixed.fileVersionLS;
}

VersionRecord parseVersionRecord(const void* data, std::size_t size, const std::string& origin) {
    const Block root = parseBlock(static_cast<const unsigned char*>(data), size, origin);
    // The size must match exactly, because the copy below takes sizeof(record.fixed) bytes from
    // the value.
    if (root.key != u"VS_VERSION_INFO" || root.value.size() != sizeof(FixedFileInfo)) {
        throw WrapError("the version record of " + origin + " is malformed");
    }
    VersionRecord record;
    std::memcpy(&record.fixed, root.value.data(), sizeof(record.fixed));
    if (record.fixed.signature != 0xFEEF04BD) {
        throw WrapError("the version record of " + origin + " is malformed");
    }
    const Block* stringInfo = findChild(root, u"StringFileInfo");
    // The record has room for one table key and one list of strings, so a second table could not
    // be kept.
    if (stringInfo == nullptr || stringInfo->children.size() != 1) {
        throw WrapError("the version record of " + origin + " does not hold exactly one string table");
    }
    const Block& table = stringInfo->children.front();
    record.tableKey = table.key;
    // Each key once, compared as the version functions compare keys
    // (without case): of two, a JSON reader keeps the last, the version
    // functions and --inspect's text the first.
    std::set<std::u16string> keys;
    for (const Block& entry : table.children) {
        // The folded copy serves only the comparison, and the entry keeps its own spelling. Only
        // a-z are folded: "CompanyName" and "COMPANYNAME" clash.
        std::u16string folded = entry.key;
        for (char16_t& c : folded) {
            c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
        }
        if (!keys.insert(folded).second) {
            throw WrapError("the version record of " + origin + " holds the key " + printable(utf8(entry.key)) +
                            " twice");
        }
        record.strings.emplace_back(entry.key, textValue(entry.value));
    }
    // Both blocks are optional; without them the list of translations stays empty.
    if (const Block* varInfo = findChild(root, u"VarFileInfo")) {
        if (const Block* translation = findChild(*varInfo, u"Translation")) {
            // Takes whole 4-byte words and ignores a shorter rest.
            for (std::size_t i = 0; i + 4 <= translation->value.size(); i += 4) {
                std::uint32_t word = 0;
                std::memcpy(&word, translation->value.data() + i, 4);
                record.translations.push_back(word);
            }
        }
    }
    return record;
}

std::string buildVersionRecord(const VersionRecord& record) {
    std::vector<std::string> entries;
    for (const auto& [key, value] : record.strings) {
        // As the resource compiler counts: the text's units and its terminator.
        entries.push_back(writeBlock(key, 1, textBytes(value), value.size() + 1, {}));
    }
    // Blocks that only hold others have no value, so their count is 0.
    const std::string table = writeBlock(record.tableKey, 1, {}, 0, entries);
    const std::string stringInfo = writeBlock(u"StringFileInfo", 1, {}, 0, {table});
    std::vector<std::string> children{stringInfo};
    // With no translations the VarFileInfo block is left out altogether.
    if (!record.translations.empty()) {
        std::string words;
        for (const std::uint32_t word : record.translations) {
            words.append(reinterpret_cast<const char*>(&word), 4);
        }
        const std::string translation = writeBlock(u"Translation", 0, words, words.size(), {});
        children.push_back(writeBlock(u"VarFileInfo", 1, {}, 0, {translation}));
    }
    // Written byte for byte, as parsing copies it in, so the layout of FixedFileInfo is part of
    // the format.
    const std::string fixed(reinterpret_cast<const char*>(&record.fixed), sizeof(record.fixed));
    return writeBlock(u"VS_VERSION_INFO", 0, fixed, fixed.size(), children);
}

// Takes exactly four decimal numbers of at most 65535 with dots between them. On false, `numbers`
// may already hold the parts read before the error.
bool parseVersionNumbers(const std::string& text, std::array<std::uint16_t, 4>& numbers) {
    std::size_t part = 0;
    std::size_t digits = 0;
    std::uint32_t value = 0;
    // Runs one step past the last character, so that the end closes the fourth number as a dot
    // closes the others.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // Refuses an empty part, as in "1..2.3", and a fifth one before it could be written
            // past the array.
            if (digits == 0 || part == 4) {
                return false;
            }
            numbers[part++] = static_cast<std::uint16_t>(value);
            digits = 0;
            value = 0;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        ++digits;
        // Tested after each digit, so the value stays far below what 32 bits hold however long the
        // text is. Leading zeros are allowed.
        if (value > 0xFFFF) {
            return false;
        }
    }
    return part == 4;
}

} // namespace wrap
