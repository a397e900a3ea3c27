/*
 * Reads an Annex-B file and cuts it into access units. Next finds each start code, calls Inspect
 * on the bytes after it, and decides from the unit state so far whether a new unit begins there.
 * If one does, Emit copies the bytes from unitStart up to the cut. Refill drops the bytes before
 * unitStart, shifts every offset by the same amount and appends one read. WithinBounds runs before
 * each refill. Open must succeed before Next reads anything.
 */
#include "mux/LH264StreamReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mux/LH264Syntax.h"

namespace {

constexpr size_t kReadSize = 1 << 20;
constexpr size_t kInspectBytes = 512;  // a slice header's start, or a sequence parameter set
constexpr size_t kNotFound = LAnnexBUnits::kNotFound;

// Whole mebibytes, rounded down.
std::string MiB(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

LH264StreamReader::~LH264StreamReader() {
  if (descriptor >= 0) ::close(descriptor);
}

bool LH264StreamReader::Open(const std::string& filePath) {
  path = filePath;
  descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    errorText = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  // fileSize stays 0 for a pipe or other non-regular file, and when fstat fails.
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) fileSize = uint64_t(status.st_size);
  // The most the buffer holds: one unit, one read and a NAL header to inspect. Reserved once, so
  // that growing never copies a large unit.
  buffer.reserve(kMaxUnitBytes + kReadSize + kInspectBytes + 4);
  return true;
}

// Checked before every read, so that hostile input is refused in bounded memory: no parameter
// sets early on (zeros, or not H.264 at all), or a NAL unit or access unit without end.
bool LH264StreamReader::WithinBounds() {
  // bytesRead counts everything read so far, not what the buffer holds now.
  if (!(sawSequenceParameters && sawPictureParameters) && bytesRead >= kParameterSetsWithin) {
    Fail("no sequence and picture parameter sets in the first " + MiB(kParameterSetsWithin) +
         ": not an H.264 elementary stream in Annex-B form");
    return false;
  }
  // nalStart is meaningful only once the current unit has a NAL, which unitHasNal tracks.
  if (unitHasNal && buffer.size() - nalStart > kMaxUnitBytes) {
    Fail("a NAL unit larger than " + MiB(kMaxUnitBytes));
    return false;
  }
  if (buffer.size() - unitStart > kMaxUnitBytes) {
    Fail("a picture larger than " + MiB(kMaxUnitBytes));
    return false;
  }
  return true;
}

// Returns kError so that callers can write `return Fail(...)`; the message is prefixed with the
// path.
LH264StreamReader::Result LH264StreamReader::Fail(const std::string& text) {
  errorText = path + ": " + text;
  return kError;
}

bool LH264StreamReader::Refill() {
  // The bytes before unitStart were already emitted. Dropping them keeps the buffer to the unit
  // being gathered plus one read, and every offset shifts down by unitStart.
  if (unitStart > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(unitStart));
    scan -= unitStart;
    nalStart -= unitStart;
    unitStart = 0;
  }
  size_t old = buffer.size();
  // Grows the buffer by a full read and then shrinks it to what arrived; after an error or at end
  // of file it shrinks back to its old size.
  buffer.resize(old + kReadSize);
  ssize_t got;
  do {
    got = ::read(descriptor, buffer.data() + old, kReadSize);
  } while (got < 0 && errno == EINTR);
  buffer.resize(old + (got > 0 ? size_t(got) : 0));
  if (got < 0) {
    Fail(std::string("read failed: ") + std::strerror(errno));
    return false;
  }
  if (got == 0) atEnd = true;
  bytesRead += uint64_t(got);
  return true;
}

LH264StreamReader::NalInfo LH264StreamReader::Inspect(size_t payload) {
  NalInfo info{buffer[payload] & 0x1F, false, false};
  // The bytes after the NAL header, capped at kInspectBytes. Next waits for the whole window
  // before inspecting, except at end of file.
  size_t available = std::min(kInspectBytes, buffer.size() - payload - 1);
  if (info.type == kH264PPS) sawPictureParameters = true;
  if (info.type == kH264SPS) {
    LH264PictureFormat format;
    // Each parsed sequence set replaces the picture size. One that cannot be parsed does not count
    // as seen.
    if (LReadH264PictureFormat(buffer.data() + payload + 1, available, format)) {
      pictureWidth = format.width;
      pictureHeight = format.height;
      sawSequenceParameters = true;
    }
    return info;
  }
  // Only types 1, 2 and 5 begin with first_mb_in_slice and slice_type.
  if (info.type != kH264Slice && info.type != kH264SlicePartitionA && info.type != kH264IDRSlice) return info;
  LRbspBits bits(buffer.data() + payload + 1, available);
  uint32_t firstMb = 0, sliceType = 0;
  if (!bits.ReadUE(firstMb)) return info;
  info.startsPicture = firstMb == 0;
  // slice_type 1 or 6 is a B slice; for example, 6 % 5 == 1.
  if (bits.ReadUE(sliceType)) info.isBSlice = sliceType % 5 == 1;
  return info;
}

LH264StreamReader::Result LH264StreamReader::Emit(size_t end, LH264AccessUnit& unit) {
  // The cut at `end` becomes the next unit's start. The flags come from pending before it is
  // reset.
  unit.bytes.assign(buffer.begin() + std::ptrdiff_t(unitStart), buffer.begin() + std::ptrdiff_t(end));
  unit.isKeyFrame = pending.isKeyFrame;
  unit.hasDelimiter = pending.hasDelimiter;
  unitStart = end;
  pending = LH264AccessUnit();
  unitHasNal = unitHasSlice = false;
  ++unitsRead;
  return kUnit;
}

LH264StreamReader::Result LH264StreamReader::Next(LH264AccessUnit& unit) {
  if (descriptor < 0) return Fail("not open");
  for (;;) {
    size_t startCode = LFindAnnexBStartCode(buffer.data(), buffer.size(), scan);
    // The start code counts only once its header byte and the whole inspection window after it are
    // buffered; until then more is read, unless the file has ended.
    bool inspectable = startCode != kNotFound && startCode + 3 + 1 + kInspectBytes <= buffer.size();
    if (!inspectable && !atEnd) {
      // With no start code found, later searches skip the old bytes but keep the last two, because
      // a start code may straddle a read. For example, if the buffer ends 00 00 and the next read
      // begins with 01, the search starts at the new bytes and looks back over those two.
      if (startCode == kNotFound && buffer.size() >= 2 && buffer.size() - 2 > scan) scan = buffer.size() - 2;
      if (!WithinBounds() || !Refill()) return kError;
      continue;
    }
    // The file has ended and no further NAL header follows, so the unit being gathered is the last
    // one.
    if (startCode == kNotFound || startCode + 3 >= buffer.size()) {
      if (unitsRead == 0 && !unitHasSlice)
        return Fail("no H.264 pictures found (is it an elementary stream in Annex-B form?)");
      if (!(sawSequenceParameters && sawPictureParameters))
        return Fail("no sequence and picture parameter sets: not a whole H.264 elementary stream");
      // Units after the last picture that hold no slice are dropped.
      if (!unitHasSlice) return kEnd;  // trailing units without a picture are dropped
      return Emit(buffer.size(), unit);
    }
    // Before the first NAL, only zero bytes may stand in front of the start code.
    if (unitsRead == 0 && !unitHasNal) {
      for (size_t i = unitStart; i < startCode; ++i)
        if (buffer[i] != 0) return Fail("does not begin with a start code: not an H.264 elementary stream in Annex-B form");
    }
    size_t begin = startCode;
    while (begin > unitStart && buffer[begin - 1] == 0) --begin;
    NalInfo nal = Inspect(startCode + 3);
    // Moves the scan past this start code, so the next search finds the following one.
    scan = startCode + 3;
    if (nal.isBSlice)
      return Fail("holds B slices (pictures out of order), which cannot be given times without decoding; "
                  "encode it without B-frames (x264: --bframes 0)");
    bool isSlice = LIsH264Slice(nal.type);
    bool beginsUnit = (nal.type == kH264Delimiter && unitHasNal) ||
                      (unitHasSlice && ((isSlice && nal.startsPicture) || nal.type == kH264SEI ||
                                        nal.type == kH264SPS || nal.type == kH264PPS || (nal.type >= 14 && nal.type <= 18)));
    // Emits before the flags below are updated, because Emit clears them; the flags set after it
    // then describe the new unit.
    Result result = beginsUnit ? Emit(begin, unit) : kError;
    nalStart = begin;
    // hasDelimiter is set only when the delimiter is the unit's first NAL.
    if (!unitHasNal && nal.type == kH264Delimiter) pending.hasDelimiter = true;
    unitHasNal = true;
    if (isSlice) unitHasSlice = true;
    // One IDR slice anywhere in the unit makes it a key frame.
    if (nal.type == kH264IDRSlice) pending.isKeyFrame = true;
    if (beginsUnit) return result;
  }
}
