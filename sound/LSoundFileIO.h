#pragma once
// File access shared by the raw and VOX files beyond the whole reads and writes of
// platform/files: sizes in 64 bits, and the way sinks open their files.

#include <cstddef>
#include <cstdint>

// The file's size; -1 without one.
int64_t LSoundFileSize(int descriptor);
// Opens a sink's file for reading and writing, created when missing (truncated unless resuming),
// close-on-exec, with a shared lock when one can be had at once; -1 on failure.
int LSoundOpenSinkFile(const char* path, bool truncate);
