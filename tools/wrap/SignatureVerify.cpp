// The system's part of checking a signature: the signature over its signed
// attributes, with the signer's key that the signature carries. Nothing
// about trust: no chain, no revocation.

#include "SignatureCheck.h"

#include "Text.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>
#else
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#endif

namespace wrap {

#ifdef _WIN32

namespace {

// crypt32.dll by full path in the system directory, never by a search that
// could find a planted copy (the tool imports nothing but kernel32 and the
// C run-time); each function typed from its declaration.
struct Crypt32 {
    // These pointers may be called only when `loaded` is true, which means that each of them was
    // found.
    decltype(&::CryptMsgOpenToDecode) openToDecode = nullptr;
    decltype(&::CryptMsgUpdate) update = nullptr;
    decltype(&::CryptMsgGetParam) getParam = nullptr;
    decltype(&::CryptMsgControl) control = nullptr;
    decltype(&::CryptMsgClose) close = nullptr;
    decltype(&::CertOpenStore) openStore = nullptr;
    decltype(&::CertCloseStore) closeStore = nullptr;
    decltype(&::CertGetSubjectCertificateFromStore) subjectCertificate = nullptr;
    decltype(&::CertFreeCertificateContext) freeCertificate = nullptr;
    decltype(&::CertNameToStrW) nameToString = nullptr;
    bool loaded = false;

    // Loaded on the first call and kept for the life of the process. A failed load is kept too, so
    // later calls report it again without another try.
    static const Crypt32& get() {
        static const Crypt32 crypt32 = load();
        return crypt32;
    }

private:
    // The pointer's type is deduced from the field, but nothing ties the name to the field: a
    // wrong pairing in load() compiles and fails only when called.
    template <class Function>
    static bool find(HMODULE module, const char* name, Function& into) {
        into = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        return into != nullptr;
    }

    // The chain stops at the first function not found, leaving `loaded` false. The module is not
    // freed, since the pointers lead into it.
    static Crypt32 load() {
        Crypt32 c;
        const HMODULE module = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        c.loaded = module != nullptr && find(module, "CryptMsgOpenToDecode", c.openToDecode) &&
                   find(module, "CryptMsgUpdate", c.update) && find(module, "CryptMsgGetParam", c.getParam) &&
                   find(module, "CryptMsgControl", c.control) && find(module, "CryptMsgClose", c.close) &&
                   find(module, "CertOpenStore", c.openStore) && find(module, "CertCloseStore", c.closeStore) &&
                   find(module, "CertGetSubjectCertificateFromStore", c.subjectCertificate) &&
                   find(module, "CertFreeCertificateContext", c.freeCertificate) &&
                   find(module, "CertNameToStrW", c.nameToString);
        return c;
    }
};

} // namespace

// Decodes the message, finds its first signer's certificate among those it carries, and has
// crypt32 verify the signature with that certificate's key. A step that fails sets `problem` and
// skips the later ones, but still reaches the clean-up at the end.
bool verifySignedAttributes(const std::string& pkcs7, const std::string& content, std::string& signer,
                            std::string& problem) {
    (void)content; // crypt32 takes the signed content from the message itself
    const Crypt32& c = Crypt32::get();
    if (!c.loaded) {
        problem = "the system's crypt32.dll cannot be loaded";
        return false;
    }
    constexpr DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // A message type of 0 lets crypt32 take the type from the message's own header.
    const HCRYPTMSG message = c.openToDecode(encoding, 0, 0, 0, nullptr, nullptr);
    if (message == nullptr) {
        problem = "crypt32 cannot decode signatures here";
        return false;
    }
    bool verified = false;
    DWORD size = 0;
    // Null until obtained, which is how the clean-up knows what there is to release.
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    // Filled by two calls, one for the size and one for the bytes. The signer's issuer and serial
    // number in it point into this same buffer, so it must live until the certificate has been
    // looked up.
    std::vector<unsigned char> info;
    // TRUE marks the last piece: the whole signature goes in at once.
    if (!c.update(message, reinterpret_cast<const BYTE*>(pkcs7.data()), static_cast<DWORD>(pkcs7.size()), TRUE)) {
        problem = "crypt32 cannot read the signature (error " + std::to_string(::GetLastError()) + ")";
    } else if (!c.getParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) ||
               (info.resize(size), !c.getParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size))) {
        problem = "the signature names no signer";
    } else if ((store = c.openStore(CERT_STORE_PROV_MSG, encoding, 0, 0, message)) == nullptr ||
               (certificate = c.subjectCertificate(store, encoding,
                                                                   reinterpret_cast<PCERT_INFO>(info.data()))) ==
                   nullptr) {
        problem = "the signature does not carry its signer's certificate";
    } else {
        wchar_t name[1024];
        // The reverse flag turns the order of the name's parts round, so that a subject stored
        // from country to common name starts with "CN=".
        const DWORD length = c.nameToString(encoding, &certificate->pCertInfo->Subject,
                                              CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, name, 1024);
        // The length counts the terminator, so 1 means an empty name, and `signer` is then left
        // alone. "CN=Example" returns 11, of which 10 units are taken.
        if (length > 1) {
            signer = utf8(std::u16string(reinterpret_cast<const char16_t*>(name), length - 1));
        }
        // The 0 stands for the same first signer whose certificate was looked up above.
        verified = c.control(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo) != FALSE;
        if (!verified) {
            char code[16];
            // The error code is read before other system calls can replace it. "0x" and eight
            // digits with the terminator take 11 of the 16 characters.
            std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(::GetLastError()));
            problem = std::string("crypt32 says ") + code;
        }
    }
    // Released in the reverse of the order in which they were obtained: certificate, store,
    // message.
    if (certificate != nullptr) {
        c.freeCertificate(certificate);
    }
    if (store != nullptr) {
        c.closeStore(store, 0);
    }
    c.close(message);
    return verified;
}

#else

// Parses the message, verifies it against `content`, then reads the signer's name whether or not
// it verified, so that the caller can name the signer of a bad signature too.
bool verifySignedAttributes(const std::string& pkcs7, const std::string& content, std::string& signer,
                            std::string& problem) {
    // d2i_PKCS7 moves the pointer it is given past what it has read, hence a variable of its own.
    const auto* bytes = reinterpret_cast<const unsigned char*>(pkcs7.data());
    PKCS7* message = d2i_PKCS7(nullptr, &bytes, static_cast<long>(pkcs7.size()));
    if (message == nullptr) {
        problem = "libcrypto cannot read the signature";
        return false;
    }
    // The BIO reads the string's own bytes without a copy, so `content` must outlive it.
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    X509_STORE* store = X509_STORE_new();
    // No chain: the signer's certificate is taken as the signature carries it.
    const bool verified =
        data != nullptr && store != nullptr &&
        PKCS7_verify(message, nullptr, store, data, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
    // A BIO or store that could not be allocated ends here too, with the same text.
    if (!verified) {
        problem = "libcrypto finds that it does not verify";
    }
    STACK_OF(X509)* signers = PKCS7_get0_signers(message, nullptr, 0);
    if (signers != nullptr && sk_X509_num(signers) > 0) {
        BIO* name = BIO_new(BIO_s_mem());
        if (name != nullptr &&
            X509_NAME_print_ex(name, X509_get_subject_name(sk_X509_value(signers, 0)), 0, XN_FLAG_RFC2253) >= 0) {
            // The text lies in the BIO's buffer without a terminator, so it is copied by its
            // length, and before the BIO is freed.
            char* text = nullptr;
            const long length = BIO_get_mem_data(name, &text);
            signer.assign(text, static_cast<std::size_t>(length));
        }
        BIO_free(name);
    }
    // Frees only the list: the certificates in it belong to the message, which therefore goes
    // last. These free functions accept null, so no branch is needed.
    sk_X509_free(signers);
    X509_STORE_free(store);
    BIO_free(data);
    PKCS7_free(message);
    return verified;
}

#endif

} // namespace wrap
