#pragma once
// vh-encode's input from any media file FFmpeg reads (mediafile/LMediaFileReader.h): the pictures
// as the output needs them, the cut, and what damage does to the run. For outputs at a constant
// rate (AVI, BDAV) pictures are put on the frame rate's grid by their times: a picture that falls
// where another already is is dropped, a gap is filled by repeating the picture before it (the
// counts go into the summary). For outputs that carry times each picture keeps its own.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/LImageBuffer.h"
#include "foundation/LRational.h"
#include "mediafile/LMediaFileReader.h"

class LMediaInput {
 public:
  struct Options {
    double start = 0;         // seconds after the first picture
    double duration = -1;     // seconds, < 0: to the end
    bool constantRate = false;
    bool keepGoing = false;   // read on past damage
  };

  // False with a one-line reason.
  bool Open(const std::string& path, const Options& options, std::string& error);

  LMediaFileReader& Reader() { return reader; }
  const LMediaFileReader& Reader() const { return reader; }
  // Pictures to send, about (for progress; 0 when the file does not say how long it is).
  int64_t ExpectedPictures() const;

  // The next picture to send, and its time: in Reader().TimeBase() from the first picture, or for
  // a constant rate its index. False at the end; with `error` set when reading stopped at damage.
  bool Next(LImageBuffer*& picture, int64_t& time, std::string& error);

  int64_t Repeated() const { return repeated; }
  int64_t Dropped() const { return dropped + reader.DroppedPictures(); }
  // Each damage read past (with --keep-going), as a sentence naming the file.
  const std::vector<std::string>& Damage() const { return damage; }

 private:
  // Reads the next picture into `incoming`; false at the end or at damage that stops the run.
  bool ReadPicture(int64_t& time, std::string& error);

  LMediaFileReader reader;
  Options options;
  LImageBuffer pictures[2];
  LImageBuffer* incoming = &pictures[0];
  LImageBuffer* shown = &pictures[1];  // the last picture sent, repeated into gaps
  int64_t nextSlot = 0;                // of the constant rate's grid
  int64_t waitingSlot = -1;            // the slot of a picture read but not yet sent (-1: none)
  int64_t repeated = 0, dropped = 0;
  std::vector<std::string> damage;
};
