#pragma once
// The launcher's log: records appended to "vostrel.log" in the user's
// temporary directory, one open-write-close per record.

#include "common/diagnostics/Log.h"

#include <cstdint>
#include <string>

// Appends to a file in the temporary directory. Several processes share the
// file: each record is one write between an open and a close, with writing
// denied to others meanwhile. An open that another writer blocks is tried
// again, with growing pauses, for as long as the log keeps changing (up to
// ten seconds) and for about a second once it does not, before the record
// is dropped; after a record was dropped that way, each later one is tried
// once, until one gets in.
//
// The directory is the user's own, writable by every process of the user,
// while the launcher writes with administrator rights: the file is opened by
// its one name relative to the temporary directory the process holds (so no
// link on TEMP's path can move it), and a record is written (and the file
// emptied) only when the open handle is a plain file with one name, the one
// in that directory. A hard link, a symbolic link or a directory planted
// under that name makes the record disappear and stays untouched. A record
// is written whole or not at all. Neither a lost nor a refused record is
// reported. Records are UTF-8 text without a byte-order mark.
//
// Any thread may append; what records share (whether the log was found
// held for good) is atomic.
//
// An elevated process whose TEMP cannot hold the log (it cannot be opened
// as a directory on a disk volume, or it is on a network share) writes it to
// the system's temporary directory (%SystemRoot%\Temp) instead, held and
// named the same way, its first record there saying why. Users may create
// files there: a vostrel.log there is taken only when this process created
// it (owned by the Administrators group) or it is owned by the
// Administrators group or SYSTEM, and after that only that same file. An
// unelevated process without a temporary directory has no log.
class FileLogAppender : public LogAppender {
public:
    FileLogAppender();
    void append(const LogRecord& record) override;

    // The record as it is written: two lines, "\n" ends (text mode adds CR).
    static std::string format(const LogRecord& record);

private:
    std::string path;
    std::uint64_t maxSize;
};

// Makes "vostrel.log" in TEMP the process's log, its records named after
// this module's file; the first thing a program does, on its first thread,
// before it starts any other. Later calls change nothing.
void startFileLog();

// Called, when set, by a record's open between finding no log and creating
// it: a test creates the file there, as a writer that came first would.
extern void (*beforeLogCreateForTests)();
