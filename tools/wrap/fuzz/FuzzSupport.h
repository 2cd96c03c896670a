#pragma once
// What the fuzz targets share: the input as a file that the tool's readers
// open by path (a memory file, no disk), and the rule that any failure but
// a one-line WrapError of bounded length is a finding.

#include "WrapError.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

// The input as /proc/self/fd/<n> of a memory file; closed with the object.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : descriptor(::memfd_create("input", MFD_CLOEXEC)) {
        if (descriptor < 0) {
            std::abort();
        }
        for (std::size_t done = 0; done < size;) {
            const ssize_t written = ::write(descriptor, data + done, size - done);
            if (written <= 0) {
                std::abort();
            }
            done += static_cast<std::size_t>(written);
        }
    }
    ~MemoryFile() { ::close(descriptor); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(descriptor); }

private:
    int descriptor;
};

// A refusal as the tool reports it: one line, not longer than any value in
// it can make it (inputs here have short names: a long message echoes an
// unbounded value from the file).
inline void expectRefusal(const wrap::WrapError& error) {
    const std::string text = error.what();
    if (text.size() > 4096 || text.find('\n') != std::string::npos) {
        std::abort();
    }
}

// Runs `work`; a WrapError is the expected answer to a bad input, anything
// else thrown (bad_alloc, out_of_range, length_error) is a finding.
template <class Work>
void run(Work work) {
    try {
        work();
    } catch (const wrap::WrapError& error) {
        expectRefusal(error);
    }
}

} // namespace fuzz
