#pragma once
// A child process for the tests that cross a process boundary: start a
// program built beside the test, let it report on stdout, read its exit code.

#include <windows.h>

#include <string>

namespace testing_support {

struct ChildResult {
    DWORD exitCode = 0xFFFFFFFF; // also the value when the child did not start
    std::string output;         // everything the child wrote to stdout
};

// Full path of `fileName` in the directory of this test executable.
std::string siblingProgram(const std::string& fileName);

// Runs `program` without arguments in `directory` (empty: ours) on `token`
// (null: our own token) and waits for it. A child that cannot be started is
// a test failure.
ChildResult runProgram(const std::string& program, const std::string& directory = "", HANDLE token = nullptr);

// Our token's linked (filtered) token as a primary token, owned by the
// caller; null, with a test failure, when there is none.
HANDLE unelevatedToken();

// Runs `program` as the launcher runs its installer: in `directory`, with
// CREATE_NO_WINDOW, inheriting nothing, without redirected standard handles
// (under Wine these decide how long the child's handles outlive it). Returns
// its exit code.
DWORD runLikeTheInstaller(const std::string& program, const std::string& directory);

} // namespace testing_support
