#pragma once
// The frames of an MPEG audio layer III stream (a bare .mp3 file or the data of an MP3 WAVE
// file): ID3v2 tags before it are skipped, frames are found by their headers (each confirmed by
// the next one where the sync is lost), and a first frame carrying a Xing/Info or VBRI header is
// not sound. The LAME tag of an Info frame gives the encoder's delay and padding: the decoded
// stream then starts delay + 529 samples late (the decoder's own delay) and ends padding − 529
// samples early, so that its length is the original's.

#include <cstdint>
#include <string>
#include <vector>

struct LMP3FrameHeader {
  int version = 0;  // 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5)
  int sampleRate = 0;
  int channels = 0;
  int bitRate = 0;  // kbit/s
  uint32_t bytes = 0;            // the whole frame
  uint32_t samples = 0;          // per channel: 1152 or 576
  uint32_t sideInfoBytes = 0;
  bool crc = false;

  // A layer III header with a bit rate and sample rate (free format is not read).
  bool Parse(const uint8_t header[4]);
  // The same stream: version, sample rate and channels agree.
  bool SameStream(const LMP3FrameHeader& other) const;
};

struct LMP3Frames {
  static constexpr int64_t kDecoderDelay = 529;

  LMP3FrameHeader first;
  std::vector<int64_t> starts;   // file offsets of the sound frames
  std::vector<uint16_t> sizes;
  bool hasEncoderDelay = false;  // a LAME tag said the delay and padding
  int64_t skip = 0;              // decoded samples before the first one of the original
  int64_t length = 0;            // frames of the original (after the skip)

  // Scans bytes [start, start + bytes) of the file (bytes -1: to its end); false with the problem
  // when no frame is found.
  bool Scan(int descriptor, int64_t start, int64_t bytes, std::string& problem);
  // The first frame to decode so that frame `index` decodes as in a straight decode: the frames
  // before it that fill the decoder's bit reservoir (up to 511 bytes) and its overlap.
  int64_t PrerollStart(int64_t index) const;
};
