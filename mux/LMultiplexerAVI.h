#pragma once
// The AVI writer with OpenDML (AVI 2.0) indices: one video stream and at most one sound stream.
// Files up to about a gigabyte are single-RIFF AVI files with an idx1 index (the OpenDML indices
// written along the way become JUNK); larger ones go on in RIFF AVIX chunks of up to about two
// gigabytes, indexed by ix00/ix01 standard indices and the indx super indices of the header.
// Missing video frames are filled with empty chunks, so that chunk number = frame number. The
// header area is reserved by Init and written when the file is finished.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LRational.h"
#include "mux/LMultiplexer.h"

class LOutputStreamFileNotify;

// The video format record of AVI files (40 bytes in the file).
struct BITMAPINFOHEADER {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 24;
  uint32_t biCompression = 0;  // FOURCC
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

// The sound format record (18 bytes in the file, then cbSize bytes of the format's own fields).
struct WAVEFORMATEX {
  uint16_t wFormatTag = 1;
  uint16_t nChannels = 2;
  uint32_t nSamplesPerSec = 48000;
  uint32_t nAvgBytesPerSec = 192000;
  uint16_t nBlockAlign = 4;
  uint16_t wBitsPerSample = 16;
  uint16_t cbSize = 0;
};

constexpr uint16_t kWaveFormatMPEGLayer3 = 0x55;

// The format record of an MPEG layer-3 stream (wFormatTag 0x55, nBlockAlign 1) and its 12 bytes of
// fields (wID 1, fdwFlags 4, nBlockSize = bit rate × 144,000 / rate, nFramesPerBlock 1, nCodecDelay 0).
WAVEFORMATEX LMPEGLayer3Format(int sampleRate, int channels, int bitRateKbps, std::vector<uint8_t>& fields);

class LMultiplexerAVI : public LMultiplexer {
 public:
  enum Stream { kStreamVideo = 0, kStreamSound = 1 };
  static constexpr uint64_t kFirstRiffLimit = 1000000000;
  static constexpr uint64_t kRiffLimit = 2000000000;
  static constexpr uint32_t kStdIndexEntries = 15000;
  static constexpr uint32_t kSuperIndexEntries = 1000;
  // A video packet may be at most this far (in seconds) ahead of the frames written: the frames
  // between are written as empty chunks.
  static constexpr double kMaxGapSeconds = 3600;

  explicit LMultiplexerAVI(LOutputStreamFileNotify& output);
  ~LMultiplexerAVI() override;

  // The stream number 0, or -1: video already added, after Init, below 0.01 frames/s, or a format
  // that is not the 40-byte record. 23.976, 29.97 and 59.94 frames/s become exactly
  // 24000/1001, 30000/1001 and 60000/1001; other rates the nearest fraction whose terms fit the
  // header's 16-bit scale.
  int AddVideoStream(const BITMAPINFOHEADER& format, double framesPerSecond);
  // The stream number 1, or -1: sound already added, after Init, extra bytes that do not match
  // cbSize, or an MPEG layer-3 format without its 12 bytes of fields.
  int AddSoundStream(const WAVEFORMATEX& format, const uint8_t* extra = nullptr, size_t extraSize = 0);

  bool Init() override;
  // Refused with false: before Init, a stream that was not added, a video packet more than
  // kMaxGapSeconds ahead, a packet too large for an index entry, and every call once a write has
  // failed or the indices are full.
  bool WritePacket(const LMediaPacket& packet, int stream) override;
  // Writes what is held (a partial MP3 block too), the indices and the header, and closes the
  // file (the old name of this step is Stop).
  bool Finish() override;
  void Abandon() override;

  LRational FrameDuration() const { return frameDuration; }
  uint64_t FramesWritten() const { return framesWritten; }

 private:
  struct StdEntry {
    uint32_t offset;
    uint32_t size;  // bit 31: not a key frame
  };
  struct SuperEntry {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
  };
  struct LegacyEntry {
    char id[4];
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
  };
  struct RiffSize {
    uint64_t sizeFieldPosition;
    uint32_t size;
  };
  struct StreamIndex {
    const char* chunkId;  // "00dc" or "01wb"
    const char* indexId;  // "ix00" or "ix01"
    std::vector<StdEntry> entries;
    std::vector<SuperEntry> super;
    uint64_t base = 0;
  };

  bool WriteFailed();
  bool StartRiffIfDue();
  void StartRiff();
  bool WriteChunk(const char* id, const uint8_t* data, uint32_t size);
  bool AddIndexEntry(StreamIndex& index, uint32_t size, bool keyFrame);
  bool CompleteCurrentIndices();
  bool WriteIndexChunk(StreamIndex& index, uint32_t duration);
  void WriteLegacyIndex();
  bool JUNKExtendedIndex();
  bool WriteVideo(const LMediaPacket& packet);
  bool WriteSound(const LMediaPacket& packet);
  bool WriteSoundBlock(const uint8_t* data, uint32_t size);
  std::vector<uint8_t> BuildHeader() const;
  void PutSuperIndex(class LByteWriter& out, const StreamIndex& index, bool valid) const;
  uint32_t HeaderSize() const;

  LOutputStreamFileNotify& output;
  BITMAPINFOHEADER videoFormat;
  WAVEFORMATEX soundFormat;
  std::vector<uint8_t> soundFormatExtra;
  bool isInitialised = false;
  bool hasVideo = false;
  bool hasSound = false;
  double framesPerSecond = 0;
  bool isStopped = false;
  std::recursive_mutex lock;  // video and sound may come from two threads
  uint64_t filePosition = 0;
  uint64_t riffStart = 0;
  std::vector<RiffSize> riffSizes;
  LRational frameDuration = {1, 1};
  int64_t frameDuration100ns = 333333;
  StreamIndex video{"00dc", "ix00", {}, {}, 0};
  StreamIndex sound{"01wb", "ix01", {}, {}, 0};
  uint32_t maxVideoChunk = 0;
  uint64_t framesWritten = 0;
  bool legacyIndexActive = true;
  std::vector<LegacyEntry> legacyIndex;
  uint64_t legacyIndexChunkSize = 0;  // of the idx1 that ends the first RIFF
  std::vector<uint64_t> indexChunkPositions;
  uint32_t maxSoundChunk = 0;
  int64_t soundSamplePosition = 0;
  uint32_t soundRate = 48000;
  std::vector<uint8_t> blockBuffer;
  uint32_t blockFill = 0;
  uint16_t blockSize = 0;
  uint64_t soundBytesIndexed = 0;
  uint64_t soundBytesInIndex = 0;  // of the standard index being filled
  bool finished = false;
  bool finishResult = false;
};
