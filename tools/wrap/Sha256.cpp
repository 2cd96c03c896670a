#include "Sha256.h"

#include "WrapError.h"

#include <algorithm>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace wrap {

namespace {

constexpr std::size_t kDigestSize = 32;

std::string hex(const unsigned char* digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

#ifdef _WIN32
// bcrypt.dll by full path in the system directory, never by a search that
// could find a planted copy; each function typed from its declaration.
struct Cng {
    decltype(&::BCryptOpenAlgorithmProvider) open = nullptr;
    decltype(&::BCryptCloseAlgorithmProvider) close = nullptr;
    decltype(&::BCryptCreateHash) create = nullptr;
    decltype(&::BCryptHashData) hash = nullptr;
    decltype(&::BCryptFinishHash) finish = nullptr;
    decltype(&::BCryptDestroyHash) destroy = nullptr;
    BCRYPT_ALG_HANDLE algorithm = nullptr;

    static const Cng& get() {
        static const Cng cng = load();
        return cng;
    }

private:
    template <class Function>
    static void find(HMODULE module, const char* name, Function& into) {
        into = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        if (into == nullptr) {
            throw WrapError(std::string("the system's bcrypt.dll has no ") + name + " (error " +
                            std::to_string(::GetLastError()) + ")");
        }
    }

    static Cng load() {
        const HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) {
            throw WrapError("the system's bcrypt.dll cannot be loaded (error " + std::to_string(::GetLastError()) + ")");
        }
        Cng cng;
        find(module, "BCryptOpenAlgorithmProvider", cng.open);
        find(module, "BCryptCloseAlgorithmProvider", cng.close);
        find(module, "BCryptCreateHash", cng.create);
        find(module, "BCryptHashData", cng.hash);
        find(module, "BCryptFinishHash", cng.finish);
        find(module, "BCryptDestroyHash", cng.destroy);
        // One provider for the process: it holds no state of a sum.
        const NTSTATUS status = cng.open(&cng.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (status < 0) {
            throw WrapError("the system's SHA-256 cannot be opened (status " + std::to_string(status) + ")");
        }
        return cng;
    }
};
#endif

} // namespace

#ifdef _WIN32
struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state(new State) {
    const Cng& cng = Cng::get();
    const NTSTATUS status = cng.create(cng.algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
    if (status < 0) {
        delete state;
        throw WrapError("the system's SHA-256 cannot be started (status " + std::to_string(status) + ")");
    }
}

Sha256::~Sha256() {
    Cng::get().destroy(state->hash);
    delete state;
}

void Sha256::add(const void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data)); // CNG takes it as PUCHAR, reads only
    while (size > 0) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        const NTSTATUS status = Cng::get().hash(state->hash, bytes, piece, 0);
        if (status < 0) {
            throw WrapError("the system's SHA-256 failed (status " + std::to_string(status) + ")");
        }
        bytes += piece;
        size -= piece;
    }
}

std::string Sha256::finishHex() {
    unsigned char digest[kDigestSize];
    const NTSTATUS status = Cng::get().finish(state->hash, digest, kDigestSize, 0);
    if (status < 0) {
        throw WrapError("the system's SHA-256 failed (status " + std::to_string(status) + ")");
    }
    return hex(digest);
}
#else
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state(new State) {
    state->context = ::EVP_MD_CTX_new();
    if (state->context == nullptr || ::EVP_DigestInit_ex(state->context, ::EVP_sha256(), nullptr) != 1) {
        ::EVP_MD_CTX_free(state->context);
        delete state;
        throw WrapError("OpenSSL's SHA-256 cannot be started");
    }
}

Sha256::~Sha256() {
    ::EVP_MD_CTX_free(state->context);
    delete state;
}

void Sha256::add(const void* data, std::size_t size) {
    if (::EVP_DigestUpdate(state->context, data, size) != 1) {
        throw WrapError("OpenSSL's SHA-256 failed");
    }
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (::EVP_DigestFinal_ex(state->context, digest, &length) != 1 || length != kDigestSize) {
        throw WrapError("OpenSSL's SHA-256 failed");
    }
    return hex(digest);
}
#endif

OverlappedSha256::OverlappedSha256() : worker([this] { run(); }) {}

OverlappedSha256::~OverlappedSha256() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void OverlappedSha256::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return pending || stopping; });
        if (!pending) {
            return;
        }
        const char* data = piece;
        const std::size_t size = pieceSize;
        lock.unlock();
        std::exception_ptr error;
        try {
            sum.add(data, size);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !failure) {
            failure = error;
        }
        pending = false;
        changed.notify_all();
    }
}

void OverlappedSha256::waitIdle(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [this] { return !pending; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void OverlappedSha256::add(const char* data, std::size_t size) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitIdle(lock);
        piece = data;
        pieceSize = size;
        pending = true;
    }
    changed.notify_all();
}

std::string OverlappedSha256::finishHex() {
    std::unique_lock<std::mutex> lock(mutex);
    waitIdle(lock);
    return sum.finishHex();
}

} // namespace wrap
