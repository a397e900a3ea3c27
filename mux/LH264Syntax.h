#pragma once
// The little of H.264's syntax the writers need (ISO/IEC 14496-10): NAL units in Annex-B bytes,
// Exp-Golomb reads over a payload without its emulation prevention bytes, the picture size and
// scan of a sequence parameter set, and the access unit delimiter BDAV players expect first.

#include <cstddef>
#include <cstdint>

#include "foundation/LMediaPacket.h"

enum LH264NalType {
  kH264Slice = 1,
  kH264SlicePartitionA = 2,
  kH264IDRSlice = 5,
  kH264SEI = 6,
  kH264SPS = 7,
  kH264PPS = 8,
  kH264Delimiter = 9,
};

inline bool LIsH264Slice(int type) { return type >= kH264Slice && type <= kH264IDRSlice; }

// The position of the first start code (00 00 01) at or after from, or LAnnexBUnits::kNotFound.
size_t LFindAnnexBStartCode(const uint8_t* data, size_t size, size_t from);

// The NAL units of Annex-B bytes, one after another.
class LAnnexBUnits {
 public:
  static constexpr size_t kNotFound = size_t(-1);
  struct Unit {
    size_t begin = 0;    // its start code (with a leading zero byte when there is one)
    size_t payload = 0;  // its header byte
    int type = 0;
  };
  LAnnexBUnits(const uint8_t* data, size_t size) : data(data), size(size) {}
  // False when no unit is left (bytes before the first start code are skipped).
  bool Next(Unit& unit);
  // Where the unit ends: the next unit's begin, or the end of the bytes. Found only when asked, so
  // that walking the units before a picture's slices does not read the slices.
  size_t End(const Unit& unit) const;

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
};

// Exp-Golomb and fixed-width reads over the start of a NAL unit's payload, skipping emulation
// prevention bytes; every read fails (false) past the end.
class LRbspBits {
 public:
  LRbspBits(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool ReadBits(int count, uint32_t& value);
  bool ReadUE(uint32_t& value);
  bool ReadSE(int32_t& value);

 private:
  int ReadBit();
  const uint8_t* data;
  size_t size;
  size_t byte = 0;
  int bitInByte = 0;
};

struct LH264PictureFormat {
  uint32_t width = 0, height = 0;  // after cropping
  bool interlaced = false;         // coded as fields or frame/field adaptive (frame_mbs_only_flag 0)
  // The timing information of the video usability information: a frame lasts 2 ticks of
  // unitsInTick / timeScale seconds. 0 when the parameter set has none (or it cannot be read).
  uint32_t unitsInTick = 0, timeScale = 0;
  bool fixedFrameRate = false;  // every picture lasts the same (fixed_frame_rate_flag)
};

// From a sequence parameter set's payload after its header byte; false when it cannot be read.
bool LReadH264PictureFormat(const uint8_t* payload, size_t size, LH264PictureFormat& format);

// The picture format of the first sequence parameter set among Annex-B bytes; false when none can
// be read. Looks no further than the first slice.
bool LFindH264PictureFormat(const uint8_t* data, size_t size, LH264PictureFormat& format);

// BDAV players expect every access unit to begin with an access unit delimiter. Where the packet
// has one before its first slice but behind other units (parameter sets put in front of a
// picture), it is moved to the front; where it has none, 00 00 00 01 09 F0 is put in front. False
// when the packet cannot hold it.
bool LEnsureAccessUnitDelimiter(LMediaPacket& packet);
