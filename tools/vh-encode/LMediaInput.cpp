/*
 * Reads pictures through LMediaFileReader. Open applies the damage policy and the cut, and
 * ReadPicture either records damage and reads on or stops at it. Next either hands on each picture
 * with its own time, or places pictures on the constant rate's grid. Two buffers are swapped so
 * that the last picture sent stays in shown for repeats.
 */
#include "tools/vh-encode/LMediaInput.h"

#include <cmath>
#include <utility>

bool LMediaInput::Open(const std::string& path, const Options& given, std::string& error) {
  options = given;
  if (!reader.Open(path, error)) return false;
  if (!options.keepGoing) reader.StopAtDamage();
  // The cut is requested only when a start or a duration was given.
  if ((options.start > 0 || options.duration >= 0) && !reader.Cut(options.start, options.duration, error)) return false;
  return true;
}

int64_t LMediaInput::ExpectedPictures() const {
  LRational rate = reader.FrameRate();
  // For example, 10.02 s at 30000/1001 gives 300.3, which rounds to 300.
  return std::llround(reader.DurationSeconds() * rate.num / rate.den);
}

bool LMediaInput::ReadPicture(int64_t& time, std::string& error) {
  for (;;) {
    switch (reader.Read(*incoming, time)) {
      case LMediaFileReader::kPicture: return true;
      case LMediaFileReader::kEnd: return false;
      case LMediaFileReader::kDamaged: {
        std::string told = reader.Demuxer().Path() + ": damaged " + reader.LastDamage().Describe();
        if (options.keepGoing) {
          damage.push_back(told);
          continue;
        }
        error = told + " (reading stopped there; --keep-going reads on past damage)";
        return false;
      }
    }
  }
}

bool LMediaInput::Next(LImageBuffer*& picture, int64_t& time, std::string& error) {
  error.clear();
  // After the swap, shown holds the returned picture and incoming is the buffer to fill next.
  if (!options.constantRate) {
    if (!ReadPicture(time, error)) return false;
    picture = incoming;
    std::swap(incoming, shown);
    return true;
  }
  LRational rate = reader.FrameRate(), base = reader.TimeBase();
  while (waitingSlot < 0) {
    int64_t read = 0;
    if (!ReadPicture(read, error)) return false;
    // The slot of the grid nearest to the picture's time.
    int64_t slot = LRescaleRational(read, base, LRational{rate.den, rate.num}, kLRoundNearest);
    if (slot < nextSlot) {
      ++dropped;  // another picture already fills its slot
      continue;
    }
    waitingSlot = slot;
  }
  // Only a picture on the very next slot is swapped in. Otherwise shown is sent again and the
  // picture keeps waiting.
  if (waitingSlot == nextSlot) {
    std::swap(incoming, shown);
    waitingSlot = -1;
  } else {
    ++repeated;  // a gap before the waiting picture: the one before it stays
  }
  picture = shown;
  time = nextSlot++;
  return true;
}
