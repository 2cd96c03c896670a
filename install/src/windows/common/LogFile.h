#pragma once
// The launcher's log: records appended to "vostrel.log" in the user's
// temporary directory, one open-write-close per record.

#include "common/diagnostics/Log.h"

#include <cstdint>
#include <string>

// Appends to a file in the temporary directory that several processes
// share: each record is one write between an open and a close, writing
// denied to others meanwhile, whole or not at all; an open that another
// writer blocks is retried for a while (LogFile.cpp says how long). Neither
// a lost nor a refused record is reported. Records are UTF-8 without a
// byte-order mark; README's "The log" describes the file as users see it.
//
// The directory is writable by every process of the user while the
// launcher writes with administrator rights: the file is opened by its one
// name relative to the held directory, and a record is written (or the file
// emptied) only when the open handle is a plain file with one name, the one
// in that directory; a link or a directory planted under the name gets no
// record and stays untouched.
//
// Any thread may append; what records share is atomic.
//
// An elevated process whose TEMP cannot hold the log writes it to the
// system's temporary directory instead, where it takes only a file it
// created or one the Administrators group or SYSTEM owns. An unelevated
// process without a temporary directory has no log.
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
