#pragma once
// Shared pieces of the stream writer tests: packets made to order, a multiplexer writing into a
// temporary folder, H.264 and LPCM material, and the outside tools that read the results.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LMediaPacket.h"
#include "mux/LH264StreamReader.h"
#include "mux/LMultiplexerTS.h"
#include "mux/LOutputStreamFileNotify.h"
#include "tests/mux/TSFile.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LStreamTiming.h"
#include "tests/support/LTestFolders.h"

inline LMediaPacket MakePacket(const std::vector<uint8_t>& data, int64_t pts, int64_t dts = LMediaPacket::kNoTime,
                               LRational timeBase = {1, 90000}, bool key = false) {
  LMediaPacket packet;
  packet.size = int32_t(data.size());
  if (!data.empty()) {
    packet.data.SetArraySize(data.size());
    std::memcpy(packet.data.array, data.data(), data.size());
  }
  packet.pts = pts;
  packet.dts = dts;
  packet.timeBase = timeBase;
  packet.flags = key ? LMediaPacket::kFlagKeyFrame : 0;
  return packet;
}

// One 5 ms Blu-ray LPCM packet: 96 kHz, stereo, 24 bits, its 4-byte header, then the samples.
inline std::vector<uint8_t> LPCMPacket(uint32_t seed) {
  std::vector<uint8_t> bytes = {0x0B, 0x40, 0x34, 0xC0};
  for (int i = 0; i < 2880; ++i) bytes.push_back(uint8_t((seed = seed * 1664525 + 1013904223) >> 24));
  return bytes;
}

struct MuxRun {
  LTempFolder folder;
  bool bdav;
  std::string path;
  LVideoOutputSettings settings;
  std::unique_ptr<LOutputStreamFileNotify> output;
  std::unique_ptr<LMultiplexerTS> mux;

  MuxRun(const char* tag, bool bdav, const char* outputPath = nullptr, double frameRate = 25) : folder(tag), bdav(bdav) {
    path = outputPath ? outputPath : folder / (bdav ? "clip.m2ts" : "clip.ts");
    settings.type = kOutputM2TS;
    settings.m2ts.bdav = bdav;
    settings.framerate = frameRate;
    std::snprintf(settings.m2ts.path, sizeof settings.m2ts.path, "%s", path.c_str());
    output = std::make_unique<LOutputStreamFileNotify>(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    mux = std::make_unique<LMultiplexerTS>(*output, settings);
  }
  // Finishes the stream, which the decoder-model checker must find clean, and reads it.
  TSFile Finish() {
    EXPECT_TRUE(mux->Finish()) << mux->ErrorText();
    EXPECT_EQ(StreamTimingFaults(path), "") << path;
    return TSFile(ReadWholeFile(path), bdav ? 192 : 188);
  }
  std::string ClipInfoPath() const { return path.substr(0, path.rfind('.')) + ".clpi"; }
};

// An H.264 elementary stream made by ffmpeg's libx264 from a test pattern.
inline std::string MakeH264(const LTempFolder& folder, const char* name, const std::string& options,
                            const std::string& source = "testsrc=size=320x240:rate=25") {
  std::string path = folder / name;
  std::string command = "ffmpeg -v error -y -f lavfi -i " + source + " " + options +
                        " -c:v libx264 -pix_fmt yuv420p -f h264 " + path + " 2>&1";
  std::string errors = CommandOutput(command);
  EXPECT_EQ(errors, "") << command;
  return path;
}

inline std::vector<LH264AccessUnit> ReadAccessUnits(const std::string& path) {
  LH264StreamReader reader;
  std::vector<LH264AccessUnit> units;
  EXPECT_TRUE(reader.Open(path));
  LH264AccessUnit unit;
  LH264StreamReader::Result result;
  while ((result = reader.Next(unit)) == LH264StreamReader::kUnit) units.push_back(unit);
  EXPECT_EQ(result, LH264StreamReader::kEnd) << reader.ErrorText();
  return units;
}

// The sequence and picture parameter sets libx264 makes for a picture size and scan, in Annex-B
// form: what H.264-shaped test pictures carry so that the writers see a real stream's format.
inline std::vector<uint8_t> ParameterSets(const LTempFolder& folder, const std::string& size, bool interlaced,
                                          const std::string& rate = "25") {
  std::string path = MakeH264(folder, "parameter-sets.h264",
                              "-frames:v 1" + std::string(interlaced ? " -flags +ildct+ilme -top 1" : ""),
                              "testsrc=size=" + size + ":rate=" + rate);
  std::vector<uint8_t> bytes = ReadWholeFile(path), sets;
  LAnnexBUnits units(bytes.data(), bytes.size());
  LAnnexBUnits::Unit unit;
  while (units.Next(unit))
    if (unit.type == kH264SPS || unit.type == kH264PPS)
      sets.insert(sets.end(), bytes.begin() + long(unit.begin), bytes.begin() + long(units.End(unit)));
  return sets;
}

// An H.264-shaped picture of `size` bytes: a delimiter, the parameter sets before a key frame, and a
// slice of filler without start codes (it is not meant to be decoded).
inline std::vector<uint8_t> ShapedPicture(const std::vector<uint8_t>& parameterSets, size_t size, bool key) {
  const uint8_t delimiter[] = {0, 0, 0, 1, 0x09, 0xF0};
  const uint8_t slice[] = {0, 0, 1, uint8_t(key ? 0x65 : 0x41), 0x88};
  std::vector<uint8_t> bytes(delimiter, delimiter + sizeof delimiter);
  bytes.reserve(std::max(size, bytes.size() + parameterSets.size() + sizeof slice));
  if (key) bytes.insert(bytes.end(), parameterSets.begin(), parameterSets.end());
  bytes.insert(bytes.end(), slice, slice + sizeof slice);
  if (bytes.size() < size) bytes.resize(size, 0x11);
  return bytes;
}

// The decoded pictures' checksums, one line per picture, without timestamps.
inline std::string PictureChecksums(const std::string& path, const char* map = "0:v") {
  return CommandOutput("ffmpeg -v error -i " + path + " -map " + map + " -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'");
}
