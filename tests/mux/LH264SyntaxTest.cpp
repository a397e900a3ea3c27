// The H.264 syntax the writers need: access unit delimiters put first exactly once, and the picture
// size, scan and timing of sequence parameter sets libx264 makes.

#include <gtest/gtest.h>

#include "mux/LH264Syntax.h"
#include "tests/mux/MuxTestSupport.h"

namespace {

// Runs LEnsureAccessUnitDelimiter on a packet made from bytes, expects it to succeed, and returns
// the packet's bytes afterwards; the call edits the packet in place and may lengthen it.
std::vector<uint8_t> Delimited(std::vector<uint8_t> bytes) {
  LMediaPacket packet = MakePacket(bytes, 0);
  EXPECT_TRUE(LEnsureAccessUnitDelimiter(packet));
  return std::vector<uint8_t>(packet.data.array, packet.data.array + packet.size);
}

}  // namespace

TEST(LH264Syntax, AnAccessUnitDelimiterComesFirstAndOnlyOnce) {
  // aud is the delimiter the function inserts, behind a 4-byte start code; shortAud, behind a
  // 3-byte code, shows that a delimiter already present is moved as it is rather than replaced.
  const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0}, sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E},
                             pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}, idr = {0, 0, 1, 0x65, 0x88, 0x84},
                             shortAud = {0, 0, 1, 0x09, 0x10};
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> in, out;
  } cases[] = {
      {"none: one is put in front", join({sps, pps, idr}), join({aud, sps, pps, idr})},
      {"first already", join({aud, sps, pps, idr}), join({aud, sps, pps, idr})},
      {"first behind leading zero bytes", join({{0, 0}, aud, idr}), join({{0, 0}, aud, idr})},
      {"behind parameter sets put in front of the picture", join({sps, pps, shortAud, idr}), join({shortAud, sps, pps, idr})},
      {"one after the slice belongs to the next picture", join({idr, aud}), join({aud, idr, aud})},
      {"no start code at all", {0x65, 0x88}, join({aud, {0x65, 0x88}})},
  };
  // out is what each picture should become: one delimiter, before anything else of the picture.
  for (const Case& c : cases) EXPECT_EQ(Delimited(c.in), c.out) << c.what;
}

TEST(LH264Syntax, PictureSizeScanAndTimingOfSequenceParameterSets) {
  LTempFolder folder("h264-syntax");
  struct Case {
    const char* size;
    bool interlaced;
    uint32_t width, height;
    const char* rate;
    double framesPerSecond;
  } cases[] = {{"1280x720", false, 1280, 720, "60000/1001", 60000 / 1001.0},
               {"1920x1080", true, 1920, 1080, "25", 25},
               {"720x576", true, 720, 576, "25", 25},
               {"318x240", false, 318, 240, "24000/1001", 24000 / 1001.0}};
  for (const Case& c : cases) {
    // Sets from libx264 for the given size, scan and rate; 318 and 1080 are not multiples of 16,
    // so those expected sizes are only met once frame cropping is applied.
    std::vector<uint8_t> sets = ParameterSets(folder, c.size, c.interlaced, c.rate);
    LH264PictureFormat format;
    ASSERT_TRUE(LFindH264PictureFormat(sets.data(), sets.size(), format)) << c.size;
    EXPECT_EQ(format.width, c.width) << c.size;
    EXPECT_EQ(format.height, c.height) << c.size;
    EXPECT_EQ(format.interlaced, c.interlaced) << c.size;
    ASSERT_NE(format.unitsInTick, 0u) << c.size;
    // Timing counts ticks per field, so frames per second is timeScale / (2 * unitsInTick);
    // unitsInTick is checked for zero before this division.
    EXPECT_DOUBLE_EQ(format.timeScale / (2.0 * format.unitsInTick), c.framesPerSecond) << c.size;
  }
  // The sequence set comes only after the first slice, so a search that stops at the first slice
  // finds nothing.
  std::vector<uint8_t> noSets = {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x67, 0x42};
  LH264PictureFormat none;
  EXPECT_FALSE(LFindH264PictureFormat(noSets.data(), noSets.size(), none)) << "nothing after the first slice is looked at";
}
