#pragma once
// File-system situations that the plain helpers of TestSupport cannot make:
// links, an entry another process holds, and a volume that answers as
// another file system would.

#include "Child.h"
#include "TestSupport.h"

#include <windows.h>

#include <aclapi.h>

#include <memory>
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
// Points the existing link `link` at `target` in one rename of a fresh link
// over it, as a hostile program re-points a junction: there is no moment
// without a link. Returns once the new link stands.
bool repointUnixSymlink(const std::string& link, const std::string& target);

// `path` held open by another process (log_probe, which must be built beside
// the test) from construction until release(): a file for writing, a
// directory for listing, both without delete sharing, as a program that is
// still using them holds them.
class HeldByAnotherProcess {
public:
    explicit HeldByAnotherProcess(const std::string& path);
    ~HeldByAnotherProcess();
    HeldByAnotherProcess(const HeldByAnotherProcess&) = delete;
    HeldByAnotherProcess& operator=(const HeldByAnotherProcess&) = delete;

    // Whether it is held; otherwise the holder's output says why.
    ::testing::AssertionResult holding() const;
    // Returns once the holder has closed it and ended, with its exit code
    // (0 when all went well).
    DWORD release();

private:
    HANDLE ready = nullptr;
    HANDLE releaseEvent = nullptr;
    std::unique_ptr<Child> holder;
    bool holds = false;
};

// Every volume answers GetVolumeInformationByHandleW with `fileSystem` and
// `flags` while the object lives: Wine reports every drive as NTFS with
// persistent access lists, a FAT image through FUSE included. One at a time.
class VolumeStandIn {
public:
    VolumeStandIn(const wchar_t* fileSystem, DWORD flags);
    ~VolumeStandIn();
    VolumeStandIn(const VolumeStandIn&) = delete;
    VolumeStandIn& operator=(const VolumeStandIn&) = delete;

private:
    ImportHook<decltype(&::GetVolumeInformationByHandleW)> hook;
};

// Every volume answers NtQueryVolumeInformationFile's device question
// (FileFsDeviceInformation) with `deviceType` and `characteristics` while the
// object lives, as a network share or a WebDAV folder does: Wine reports
// every drive as a local disk, a drive typed "network" included. The
// function is looked up through GetProcAddress at each use, which the
// stand-in answers; every other lookup is the real one. One at a time.
class DeviceStandIn {
public:
    DeviceStandIn(ULONG deviceType, ULONG characteristics);
    ~DeviceStandIn();
    DeviceStandIn(const DeviceStandIn&) = delete;
    DeviceStandIn& operator=(const DeviceStandIn&) = delete;

private:
    ImportHook<decltype(&::GetProcAddress)> hook;
};

// Owners and access lists as Windows keeps them: Wine stores neither and
// answers GetSecurityInfo with an owner and list made from the Unix owner and
// permissions. While the object lives, each path given to answer() answers
// GetSecurityInfo (through this executable's import table) with the owner
// and access list of its SDDL text, as Windows answers for an object that
// holds them; every other object gets the real answer. One at a time.
class SecurityStandIn {
public:
    SecurityStandIn();
    ~SecurityStandIn();
    SecurityStandIn(const SecurityStandIn&) = delete;
    SecurityStandIn& operator=(const SecurityStandIn&) = delete;

    // `path` (an existing file or directory, compared as the path its
    // handle resolves to) answers with `sddl`, for example "O:BAD:P(A;OICI;FA;;;BA)".
    void answer(const std::string& path, const std::string& sddl);

private:
    ImportHook<decltype(&::GetSecurityInfo)> hook;
};

// A named pipe's server, serving its first client on a thread of its own,
// as a program of the user's would serve a pipe given as a path: what it
// learns of the client when it tries to act as it.
class PipeServer {
public:
    // `name` in the form \\.\pipe\<name>.
    explicit PipeServer(const std::string& name);
    // A client that never came is stood in for, so the thread ends.
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Waits until the first client has come and gone: whether it came, and
    // the level at which the server could act as it (SecurityAnonymous 0 to
    // SecurityDelegation 3), -1 when it could not at all.
    bool clientCame();
    int impersonationLevel();

private:
    static DWORD WINAPI serve(void* context);
    void awaitClient();

    const std::wstring name;
    const HANDLE pipe;
    HANDLE thread = nullptr;
    bool came = false;
    int level = -1;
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
