#pragma once
// SHA-256, summed over data given in pieces of any size, so that an
// installer of any size is hashed as it is read. The system's own
// implementation does the work: OpenSSL's libcrypto on Linux, CNG on
// Windows; both use the processor's SHA instructions where it has them.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace wrap {

class Sha256 {
public:
    // Throws WrapError when the system's implementation cannot be had.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, std::size_t size);
    // The digest as 64 lowercase hexadecimal digits, as sha256sum prints it.
    // Ends the sum: call it once.
    std::string finishHex();

private:
    struct State;
    State* state;
};

// A Sha256 summed on a thread of its own, piece after piece, so that the sum
// of one piece costs no time of the reading and writing of the next: the
// hash takes about as long as a copy, and the two overlap.
class OverlappedSha256 {
public:
    OverlappedSha256();
    ~OverlappedSha256();
    OverlappedSha256(const OverlappedSha256&) = delete;
    OverlappedSha256& operator=(const OverlappedSha256&) = delete;

    // Hands the piece on once the one before is summed. The bytes must stay
    // as they are until the next call of add() or finishHex() returns.
    // Throws what the sum of an earlier piece threw.
    void add(const char* data, std::size_t size);
    std::string finishHex();

private:
    void run();
    // Waits until the worker has summed what it was given.
    void waitIdle(std::unique_lock<std::mutex>& lock);

    Sha256 sum;
    std::mutex mutex;
    std::condition_variable changed;
    const char* piece = nullptr;
    std::size_t pieceSize = 0;
    bool pending = false; // a piece is handed on and not yet summed
    bool stopping = false;
    std::exception_ptr failure;
    std::thread worker; // last: started once the rest is in place
};

} // namespace wrap
