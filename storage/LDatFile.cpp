#include "storage/LDatFile.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>

#include "platform/files/LAtomicFile.h"
#include "sound/LSoundTime.h"
#include "storage/LHashTable.h"

namespace {

constexpr unsigned int kReadLockMs = 2000;
// Writers wait longer than readers: giving up would lose another writer's update.
constexpr unsigned int kWriteLockMs = 10000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What identifies a version of the file on disk: a replacement has a new inode even when its size
// and time are the same.
struct Stamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modifiedNs = 0;
  int64_t size = 0;
  bool operator==(const Stamp&) const = default;
  bool SameFile(const Stamp& other) const {
    return exists && other.exists && device == other.device && inode == other.inode;
  }
};

Stamp StampOf(const struct stat& status) {
  return {true, status.st_dev, status.st_ino, int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
          int64_t(status.st_size)};
}

Stamp StampOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? StampOf(status) : Stamp{};
}

// A failure that trying again cannot mend: the file may not be written.
bool Refused(int error) { return error == EACCES || error == EPERM || error == EROFS || error == EISDIR || error == EINVAL; }

class DatFile {
 public:
  explicit DatFile(std::string path) : path(std::move(path)) {}

  // Takes the file's content when it changed on disk since it was last read or written; lockToRead
  // is false for a caller that holds the file's lock already.
  void ReloadIfChanged(bool lockToRead) {
    Stamp now = StampOf(path);
    if (now == seen && !readError) return;
    text = LDatFileText();
    seen = now;
    readError = 0;
    if (!now.exists) return;
    std::optional<LReplacedFileLock> hold;
    if (lockToRead) hold.emplace(path, LOCK_SH, kReadLockMs);
    std::string bytes;
    if (LReadFileContents(path, bytes)) {
      text = LDatFileText(bytes);
    } else {
      readError = errno ? errno : EIO;
      seen = Stamp{};  // unreadable: read as empty, and tried again next time
    }
  }

  // The version written is what is now known: the lock held is on the file it replaced, so another
  // process may have replaced it again before a look at the name.
  bool Save() {
    std::string bytes = text.Text();
    struct stat written {};
    if (!LRewriteFileContents(path, bytes.data(), bytes.size(), 0666, &written)) return false;  // stays dirty
    seen = StampOf(written);
    dirty = false;
    return true;
  }

  std::string path;  // the name it was last used by, which it is written through
  int64_t lastAccessMs = 0;
  bool dirty = false;
  int readError = 0;  // why the file on disk could not be read (0: it was, or there is none)
  Stamp seen;
  LDatFileText text;
};

class DatSystem {
 public:
  static DatSystem& Instance() {
    static DatSystem system;
    return system;
  }
  ~DatSystem() { FlushAll(); }

  std::recursive_mutex lock;

  // The cached file a path names (null when it is not cached): the same file on disk whatever
  // name reaches it, or, before it exists, the same path.
  DatFile* Cached(const char* path) {
    Stamp now = StampOf(path);
    for (DatFile& file : files)
      if (file.seen.SameFile(now)) return &file;
    for (DatFile& file : files)
      if (file.path == path) return &file;
    return nullptr;
  }

  // The file, cached from now on when it was not, marked as used now through this name.
  DatFile& Touch(const char* path) {
    DatFile* file = Cached(path);
    if (!file) file = &files.emplace_front(path);
    file->path = path;
    file->lastAccessMs = NowMs();
    return *file;
  }

  void Forget(DatFile& file) {
    files.remove_if([&](const DatFile& cached) { return &cached == &file; });
  }

  bool FlushAll() {
    bool saved = true;
    int64_t now = NowMs();
    for (auto it = files.begin(); it != files.end();) {
      if (now - it->lastAccessMs < kLDatFileIdleMs) {
        ++it;
        continue;
      }
      saved = (!it->dirty || SaveLocked(*it)) && saved;
      it = files.erase(it);
    }
    for (DatFile& file : files) saved = (!file.dirty || SaveLocked(file)) && saved;
    return saved;
  }

  // A pending change written under the file's lock, over what is on disk now.
  bool SaveLocked(DatFile& file) {
    LReplacedFileLock hold(file.path, LOCK_EX, kWriteLockMs);
    return file.Save();
  }

 private:
  std::list<DatFile> files;  // newest first
};

// Applies changes as one step: locked, re-read, changed, replaced. A null name deletes the section.
bool Change(const char* path, const char* section, const std::vector<std::pair<const char*, const char*>>& changes) {
  if (!path || !section) {
    errno = EINVAL;
    return false;
  }
  for (const auto& [name, value] : changes) {
    if (!LDatFileText::Storable(section, name ? name : "", value ? value : "")) {
      errno = EINVAL;
      return false;
    }
  }
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  DatFile& file = system.Touch(path);
  LReplacedFileLock hold(file.path, LOCK_EX, kWriteLockMs);
  file.ReloadIfChanged(false);
  if (file.readError) {  // a file that cannot be read cannot be changed without losing the rest of it
    errno = file.readError;
    system.Forget(file);
    return false;
  }
  for (const auto& [name, value] : changes) {
    if (name)
      file.text.Set(section, name, value);
    else
      file.text.DeleteSection(section);
  }
  file.dirty = true;
  if (file.Save()) return true;
  int error = errno;
  if (Refused(error)) system.Forget(file);  // the change goes; the cache reads the file anew
  errno = error;
  return false;
}

}  // namespace

bool LDatFileGetValue(const char* path, const char* section, const char* name, const char* defaultValue,
                      char out[kLDatFileFieldSize]) {
  const char* fallback = defaultValue ? defaultValue : "";
  std::snprintf(out, kLDatFileFieldSize, "%s", fallback);
  if (!path || !section || !name) return false;
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  DatFile& file = system.Touch(path);
  file.ReloadIfChanged(true);
  std::string value;
  if (!file.text.Find(section, name, value)) return false;
  std::snprintf(out, kLDatFileFieldSize, "%s", value.c_str());
  return true;
}

bool LDatFileSetValue(const char* file, const char* section, const char* name, const char* value) {
  return Change(file, section, {{name, value}});
}

bool LDatFileSetValues(const char* file, const char* section, const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::pair<const char*, const char*>> changes;
  for (const auto& [name, value] : values) changes.push_back({name.c_str(), value.c_str()});
  return Change(file, section, changes);
}

bool LDatFileFlush(const char* path) {
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  DatFile* file = path ? system.Cached(path) : nullptr;
  return !file || !file->dirty || system.SaveLocked(*file);
}

bool LDatFileFlush() {
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  return system.FlushAll();
}

LDatFileSections LDatFileContents(const char* path) {
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  DatFile& file = system.Touch(path);
  file.ReloadIfChanged(true);
  return file.text.Sections();
}

// ---- typed values ----

namespace {

std::string Get(const char* file, const char* section, const char* name, const char* defaultValue) {
  char value[kLDatFileFieldSize];
  LDatFileGetValue(file, section, name, defaultValue, value);
  return value;
}

void Set(const char* file, const char* section, const char* name, const std::string& value) {
  LDatFileSetValue(file, section, name, value.c_str());
}

std::string ListName(const char* prefix, int index, const char* suffix) {
  return std::string(prefix ? prefix : "") + std::to_string(index) + (suffix ? suffix : "");
}

}  // namespace

void LDatFile::SetLong(const char* file, const char* section, const char* name, long value) {
  Set(file, section, name, std::to_string(value));
}

long LDatFile::GetLong(const char* file, const char* section, const char* name, long defaultValue) {
  std::string text = Get(file, section, name, "");
  if (text.empty()) return defaultValue;
  return std::strtol(text.c_str(), nullptr, 10);  // saturates at the limits of long
}

void LDatFile::SetBool(const char* file, const char* section, const char* name, bool value) {
  Set(file, section, name, value ? "true" : "false");
}

bool LDatFile::GetBool(const char* file, const char* section, const char* name, bool defaultValue) {
  return Get(file, section, name, defaultValue ? "true" : "")[0] == 't';
}

void LDatFile::SetDayTime(const char* file, const char* section, const char* name, int seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  Set(file, section, name, text);
}

int LDatFile::GetDayTime(const char* file, const char* section, const char* name, int defaultValue) {
  std::string text = Get(file, section, name, "");
  if (text.empty()) return defaultValue;
  long fields[3] = {0, 0, 0};  // fields the text leaves out are 0
  std::sscanf(text.c_str(), "%ld:%ld:%ld", &fields[0], &fields[1], &fields[2]);
  long long seconds = (long long)fields[0] * 3600 + (long long)fields[1] * 60 + fields[2];
  return int(std::clamp<long long>(seconds, INT_MIN, INT_MAX));
}

int8_t LdBFromText(const char* text) {
  int64_t magnitude = 0;
  int minus = 0;
  for (const char* c = text ? text : ""; *c; ++c) {
    if (*c >= '0' && *c <= '9') magnitude = std::min<int64_t>(magnitude * 10 + (*c - '0'), 1000);
    if (*c == '-' && ++minus == 2) magnitude = 127;
  }
  int64_t value = minus ? -magnitude : magnitude;
  return int8_t(std::clamp<int64_t>(value, -128, 127));
}

void LDatFile::SetDB(const char* file, const char* section, const char* name, int8_t value) {
  Set(file, section, name, value == -128 ? std::string("--dB") : std::to_string(value) + "dB");
}

int8_t LDatFile::GetDB(const char* file, const char* section, const char* name, int8_t defaultValue) {
  std::string text = Get(file, section, name, "");
  return text.empty() ? defaultValue : LdBFromText(text.c_str());
}

void LDatFile::SetSoundTime(const char* file, const char* section, const char* name, int32_t ms) {
  Set(file, section, name, LSoundTime{ms}._GetText());
}

int32_t LDatFile::GetSoundTime(const char* file, const char* section, const char* name, int32_t defaultValue) {
  std::string text = Get(file, section, name, "");
  if (text.empty()) return defaultValue;
  LSoundTime time;
  time.SetText(text.c_str());
  return time.ms;
}

int LDatFile::GetListCount(const char* file, const char* section, const char* prefix) {
  return int(GetLong(file, section, (std::string(prefix ? prefix : "") + "count").c_str(), 0));
}

void LDatFile::SetListCount(const char* file, const char* section, const char* prefix, int count) {
  SetLong(file, section, (std::string(prefix ? prefix : "") + "count").c_str(), count);
}

int LDatFile::AddList(const char* file, const char* section, const char* prefix) {
  int count = GetListCount(file, section, prefix);
  SetListCount(file, section, prefix, count + 1);
  return count;
}

void LDatFile::MoveListItem(const char* file, const char* section, const char* prefix, const char* suffix, int from,
                            int to) {
  std::string fromName = ListName(prefix, from, suffix), toName = ListName(prefix, to, suffix);
  char value[kLDatFileFieldSize];
  if (!LDatFileGetValue(file, section, fromName.c_str(), "", value)) return;
  Change(file, section, {{fromName.c_str(), nullptr}, {toName.c_str(), value}});
}

// Declared with the tables; defined here, with the files it writes to.
void LHashTable::SaveDatFile(const char* file, const char* section) const {
  std::vector<std::pair<std::string, std::string>> values;
  for (LRBTreeConstIterator<LStringLongKey, LStringLong> it(tree); it; ++it)
    values.push_back({it->key.c_str(), it->value->c_str()});
  LDatFileSetValues(file, section, values);
}
