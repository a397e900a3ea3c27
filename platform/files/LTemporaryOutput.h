#pragma once
// An output written under a temporary name beside it and renamed over it only when complete, so
// that a failed or interrupted write never leaves a file that looks finished.

#include <string>

// A file created beside the output (mode 0666 less the umask) that becomes the output only on
// Commit; otherwise it is removed when the object goes.
class LTemporaryOutput {
 public:
  explicit LTemporaryOutput(const std::string& output);
  ~LTemporaryOutput();
  LTemporaryOutput(const LTemporaryOutput&) = delete;
  LTemporaryOutput& operator=(const LTemporaryOutput&) = delete;

  // The open descriptor (-1 when the file could not be created; errno says why). Whoever takes
  // it closes it.
  int TakeDescriptor();
  const std::string& Path() const { return temporary; }
  // Renames the file over the output; false (errno set, the file removed) when that failed.
  bool Commit();

 private:
  std::string output;
  std::string temporary;
  int descriptor;
  bool committed = false;
};
