#pragma once
// File-system situations that the plain helpers of TestSupport cannot make:
// links and directories that the "A" functions can see but not list.

#include "TestSupport.h"

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// Makes `link` a Unix symbolic link to `target` (both Windows paths). Wine
// shows a link to a directory as a directory with the reparse-point
// attribute; CreateSymbolicLinkW reports success here without making
// anything, so the link is made by /bin/ln on the Unix side. Returns whether
// the link appeared.
bool makeUnixSymlink(const std::string& target, const std::string& link);
// Removes such a link on the Unix side, the only way to remove it without
// touching its target (Wine's RemoveDirectory on a link to an empty
// directory removes the target). Call it while the target still exists.
bool removeUnixSymlink(const std::string& link);

// Creates, below `parent`, an empty directory whose path is exactly 259
// characters long: GetFileAttributesA still finds it, but its search pattern
// (path + "\\*") is too long for FindFirstFileA, which fails with
// ERROR_FILENAME_EXCED_RANGE. Returns its path.
std::string makeUnlistableDirectory(const std::string& parent);

// Holds a file or directory open without delete sharing, as another process
// that is using it would.
class HeldOpen {
public:
    explicit HeldOpen(const std::string& path);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

private:
    HANDLE handle;
};

// A test directory that may hold Unix links: the links still present at the
// end are removed on the Unix side before the directory is.
class LinkTest : public TempDirTest {
protected:
    bool makeLink(const std::string& target, const std::string& link);
    void TearDown() override;

private:
    std::vector<std::string> links;
};

} // namespace testing_support
