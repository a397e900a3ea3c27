#pragma once
// An output written under a temporary name beside it and renamed over it only when complete, so
// that a failed or interrupted write never leaves a file that looks finished. The temporary file
// is registered with the stop cleanup (LStopCleanup.h): a program stopped by a signal removes it.

#include <initializer_list>
#include <string>

// A file created beside the output that becomes the output only on Commit; otherwise it is
// removed when the object goes. The output is written into what its name names: through symbolic
// links (the link stays, its target is replaced), and an existing file keeps its mode bits and,
// where allowed, its owner and group; a new file gets 0666 less the umask.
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
  const std::string& Output() const { return output; }  // links followed
  // Renames the file over the output; false (errno set, the file removed) when that failed.
  bool Commit();

 private:
  friend bool LCommitTogether(std::initializer_list<LTemporaryOutput*> outputs);
  bool Rename();
  void Release();

  std::string output;
  std::string temporary;
  int descriptor = -1;
  int stopSlot = -1;
  bool committed = false;
};

// Renames several outputs into place, in order, as one: when a rename fails, the outputs already
// renamed are removed again (errno is that of the failure), and a stop between the renames removes
// them too. True when all are in place.
bool LCommitTogether(std::initializer_list<LTemporaryOutput*> outputs);
