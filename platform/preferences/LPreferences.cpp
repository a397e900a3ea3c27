/*
 * Keeps a domain's values as read from its file (`stored`) and this process's unwritten changes
 * (`pending`), both under one mutex. Reads look at `pending` first and read the file again only
 * when its device, inode, size or modification time differ from the last read. Synchronize applies
 * `pending` to a fresh read under the file lock, writes the escaped text and records the new
 * file's identity.
 */
#include "platform/preferences/LPreferences.h"

#include <sys/stat.h>

#include "platform/files/LAtomicFile.h"
#include "platform/folders/LFolders.h"

namespace {

constexpr const char* kHeader = "videohelper-preferences 1";

// Each character is escaped on its own: a key "a<TAB>b" is written as a, backslash, t, b.
void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// A backslash before any other character yields that character, so "\\\\" gives one backslash; a
// backslash at the very end is kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char code = text[++i];
      c = code == 't' ? '\t' : code == 'n' ? '\n' : code == 'r' ? '\r' : code;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string LGetPreferencesFolder() {
  std::string base = LGetXdgFolder("XDG_CONFIG_HOME", ".config");
  if (base.empty()) return "";
  std::string folder = base + "/videohelper";
  // When the folder cannot be made the path stays empty, and Synchronize with pending changes then
  // fails.
  return LMakeFolders(folder, 0700) ? folder : "";
}

LPreferencesDomain::LPreferencesDomain(const std::string& folder, const std::string& identifier)
    : path(folder.empty() ? "" : folder + "/" + identifier + ".prefs") {}

LPreferencesDomain& LPreferencesDomain::CurrentUser() {
  static LPreferencesDomain domain(LGetPreferencesFolder(), "com.quillfern.videohelper");
  return domain;
}

LPreferencesDomain::FileIdentity LPreferencesDomain::IdentityOfFile() const {
  struct stat info;
  FileIdentity identity;
  // A missing file gives the default identity, equal to the initial `lastRead`, so Refresh does
  // not read and `stored` stays empty.
  if (stat(path.c_str(), &info) != 0) return identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  // Nanoseconds since the epoch: 12 s and 5 ns give 12000000005.
  identity.modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return identity;
}

std::map<std::string, std::string> LPreferencesDomain::ReadFile() const {
  std::map<std::string, std::string> values;
  std::string text;
  if (!LReadFileContents(path, text)) return values;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Skipping the newline also makes a final newline end the loop without an empty line.
    start = end + 1;
    // Only a first line equal to the header is skipped; any other first line is read as a key
    // line.
    if (first) {
      first = false;
      if (line == kHeader) continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // A repeated key keeps its last value.
    values[Unescape(line.substr(0, tab))] = Unescape(line.substr(tab + 1));
  }
  return values;
}

std::string LPreferencesDomain::Serialise(const std::map<std::string, std::string>& values) const {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [key, value] : values) {
    AppendEscaped(text, key);
    text += '\t';
    AppendEscaped(text, value);
    text += '\n';
  }
  return text;
}

void LPreferencesDomain::Refresh() {
  FileIdentity identity = IdentityOfFile();
  if (identity == lastRead) return;
  stored = ReadFile();
  lastRead = identity;
}

bool LPreferencesDomain::CopyValue(const std::string& key, std::string& value) {
  std::lock_guard<std::mutex> hold(mutex);
  auto change = pending.find(key);
  if (change != pending.end()) {
    // A pending removal hides the key even when the file still holds it.
    if (!change->second) return false;
    value = *change->second;
    return true;
  }
  Refresh();
  auto found = stored.find(key);
  if (found == stored.end()) return false;
  value = found->second;
  return true;
}

void LPreferencesDomain::SetValue(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> hold(mutex);
  pending[key] = value;
}

void LPreferencesDomain::RemoveValue(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex);
  pending[key] = std::nullopt;
}

std::vector<std::string> LPreferencesDomain::CopyKeyList() {
  std::lock_guard<std::mutex> hold(mutex);
  Refresh();
  std::map<std::string, std::string> merged = stored;
  for (const auto& [key, value] : pending) {
    if (value)
      merged[key] = *value;
    else
      merged.erase(key);
  }
  std::vector<std::string> keys;
  keys.reserve(merged.size());
  for (const auto& entry : merged) keys.push_back(entry.first);
  return keys;
}

bool LPreferencesDomain::Synchronize() {
  std::lock_guard<std::mutex> hold(mutex);
  // With nothing to write this only re-reads, and succeeds even without a path.
  if (pending.empty()) {
    Refresh();
    return true;
  }
  if (path.empty()) return false;  // no home folder to keep preferences in
  LFileLock lock(path);
  if (!lock.Locked()) return false;
  // Read again under the lock, so keys other processes changed since the last read are kept and
  // only this process's keys are overwritten.
  std::map<std::string, std::string> values = ReadFile();
  for (const auto& [key, value] : pending) {
    if (value)
      values[key] = *value;
    else
      values.erase(key);
  }
  std::string text = Serialise(values);
  // On failure `pending` is left as it was for the next attempt.
  if (!LRewriteFileContents(path, text.data(), text.size(), 0600)) return false;
  pending.clear();
  stored = std::move(values);
  // Recording the written file's identity stops the next read from reading this process's own
  // write again.
  lastRead = IdentityOfFile();
  return true;
}
