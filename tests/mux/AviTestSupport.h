/*
 * Sets up AVI multiplexer test runs and the formats and MP3 data fed to them. AviRun makes a
 * temporary folder, creates clip.avi in it and hands the opened file stream to an LMultiplexerAVI,
 * and Bytes reads the file back. H264Format and MPEGLayer3Format fill video and stereo MPEG
 * layer-3 format headers, and MPEGLayer3Fields supplies the 12 extra bytes that MPEGLayer3Format's
 * cbSize declares. MakeMP3Frames has ffmpeg encode a tone with libmp3lame and cuts the file into
 * frames at their headers.
 */
#pragma once
// An AVI multiplexer writing into a temporary folder, and MP3 frames made by libmp3lame.

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "mux/LMultiplexerAVI.h"
#include "mux/LOutputStreamFileNotify.h"
#include "tests/mux/RiffFile.h"
#include "tests/mux/TSFile.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

struct AviRun {
  LTempFolder folder;
  std::string path;
  std::unique_ptr<LOutputStreamFileNotify> output;
  // Declared after output, so it is destroyed first, since it is built on *output; folder likewise
  // comes before path, because path's initializer reads it.
  std::unique_ptr<LMultiplexerAVI> mux;

  explicit AviRun(const char* tag) : folder(tag), path(folder / "clip.avi") {
    output = std::make_unique<LOutputStreamFileNotify>(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    mux = std::make_unique<LMultiplexerAVI>(*output);
  }
  std::vector<uint8_t> Bytes() const { return ReadWholeFile(path); }
};

inline BITMAPINFOHEADER H264Format(int width, int height) {
  BITMAPINFOHEADER format;
  format.biWidth = width;
  format.biHeight = height;
  format.biCompression = 0x34363248;  // "H264"
  format.biSizeImage = uint32_t(width * height * 3);
  return format;
}

// An MPEG layer-3 format of the given block size, with its 12 bytes of fields.
inline std::vector<uint8_t> MPEGLayer3Fields(uint16_t blockSize) {
  // The block size is stored low byte first in bytes 6 and 7, so 384 gives 0x80, 0x01.
  return {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, uint8_t(blockSize), uint8_t(blockSize >> 8), 0x01, 0x00, 0x71, 0x05};
}

inline WAVEFORMATEX MPEGLayer3Format(uint32_t sampleRate, uint32_t bitRate) {
  WAVEFORMATEX format;
  format.wFormatTag = kWaveFormatMPEGLayer3;
  format.nChannels = 2;
  format.nSamplesPerSec = sampleRate;
  format.nAvgBytesPerSec = bitRate / 8;
  format.nBlockAlign = 1;
  format.wBitsPerSample = 0;
  format.cbSize = 12;
  return format;
}

// MP3 frames from libmp3lame (through ffmpeg), split at their headers.
inline std::vector<std::vector<uint8_t>> MakeMP3Frames(const LTempFolder& folder, double seconds) {
  std::string path = folder / "sound.mp3";
  // With no ID3v2 tag the file starts at a frame header; a tag would fail the sync check below and
  // yield no frames at all.
  CommandOutput("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
                " -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 " + path);
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    if (bytes[at] != 0xFF || (bytes[at + 1] & 0xE0) != 0xE0) break;
    static const int kBitRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates[] = {44100, 48000, 32000, 0};
    int bitRate = kBitRates[bytes[at + 2] >> 4] * 1000, rate = kRates[bytes[at + 2] >> 2 & 3];
    if (!bitRate || !rate) break;
    // At 128 kbit/s and 48000 Hz this is 144 × 128000 / 48000 = 384 bytes, or 385 when the padding
    // bit is set.
    size_t size = size_t(144 * bitRate / rate + (bytes[at + 2] >> 1 & 1));
    if (at + size > bytes.size()) break;
    frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
    at += size;
  }
  return frames;
}
