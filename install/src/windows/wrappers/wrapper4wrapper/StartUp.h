#pragma once
// What the launcher does before anything else, in its entry point.
// Threads: the entry point's, before any other exists.

namespace launcher {

// Drops the application's directory and the current directory from the
// search order of every later load of a library by name: only the system
// directory is searched (SetDefaultDllDirectories where the system has it,
// the current directory dropped in any case).
void restrictLibrarySearchPath();

} // namespace launcher
