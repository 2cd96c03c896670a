#pragma once
// What the system is to do at the next restart: moves and deletions that
// programs schedule with MoveFileEx(..., MOVEFILE_DELAY_UNTIL_REBOOT), kept
// in the Session Manager's PendingFileRenameOperations value as pairs of
// path texts. At restart the system resolves each text anew; one that names
// the launcher's directory names a folder in the user's TEMP that is gone by
// then, and that the user can make again, with a file or a link of their own
// at that path, for the system to move wherever the installer asked
// (System32 included) or to delete through. So no such operation is left for
// the system to carry out.
// Threads: the launcher's one thread; other processes share the value.

#include "windows/common/RelativeFiles.h"

#include <cstddef>
#include <string>
#include <vector>

namespace launcher {

// One operation as the system keeps it: the texts of its source and its
// target (\??\ form; an empty target deletes the source, a leading '!'
// replaces an existing target), and where the pair lies in the value, in
// characters, both nulls included.
struct PendingOperation {
    std::wstring source;
    std::wstring target;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The operations of a REG_MULTI_SZ value's characters, in order. Reading
// stops at an empty source (the value's end) or where a pair is cut short;
// what follows is no operation, and is kept as it is by withoutOperations.
std::vector<PendingOperation> parsePendingOperations(const std::wstring& value);

// `value` without the pairs of `taken` (operations parsed from it), every
// other character as it was.
std::wstring withoutOperations(const std::wstring& value, const std::vector<PendingOperation>& taken);

// Whether `text`, a path as the system keeps it (\??\ form; a target's '!'
// is dropped first), names the directory whose final path is
// `directoryFinalPath`, or anything inside it: compared as the file system
// compares names, every letter's case folded, with the short (8.3) names of
// what exists made long, as the system would read them.
bool namesInside(const std::wstring& text, const std::wstring& directoryFinalPath);

// The mutex that keeps launchers' withdrawals apart, in the global
// namespace so that launchers of every session share it.
extern const wchar_t kWithdrawalLockName[];

// Takes every operation whose source or target `namesInside` the held
// directory out of PendingFileRenameOperations (and of its second value,
// which the system reads too), writes the value back, or deletes it when
// nothing is left, and names each operation taken out in a WARNING record:
// it will not happen. Values without such an operation are not written.
// Each pass of read, filter and write holds the mutex `lockName` (made with
// an administrators-only descriptor; one that another program made first,
// owned by neither the Administrators group nor SYSTEM, is not used, and a
// wait of more than a few seconds ends without it: a WARNING says so, and
// the pass goes on unlocked). The values are read again after each pass,
// and the pass repeated, three passes at most, while they still name the
// directory: a program that is no launcher takes no lock (MoveFileEx takes
// none), and its write may put back what a pass took out. What stays has a
// WARNING record. Never throws: a failure is a WARNING record, and the
// operations stay.
void withdrawPendingOperationsInside(const files::HeldDirectory& directory,
                                     const wchar_t* lockName = kWithdrawalLockName);

} // namespace launcher
