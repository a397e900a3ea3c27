#pragma once
// Data files: text of [sections] and name=value lines (storage/LDatFileText.h), kept in one
// process-wide cache that re-reads a file when it changed on disk and writes it whenever a value
// is set. Sections and names compare without case; files are told apart exactly: by device and
// inode once they exist, by the path as given before.
//
// Every change is one locked step: the writer locks the file itself (its folder while it does not
// exist), re-reads it if another process changed it, applies the change, and replaces the file as a
// whole (temporary file, flush, rename), keeping its mode, owner and group and, through a symbolic
// link, the link. A crash never leaves a half-written or empty file, writers never lose each
// other's updates, and a file this process may not write is refused and left as it was. A re-read
// replaces what the cache held, so deletions by others stay deleted.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/LDatFileText.h"

constexpr int64_t kLDatFileIdleMs = 600000;  // a file untouched this long leaves the cache

// Copies the value (or defaultValue) into out; true when the value exists.
bool LDatFileGetValue(const char* file, const char* section, const char* name, const char* defaultValue,
                      char out[kLDatFileFieldSize]);
// Sets a value; a null value deletes the item, a null name the whole section. False with errno
// set when it was not written: EINVAL for text that would not read back as itself (a line end, a
// "]" in a section, an "=" in a name, a name read as a comment or a section; nothing changes),
// EACCES, EPERM, EROFS or EISDIR for a file that may not be written or cannot be read (the change
// is dropped and the file left as it was); any other failure (a missing folder, a full disk) keeps the change
// for the next flush.
bool LDatFileSetValue(const char* file, const char* section, const char* name, const char* value);
// Several values of one section in one locked step.
bool LDatFileSetValues(const char* file, const char* section,
                       const std::vector<std::pair<std::string, std::string>>& values);
// Saves the file when a change is still unwritten; false when that failed.
bool LDatFileFlush(const char* file);
// Drops files untouched for kLDatFileIdleMs (writing them first when needed), then saves the rest.
bool LDatFileFlush();
// The file's sections, each with its values in file order, as re-read now.
LDatFileSections LDatFileContents(const char* file);

// Typed values stored as text in data files.
class LDatFile {
 public:
  static void SetLong(const char* file, const char* section, const char* name, long value);
  static long GetLong(const char* file, const char* section, const char* name, long defaultValue);
  static void SetBool(const char* file, const char* section, const char* name, bool value);
  // True when the text begins with "t"; an absent value reads as defaultValue.
  static bool GetBool(const char* file, const char* section, const char* name, bool defaultValue);
  // A time of day in seconds, stored as "HH:MM:SS"; missing fields of a stored text are 0.
  static void SetDayTime(const char* file, const char* section, const char* name, int seconds);
  static int GetDayTime(const char* file, const char* section, const char* name, int defaultValue);
  // Decibels from -128 to 127, stored as "%ddB" ("--dB" for -128).
  static void SetDB(const char* file, const char* section, const char* name, int8_t value);
  static int8_t GetDB(const char* file, const char* section, const char* name, int8_t defaultValue);
  // Sound times in milliseconds, stored as "H:MM:SS.mmm".
  static void SetSoundTime(const char* file, const char* section, const char* name, int32_t ms);
  static int32_t GetSoundTime(const char* file, const char* section, const char* name, int32_t defaultValue);
  // Numbered lists: the count is "<prefix>count", the items "<prefix><index><suffix>".
  static int GetListCount(const char* file, const char* section, const char* prefix);
  static void SetListCount(const char* file, const char* section, const char* prefix, int count);
  // Stores count + 1 and returns the old count.
  static int AddList(const char* file, const char* section, const char* prefix);
  static void MoveListItem(const char* file, const char* section, const char* prefix, const char* suffix, int from,
                           int to);
};

// The parse of a decibel text: digits accumulate, other characters are skipped, a "-" makes the
// value negative and a second one sets the magnitude to 127; held to -128 … 127.
int8_t LdBFromText(const char* text);
