#pragma once
// The registry value in which Windows keeps the paths to delete at the next
// restart (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager,
// PendingFileRenameOperations): pairs of an old and a new name, an empty new
// name meaning a deletion.

#include <windows.h>

#include <string>
#include <vector>

namespace testing_support {

// The tests that register paths run in parallel processes, and the value is
// rewritten whole by every registration: one holder of this lock at a time
// registers, reads back and cleans up.
class PendingDeletionsLock {
public:
    PendingDeletionsLock();
    ~PendingDeletionsLock();
    PendingDeletionsLock(const PendingDeletionsLock&) = delete;
    PendingDeletionsLock& operator=(const PendingDeletionsLock&) = delete;

private:
    HANDLE mutex;
};

// The paths waiting for deletion, in the value's order, without the "\??\"
// prefix Windows stores them with.
std::vector<std::string> pendingDeletions();

// Removes the deletion entries of `paths` from the value (the value itself
// when nothing is left in it).
void forgetPendingDeletions(const std::vector<std::string>& paths);

// Every operation of the value `name` (PendingFileRenameOperations, or its
// second value) as the system keeps it: the "\??\" prefix and a target's
// "!" kept, an empty target for a deletion.
struct PendingOperationTexts {
    std::wstring from;
    std::wstring to;
    bool operator==(const PendingOperationTexts&) const = default;
};
std::vector<PendingOperationTexts> pendingOperations(const wchar_t* name = L"PendingFileRenameOperations");
bool pendingValueExists(const wchar_t* name = L"PendingFileRenameOperations");
// Writes the value as exactly these operations; none removes it.
void setPendingOperations(const std::vector<PendingOperationTexts>& operations,
                          const wchar_t* name = L"PendingFileRenameOperations");

// Both values the system carries out at restart, as they were, back when it
// ends; the lock keeps out the other test processes that write them.
class SavedPendingOperations {
public:
    static constexpr const wchar_t* kNames[2] = {L"PendingFileRenameOperations", L"PendingFileRenameOperations2"};

    SavedPendingOperations();
    ~SavedPendingOperations();
    SavedPendingOperations(const SavedPendingOperations&) = delete;
    SavedPendingOperations& operator=(const SavedPendingOperations&) = delete;

private:
    const PendingDeletionsLock lock;
    std::vector<PendingOperationTexts> saved[2];
};

} // namespace testing_support
