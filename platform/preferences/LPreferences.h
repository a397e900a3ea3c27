#pragma once
// Per-user preferences: one domain (an application identifier) maps keys to texts and lives in
// one file, "<folder>/<identifier>.prefs". Changes are kept in the process until Synchronize,
// which takes the domain's file lock, reads the file again, applies this process's changes on top
// and replaces the file atomically; so two processes that change different keys at the same time
// both keep their change, and a crash never leaves half a file. Reads see other processes'
// synchronised changes (the file is read again when it has been replaced).
//
// File format (UTF-8 text): the line "videohelper-preferences 1", then one line per key in byte
// order: the key, a tab, the value; backslash, tab, CR and LF inside either are written as
// \\, \t, \r and \n. Lines without a tab are ignored.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class LPreferencesDomain {
 public:
  LPreferencesDomain(const std::string& folder, const std::string& identifier);

  // The domain com.quillfern.videohelper of the current user, in $XDG_CONFIG_HOME/videohelper
  // (by default ~/.config/videohelper), made on first use.
  static LPreferencesDomain& CurrentUser();

  bool CopyValue(const std::string& key, std::string& value);
  void SetValue(const std::string& key, const std::string& value);
  void RemoveValue(const std::string& key);
  // Every key, in byte order.
  std::vector<std::string> CopyKeyList();
  // Writes this process's changes; false when the file could not be written (the changes stay
  // pending and are tried again by the next Synchronize).
  bool Synchronize();

  const std::string& Path() const { return path; }

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    long long modified = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  // Re-reads the file when it is another one than last read; caller holds mutex.
  void Refresh();
  FileIdentity IdentityOfFile() const;
  std::map<std::string, std::string> ReadFile() const;
  std::string Serialise(const std::map<std::string, std::string>& values) const;

  std::string path;
  std::mutex mutex;
  FileIdentity lastRead;
  std::map<std::string, std::string> stored;                     // as in the file when last read
  std::map<std::string, std::optional<std::string>> pending;      // not yet synchronised; nullopt removes
};

// $XDG_CONFIG_HOME/videohelper (by default ~/.config/videohelper), created with mode 0700;
// empty when there is no home folder.
std::string LGetPreferencesFolder();
