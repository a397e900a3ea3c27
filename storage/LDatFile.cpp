#include "storage/LDatFile.h"

#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>

#include "platform/files/LAtomicFile.h"
#include "sound/LSoundTime.h"
#include "storage/LHashTable.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;
using Sections = std::vector<std::pair<std::string, Items>>;

constexpr size_t kFieldLimit = kLDatFileFieldSize - 1;
constexpr unsigned int kReadLockMs = 2000;
// Writers wait longer than readers: giving up would lose another writer's update.
constexpr unsigned int kWriteLockMs = 10000;

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string Field(const std::string& text) { return text.substr(0, kFieldLimit); }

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
};

Stamp StampOf(const std::string& path) {
  struct stat status {};
  Stamp stamp;
  if (::stat(path.c_str(), &status) != 0) return stamp;
  stamp = {true, status.st_dev, status.st_ino, int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
           int64_t(status.st_size)};
  return stamp;
}

class DatFile {
 public:
  explicit DatFile(std::string path) : path(std::move(path)) {}

  // Takes the file's content when it changed on disk since it was last read or written.
  void ReloadIfChanged() {
    Stamp now = StampOf(path);
    if (now == seen) return;
    std::string text;
    if (now.exists && LReadFileContents(path, text)) {
      sections = LDatFileParse(text);
    } else if (!now.exists) {
      sections.clear();
    }
    seen = now;
  }

  bool Save() {
    std::string text = LDatFileFormat(sections);
    if (!LReplaceFileContents(path, text.data(), text.size(), 0666)) return false;  // stays dirty
    seen = StampOf(path);
    dirty = false;
    return true;
  }

  Items* FindSection(const char* name) {
    for (auto& [sectionName, items] : sections)
      if (SameName(sectionName, name)) return &items;
    return nullptr;
  }

  const std::string* Find(const char* section, const char* name) {
    Items* items = FindSection(section);
    if (!items) return nullptr;
    for (const auto& [key, value] : *items)
      if (SameName(key, name)) return &value;
    return nullptr;
  }

  // One change in memory; the caller saves.
  void Apply(const char* section, const char* name, const char* value) {
    Items* items = FindSection(section);
    if (!items) {
      if (!name || !value) return;
      sections.push_back({Field(section), {}});
      items = &sections.back().second;
    }
    if (!name) {
      sections.erase(std::find_if(sections.begin(), sections.end(),
                                  [&](const auto& entry) { return &entry.second == items; }));
      return;
    }
    auto item = std::find_if(items->begin(), items->end(), [&](const auto& entry) { return SameName(entry.first, name); });
    if (!value) {
      if (item != items->end()) items->erase(item);
    } else if (item != items->end()) {
      item->second = Field(value);
    } else {
      items->push_back({Field(name), Field(value)});
    }
  }

  std::string path;
  int64_t lastAccessMs = 0;
  bool dirty = false;
  Stamp seen;
  Sections sections;
};

class DatSystem {
 public:
  static DatSystem& Instance() {
    static DatSystem system;
    return system;
  }
  ~DatSystem() { FlushAll(); }

  std::recursive_mutex lock;

  // The cached file of that path (null when it is not cached).
  DatFile* Cached(const char* path) {
    auto it = std::find_if(files.begin(), files.end(), [&](const DatFile& file) { return SameName(file.path, path); });
    return it == files.end() ? nullptr : &*it;
  }

  // The file, cached from now on when it was not, marked as used now.
  DatFile& Touch(const char* path) {
    DatFile* file = Cached(path);
    if (!file) file = &files.emplace_front(path);
    file->lastAccessMs = NowMs();
    return *file;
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
    LFileLock hold(file.path, LOCK_EX, kWriteLockMs);
    return file.Save();
  }

 private:
  std::list<DatFile> files;  // newest first
};

// Applies changes as one step: locked, re-read, changed, replaced.
bool Change(const char* path, const char* section, const std::vector<std::pair<const char*, const char*>>& changes) {
  if (!path || !section) return false;
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  DatFile& file = system.Touch(path);
  LFileLock hold(file.path, LOCK_EX, kWriteLockMs);
  file.ReloadIfChanged();
  for (const auto& [name, value] : changes) file.Apply(section, name, value);
  file.dirty = true;
  return file.Save();
}

}  // namespace

std::string LDatFileFormat(const Sections& sections) {
  std::string text;
  for (const auto& [name, items] : sections) {
    text += "[" + name + "]\r\n";
    for (const auto& [key, value] : items) text += key + "=" + value + "\r\n";
    text += "\r\n";
  }
  return text;
}

Sections LDatFileParse(const std::string& text) {
  Sections sections;
  Items* current = nullptr;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // A line longer than the limit is read up to it; the rest of it is skipped, never taken for a
    // line of its own.
    std::string line = text.substr(at, std::min(end - at, kLDatFileLineLimit));
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      std::string name = Field(line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1));
      auto found = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return SameName(s.first, name.c_str()); });
      if (found == sections.end()) {
        sections.push_back({name, {}});
        found = sections.end() - 1;
      }
      current = &found->second;
      continue;
    }
    size_t equals = line.find('=');
    if (!current || equals == std::string::npos) continue;
    std::string name = Field(line.substr(0, equals)), value = Field(line.substr(equals + 1));
    auto item = std::find_if(current->begin(), current->end(), [&](const auto& i) { return SameName(i.first, name.c_str()); });
    if (item != current->end())
      item->second = value;
    else
      current->push_back({name, value});
  }
  return sections;
}

bool LDatFileGetValue(const char* path, const char* section, const char* name, const char* defaultValue,
                      char out[kLDatFileFieldSize]) {
  const char* fallback = defaultValue ? defaultValue : "";
  std::snprintf(out, kLDatFileFieldSize, "%s", fallback);
  if (!path || !section || !name) return false;
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  DatFile& file = system.Touch(path);
  {
    LFileLock hold(file.path, LOCK_SH, kReadLockMs);
    file.ReloadIfChanged();
  }
  const std::string* value = file.Find(section, name);
  if (!value) return false;
  std::snprintf(out, kLDatFileFieldSize, "%s", value->c_str());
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

Sections LDatFileContents(const char* path) {
  DatSystem& system = DatSystem::Instance();
  std::lock_guard<std::recursive_mutex> guard(system.lock);
  DatFile& file = system.Touch(path);
  LFileLock hold(file.path, LOCK_SH, kReadLockMs);
  file.ReloadIfChanged();
  return file.sections;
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
