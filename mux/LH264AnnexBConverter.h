#pragma once
// H.264 access units as the containers keep them, made into the Annex-B bytes a transport stream
// carries: MP4 and Matroska store NAL units behind a length of 1 to 4 bytes and the parameter sets
// in their decoder configuration ('avcC'); transport streams and bare streams are Annex-B already.
// Every key frame leaves with the sequence and picture parameter sets in front of it when it has
// none of its own, so that a player may start there. The parameter sets met in the stream replace
// the configuration's from then on.
//
// A key frame is an IDR picture, or, in a stream of open GOPs, an I picture that a recovery point
// SEI marks as a place to start decoding: the containers' own key flags disagree on the second.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class LH264AnnexBConverter {
 public:
  // The container's decoder configuration: an 'avcC' record (length-prefixed units follow), or
  // nothing or Annex-B parameter sets (Annex-B units follow). False, with the reason, for a
  // record that cannot be read.
  bool Configure(const uint8_t* configuration, size_t size, std::string& error);

  // One access unit in Annex-B (4-byte start codes in front of every unit); false, with the
  // reason, when a unit's length runs past the packet or the packet holds no unit.
  bool Convert(const uint8_t* data, size_t size, std::vector<uint8_t>& out, std::string& error);
  // Of the unit converted last: an IDR picture, or an I picture at a recovery point.
  bool KeyFrame() const { return keyFrame; }

  // The sequence and picture parameter sets known so far, each behind a start code.
  std::vector<uint8_t> ParameterSets() const;
  bool LengthPrefixed() const { return lengthSize > 0; }

 private:
  struct Unit {
    const uint8_t* data;
    size_t size;
  };
  bool SplitUnits(const uint8_t* data, size_t size, std::string& error);
  void Remember(const Unit& unit);

  int lengthSize = 0;  // bytes of each unit's length; 0: Annex-B
  std::map<uint32_t, std::vector<uint8_t>> sequenceSets, pictureSets;  // by their ids
  std::vector<Unit> units;
  bool keyFrame = false;
};
