#pragma once
// What --inspect says of a launcher's signature: its Authenticode digest
// (of everything but the checksum, the certificate table's directory entry
// and the table) recomputed and compared with the one the signature
// carries, and the signature checked over its signed attributes with the
// system's own cryptography (OpenSSL's libcrypto on Linux, crypt32 on
// Windows). Whether the signer is trusted (the chain, revocation) is not
// checked: that is the system's judgement at the customer.

#include "PeImage.h"

#include <string>

namespace wrap {

struct SignatureVerdict {
    // A signature that could be read; else `problem` says why not.
    bool checked = false;
    std::string problem;
    bool digestMatches = false;
    // The signed attributes name the signed content's digest, and the
    // signature over them verifies with the signer's key.
    bool signatureVerifies = false;
    std::string signer; // the signer certificate's subject, "CN=..., O=..."
};

// The verdict on the file's signature; `checked` is false for an unsigned
// file (and `problem` empty) or one whose signature cannot be read.
SignatureVerdict checkSignature(InputFile& file, const PeHeaders& headers);

// "digest matches; signed by CN=...; chain not checked", or why not.
std::string signatureText(const SignatureVerdict& verdict);

// The system's part: whether the PKCS #7 signature `pkcs7` verifies over its
// signed attributes for the signed content `content` (the value of the
// signed data, without its tag and length), and who signed. False, with
// `problem` set, when it does not or cannot be checked.
bool verifySignedAttributes(const std::string& pkcs7, const std::string& content, std::string& signer,
                            std::string& problem);

} // namespace wrap
