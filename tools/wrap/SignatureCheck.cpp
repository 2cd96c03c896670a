/*
 * Reads the signature that a PE image carries and compares the digest inside it with one summed
 * from the file. checkSignature() takes the first entry of the certificate table and hands its DER
 * to readSignedData(), which climbs down the structure with element() and children().
 * authenticodeSha256() then sums the image around the ranges a signature leaves out, and
 * verifySignedAttributes() judges the signature itself. DER that does not parse comes back as an
 * empty optional, which checkSignature() turns into a problem text with `checked` left false.
 */
#include "SignatureCheck.h"

#include "Sha256.h"
#include "WrapError.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace wrap {

namespace {

constexpr std::uint16_t kCertificateRevision = 0x0200;
constexpr std::uint16_t kPkcsSignedData = 0x0002;
// The image is read and summed in pieces of 1 MiB, so the buffer stays that size however large the
// file is.
constexpr std::size_t kPiece = 1024 * 1024;

// Object identifiers, as DER stores their value.
const std::string kOidSha256("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
const std::string kOidIndirectData("\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04", 10);
const std::string kOidMessageDigest("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9);

// Whole tag bytes, compared with Element::tag as they stand: 0x30 and 0x31 include the bit for a
// constructed value, and 0xA0 is the constructed context tag [0].
constexpr unsigned kSequence = 0x30;
constexpr unsigned kSet = 0x31;
constexpr unsigned kOid = 0x06;
constexpr unsigned kOctets = 0x04;
constexpr unsigned kContext0 = 0xA0;

// One DER element within `bytes`: its tag, where its value lies.
struct Element {
    unsigned tag = 0;
    std::size_t value = 0;
    std::size_t length = 0;
    // One past the value, which is where the tag of the next sibling starts.
    std::size_t end() const { return value + length; }
};

// The element at `at`, which must end by `end`; none when it is not one.
std::optional<Element> element(const std::string& bytes, std::size_t at, std::size_t end) {
    // A tag and a length byte are the least an element has. Checking `end` against the string as
    // well keeps the indexing below inside it.
    if (at + 2 > end || end > bytes.size()) {
        return std::nullopt;
    }
    Element found;
    found.tag = static_cast<unsigned char>(bytes[at]);
    if ((found.tag & 0x1F) == 0x1F) {
        return std::nullopt; // long tags: nothing here uses them
    }
    std::size_t length = static_cast<unsigned char>(bytes[at + 1]);
    std::size_t header = 2;
    // With the high bit set, the low seven bits count the length bytes that follow, highest first:
    // 0x82 0x01 0x2C gives a header of 4 bytes and a length of 300.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || at + 2 + count > end) {
            return std::nullopt; // indefinite or absurd lengths
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
        }
        header += count;
    }
    // The header is known to end by `end` here, so the subtraction cannot wrap, whereas adding a
    // large length to `at` could on a 32-bit system.
    if (length > end - at - header) {
        return std::nullopt;
    }
    found.value = at + header;
    found.length = length;
    return found;
}

// The elements inside `parent`, in order; none when they do not fill it.
std::optional<std::vector<Element>> children(const std::string& bytes, const Element& parent) {
    std::vector<Element> found;
    // Each child must end within the parent, so the loop stops exactly at the parent's end or
    // fails. An element takes at least 2 bytes, so `at` moves on each time. An empty parent gives
    // an empty list, which is not the same as none.
    for (std::size_t at = parent.value; at < parent.end();) {
        const std::optional<Element> child = element(bytes, at, parent.end());
        if (!child) {
            return std::nullopt;
        }
        found.push_back(*child);
        at = child->end();
    }
    return found;
}

std::string valueOf(const std::string& bytes, const Element& e) { return bytes.substr(e.value, e.length); }

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // The casts matter where char is signed: a byte such as 0xAB would otherwise be a negative
        // index. It comes out as "ab", in the lowercase that finishHex() uses too.
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return text;
}

// What the signature says: the file's digest it carries and its algorithm,
// the signed content's value, and the digest the signed attributes give it.
struct Signed {
    std::string algorithm; // the digest's identifier
    std::string fileDigest;
    std::string content;
    std::string contentDigest; // empty when the attributes name none
};

// Goes down one level per pair of lines. A step that fails leaves an empty optional, which the
// later steps pass on, so the two checks that return none cover the whole path above them.
std::optional<Signed> readSignedData(const std::string& der) {
    // The element at place `i` of a list, if the list exists, is long enough and has the expected
    // tag there.
    const auto at = [&](const std::optional<std::vector<Element>>& list, std::size_t i,
                        unsigned tag) -> std::optional<Element> {
        if (!list || i >= list->size() || (*list)[i].tag != tag) {
            return std::nullopt;
        }
        return (*list)[i];
    };
    const std::optional<Element> outer = element(der, 0, der.size());
    if (!outer || outer->tag != kSequence) {
        return std::nullopt;
    }
    const auto info = children(der, *outer);
    // Place 0 holds the content type; the signed data are wrapped in the explicit [0] tag after
    // it.
    const auto wrapped = at(info, 1, kContext0);
    const auto signedData = wrapped ? children(der, *wrapped) : std::nullopt;
    const auto body = at(signedData, 0, kSequence);
    const auto parts = body ? children(der, *body) : std::nullopt;
    // version, digest algorithms, the content, [certificates], [crls], signer infos
    const auto inner = at(parts, 2, kSequence);
    const auto innerParts = inner ? children(der, *inner) : std::nullopt;
    const auto type = at(innerParts, 0, kOid);
    const auto explicitContent = at(innerParts, 1, kContext0);
    if (!type || valueOf(der, *type) != kOidIndirectData || !explicitContent) {
        return std::nullopt;
    }
    const auto contentList = children(der, *explicitContent);
    const auto content = at(contentList, 0, kSequence);
    const auto indirect = content ? children(der, *content) : std::nullopt;
    // The indirect data hold a description of what is signed, then the digest info: a sequence of
    // the algorithm and the digest's octets.
    const auto digestInfo = at(indirect, 1, kSequence);
    const auto digestParts = digestInfo ? children(der, *digestInfo) : std::nullopt;
    const auto algorithm = at(digestParts, 0, kSequence);
    const auto algorithmParts = algorithm ? children(der, *algorithm) : std::nullopt;
    const auto algorithmId = at(algorithmParts, 0, kOid);
    const auto digest = at(digestParts, 1, kOctets);
    if (!algorithmId || !digest) {
        return std::nullopt;
    }
    // The content goes in without its own tag and length, because the message digest of PKCS #7
    // covers the value alone.
    Signed found{valueOf(der, *algorithmId), valueOf(der, *digest), valueOf(der, *content), {}};
    // The signer infos come last; the first signer's authenticated
    // attributes ([0]) hold the message digest.
    const auto signers = parts ? at(parts, parts->size() - 1, kSet) : std::nullopt;
    const auto signerList = signers ? children(der, *signers) : std::nullopt;
    const auto signer = at(signerList, 0, kSequence);
    const auto signerParts = signer ? children(der, *signer) : std::nullopt;
    // A signer info starts with version, issuer and serial number, and digest algorithm, so
    // attributes stand at place 3. For a signer without them another tag stands there, and
    // contentDigest stays empty.
    const auto attributes = at(signerParts, 3, kContext0);
    const auto attributeList = attributes ? children(der, *attributes) : std::nullopt;
    for (std::size_t i = 0; attributeList && i < attributeList->size(); ++i) {
        const auto attribute = children(der, (*attributeList)[i]);
        const auto id = at(attribute, 0, kOid);
        const auto values = at(attribute, 1, kSet);
        const auto valueList = values ? children(der, *values) : std::nullopt;
        const auto value = at(valueList, 0, kOctets);
        if (id && value && valueOf(der, *id) == kOidMessageDigest) {
            found.contentDigest = valueOf(der, *value);
        }
    }
    return found;
}

// SHA-256 of the file but its checksum, its certificate table's directory
// entry and the table, as Authenticode hashes an image.
std::string authenticodeSha256(InputFile& file, const PeHeaders& headers, std::uint64_t table, std::uint64_t size) {
    // The ranges must be in ascending order, as hashTo() only goes forward. With the checksum at
    // 216, the directory entry at 296 and the table from 1000 to the end, the sum covers 0-216,
    // 220-296 and 304-1000.
    const std::pair<std::uint64_t, std::uint64_t> skipped[] = {
        {headers.checksumOffset(), 4}, {headers.directoryOffset(kSecurityDirectory), 8}, {table, size}};
    Sha256 sum;
    std::string buffer(kPiece, '\0');
    std::uint64_t at = 0;
    // Sums from `at` up to `end` and leaves `at` there; an empty range adds nothing.
    const auto hashTo = [&](std::uint64_t end) {
        while (at < end) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - at));
            file.read(at, buffer.data(), piece, "the signed image");
            sum.add(buffer.data(), piece);
            at += piece;
        }
    };
    for (const auto& [from, count] : skipped) {
        hashTo(from);
        at = from + count;
    }
    // Bytes behind the table belong to the sum as well; there are none when the table ends the
    // file.
    hashTo(file.size());
    return sum.finishHex();
}

} // namespace

SignatureVerdict checkSignature(InputFile& file, const PeHeaders& headers) {
    SignatureVerdict verdict;
    // An image may declare fewer directories than this one's index, so the count is tested before
    // the entry is read.
    if (headers.directories.size() <= kSecurityDirectory || headers.directories[kSecurityDirectory].size == 0) {
        return verdict;
    }
    const DataDirectory table = headers.directories[kSecurityDirectory];
    // Gives the reason and returns the verdict as it stands, so it must be used before `checked`
    // is set.
    const auto unreadable = [&](const std::string& why) {
        verdict.problem = why;
        return verdict;
    };
    // This directory's rva is an offset in the file, not an address in the loaded image. The sum
    // is made in 64 bits so that two large values cannot wrap past the test.
    if (std::uint64_t{table.rva} + table.size > file.size() || table.size < 8) {
        return unreadable("its certificate table lies outside the file");
    }
    // The first entry: its length, revision and type, then the PKCS #7 data.
    const std::string head = file.read(table.rva, 8, "the certificate table");
    const std::uint32_t length = read32(head, 0);
    // The length counts the 8 bytes of the entry's header, so a smaller one would make the `length
    // - 8` below wrap. An entry of 1508 bytes holds 1500 bytes of DER.
    if (length < 8 || length > table.size || read16(head, 4) != kCertificateRevision ||
        read16(head, 6) != kPkcsSignedData) {
        return unreadable("its certificate table holds no Authenticode signature");
    }
    const std::string der = file.read(table.rva + 8, length - 8, "the signature");
    const std::optional<Signed> found = readSignedData(der);
    if (!found) {
        return unreadable("its signature is not signed data that names the file's digest");
    }
    if (found->algorithm != kOidSha256) {
        return unreadable("its digest is not SHA-256, the one this tool recomputes");
    }
    // From here the signature counts as read, whatever the comparisons say; `problem` now explains
    // a signature that does not verify.
    verdict.checked = true;
    verdict.digestMatches = authenticodeSha256(file, headers, table.rva, table.size) == hex(found->fileDigest);
    // The signature covers the attributes, the attributes name the digest of the content, and the
    // content holds the file's digest. This sum closes the middle link; without it the attributes
    // could belong to other content.
    Sha256 content;
    content.add(found->content.data(), found->content.size());
    const bool named = !found->contentDigest.empty() && content.finishHex() == hex(found->contentDigest);
    std::string problem;
    // Called even when `named` is false, because it also fills in the signer, which the text shows
    // either way.
    const bool verifies = verifySignedAttributes(der, found->content, verdict.signer, problem);
    verdict.signatureVerifies = named && verifies;
    if (!named) {
        verdict.problem = "its signed attributes do not name the digest of what it signs";
    } else if (!verifies) {
        verdict.problem = problem;
    }
    return verdict;
}

// The signer is shown even when the digest differs or the signature does not verify, so a name in
// the text is no sign of success by itself.
std::string signatureText(const SignatureVerdict& verdict) {
    if (!verdict.checked) {
        return "not checked (" + verdict.problem + ")";
    }
    std::string text = std::string("digest ") + (verdict.digestMatches ? "matches" : "differs");
    if (!verdict.signatureVerifies) {
        text += "; the signature over its signed attributes does not verify (" + verdict.problem + ")";
    }
    if (!verdict.signer.empty()) {
        text += "; signed by " + verdict.signer;
    }
    return text + "; chain not checked";
}

} // namespace wrap
