#pragma once
// A file the tool writes: always a new file of its own, created in one step
// that fails when anything, a link included, already has the name. Written
// in order, with one field patched afterwards (the image checksum).
// Threads: the tool's one thread makes and writes its files; the handler
// that deletes a temporary file when Ctrl-C ends the tool runs on a thread
// of the console's (a signal, on Linux) and shares only the file's name,
// which is guarded (see OutputFile.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wrap {

class OutputFile {
public:
    // Creates `path` exclusively: never opens an existing file, never follows
    // a link at that name (a dangling one included). Returns nothing when the
    // name is taken; throws WrapError "cannot create '<path>': ..." on any
    // other failure.
    static std::optional<OutputFile> createNew(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    const std::filesystem::path& path() const { return filePath; }

    // Throw WrapError "cannot write '<path>': <the system's error>".
    void write(const char* data, std::size_t size);
    void writeAt(std::uint64_t offset, const char* data, std::size_t size);
    // The Unix permission bits, set on the open file (no effect on Windows,
    // where the file is created writable and stays so).
    void setPermissions(std::filesystem::perms permissions);
    // Flushes and closes; throws WrapError when the system reports a failure.
    void close();
    // Closes without reporting: for a file that is being abandoned.
    void closeQuietly();

#ifdef _WIN32
    // Sets or clears the delete disposition: while it is set, the file goes
    // when its handle closes, also when the process is ended. False when
    // the system refused.
    bool deleteOnClose(bool remove);
#else
    // A file without a name in `directory` (O_TMPFILE), or nothing where
    // the file system has no such files; throws WrapError on any other
    // failure. `shown` names it in messages.
    static std::optional<OutputFile> createUnnamed(const std::filesystem::path& directory,
                                                   const std::filesystem::path& shown);
    int fd() const { return descriptor; }
#endif

private:
    explicit OutputFile(std::filesystem::path path) : filePath(std::move(path)) {}
    [[noreturn]] void fail(const std::string& what) const;
    // Moves to `to`; returns where it was.
    std::uint64_t seek(std::uint64_t to);

    std::filesystem::path filePath;
#ifdef _WIN32
    void* handle = nullptr;
#else
    int descriptor = -1;
#endif
};

// The file an output is written to until it is complete, made so that an
// interrupted run leaves nothing at the output and, as far as the system
// allows, nothing beside it either:
// - on Linux a file without a name in the output's directory (O_TMPFILE),
//   named only in moveTo, under a random name beside the output (linked
//   through /proc/self/fd) and at once renamed over it; where the file
//   system has no such files, a file under that random name from the start;
// - on Windows a file under that random name whose delete disposition is
//   set until complete(), so that the system deletes it when the process
//   ends, however it ends.
// Ctrl-C, SIGTERM and SIGHUP delete a named one before the process ends.
class TemporaryFile {
public:
    // Throws WrapError when no file can be created there.
    explicit TemporaryFile(const std::filesystem::path& output);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    OutputFile& output() { return file; }
    // Ends the writing (reporting what closing reports); from then on the
    // file can be read back through readablePath().
    void complete();
    // A path that opens the file for reading once it is complete.
    std::filesystem::path readablePath() const;
    // Renames the complete file to `output`, replacing what is there.
    // Throws WrapError "cannot put <what> in place at '<output>': ...".
    void moveTo(const std::filesystem::path& output, const std::string& what);

private:
    // Before `file`: creating the file gives it its name.
    std::filesystem::path named; // empty while the file has no name
    OutputFile file;
    bool completed = false;
    bool moved = false;
};

// Makes the directory an output goes into, and its parents. Throws WrapError
// when it cannot, or when a file has that name.
void createOutputDirectory(const std::filesystem::path& directory);

// Whether two paths name one file, also through another spelling or a link.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace wrap
