#pragma once
// Reads an H.264 elementary stream in Annex-B form (start codes before every NAL unit, as
// encoders write raw .h264 files) and hands it out one access unit at a time, with whether it
// holds an IDR picture. An access unit begins with an access unit delimiter, a parameter set or
// SEI after the previous picture's slices, or a slice that starts a new picture
// (first_mb_in_slice 0). Streams with B slices are refused: their pictures come out of order and
// a reader without the decoder's reordering cannot give them times.
//
// Input is not trusted: a NAL unit or an access unit larger than kMaxUnitBytes, or no sequence
// and picture parameter sets within the first kParameterSetsWithin bytes, is refused as soon as
// it shows, and the reader never holds more than one unit and one read.

#include <cstdint>
#include <string>
#include <vector>

struct LH264AccessUnit {
  std::vector<uint8_t> bytes;  // the NAL units with their start codes, as in the file
  bool isKeyFrame = false;     // holds an IDR slice
  bool hasDelimiter = false;   // begins with an access unit delimiter
};

class LH264StreamReader {
 public:
  enum Result { kUnit, kEnd, kError };
  static constexpr size_t kMaxUnitBytes = size_t(64) << 20;
  static constexpr uint64_t kParameterSetsWithin = uint64_t(16) << 20;

  LH264StreamReader() = default;
  ~LH264StreamReader();
  LH264StreamReader(const LH264StreamReader&) = delete;
  LH264StreamReader& operator=(const LH264StreamReader&) = delete;

  bool Open(const std::string& path);
  Result Next(LH264AccessUnit& unit);

  const std::string& ErrorText() const { return errorText; }
  uint64_t BytesRead() const { return bytesRead; }
  uint64_t FileSize() const { return fileSize; }
  // The picture size of the last sequence parameter set read (0 before one).
  uint32_t PictureWidth() const { return pictureWidth; }
  uint32_t PictureHeight() const { return pictureHeight; }

 private:
  struct NalInfo {
    int type;
    bool startsPicture;  // a slice with first_mb_in_slice 0
    bool isBSlice;
  };
  bool Refill();
  bool WithinBounds();
  NalInfo Inspect(size_t payload);
  Result Fail(const std::string& text);
  Result Emit(size_t end, LH264AccessUnit& unit);

  int descriptor = -1;
  std::string path;
  std::vector<uint8_t> buffer;
  size_t unitStart = 0;  // first byte of the access unit being gathered
  size_t scan = 0;       // where the search for the next start code goes on
  size_t nalStart = 0;   // first byte of the last NAL unit found
  bool atEnd = false;
  bool unitHasNal = false;
  bool unitHasSlice = false;
  LH264AccessUnit pending;  // what is known of the unit being gathered
  uint64_t bytesRead = 0;
  uint64_t fileSize = 0;
  uint64_t unitsRead = 0;
  uint32_t pictureWidth = 0;
  uint32_t pictureHeight = 0;
  bool sawSequenceParameters = false;
  bool sawPictureParameters = false;
  std::string errorText;
};
