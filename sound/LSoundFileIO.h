#pragma once
// File access shared by the raw and VOX files: whole reads at an offset, whole writes, sizes in
// 64 bits, and the way sinks open their files.

#include <cstddef>
#include <cstdint>

// Reads up to size bytes at offset, going on after short reads; returns the bytes read (fewer at
// the end of the file or on an error).
size_t LSoundReadAt(int descriptor, void* data, size_t size, int64_t offset);
// Writes all bytes at the file's position, going on after short writes; false when that failed.
bool LSoundWriteAll(int descriptor, const void* data, size_t size);
// The file's size; -1 without one.
int64_t LSoundFileSize(int descriptor);
// Opens a sink's file for reading and writing, created when missing (truncated unless resuming),
// close-on-exec, with a shared lock when one can be had at once; -1 on failure.
int LSoundOpenSinkFile(const char* path, bool truncate);
