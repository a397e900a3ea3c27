/*
 * Checks that LGetAviFormat reads the frame duration, size and handler from AVI files, and that
 * LGetCodecNameFromFOURCC names codec codes. The first test runs the ffmpeg command line to write
 * real clips into a temporary folder, so it needs ffmpeg on the path. The second test covers the
 * return codes. It also checks that files with no video stream, or files that are not AVI at all,
 * leave the handler at 0xFFFFFFFF and the width at 0. The name test covers table entries and the
 * fallback for codes that are not in the table.
 */
#include "settings/LAviFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/LTestFolders.h"

namespace {

// Unpacks a little-endian FOURCC low byte first, so a handler read from the bytes M, J, P, G
// compares equal to the text "MJPG".
std::string HandlerText(uint32_t handler) {
  return std::string{char(handler), char(handler >> 8), char(handler >> 16), char(handler >> 24)};
}

// AVI files written by ffmpeg: the frame duration, size and handler must read as ffmpeg wrote them.
TEST(LAviFormat, ReadsFilesWrittenByFfmpeg) {
  LTempFolder folder("avi");
  struct Case {
    const char* arguments;
    uint32_t microSecPerFrame, width, height;
    const char* handler;
  };
  const Case cases[] = {
      {"-f lavfi -i testsrc=size=320x240:rate=25 -c:v mjpeg", 40000, 320, 240, "MJPG"},
      {"-f lavfi -i testsrc=size=176x144:rate=10 -c:v mpeg4 -vtag xvid", 100000, 176, 144, "XVID"},
      // a sound stream first: the walk passes its stream list to reach the video
      {"-f lavfi -i sine=duration=1 -f lavfi -i testsrc=size=64x48:rate=50 -map 0:a -map 1:v -c:a pcm_s16le -c:v huffyuv",
       20000, 64, 48, "HFYU"},
  };
  for (const Case& c : cases) {
    std::string path = folder / "clip.avi";
    // -y overwrites the clip from the previous case, so one path serves every case, and -t 0.2
    // keeps each clip short.
    std::string command = "ffmpeg -nostdin -loglevel error -y " + std::string(c.arguments) + " -t 0.2 " + path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    LAviFormat format;
    ASSERT_EQ(LGetAviFormat(format, path.c_str()), 0);
    // The expected duration is 1,000,000 divided by the rate: 25 fps gives 40000, 10 fps gives
    // 100000 and 50 fps gives 20000 microseconds.
    EXPECT_EQ(format.microSecPerFrame, c.microSecPerFrame) << c.arguments;
    EXPECT_EQ(format.width, c.width) << c.arguments;
    EXPECT_EQ(format.height, c.height) << c.arguments;
    EXPECT_EQ(HandlerText(format.handler), c.handler) << c.arguments;
  }
}

TEST(LAviFormat, FilesWithoutVideoKeepTheInitialValues) {
  LTempFolder folder("avi-bad");
  LAviFormat format;
  // A missing file is the only case here that returns -1; the files without video below still
  // return 0.
  EXPECT_EQ(LGetAviFormat(format, (folder / "missing.avi").c_str()), -1);
  std::string path = folder / "sound.avi";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=0.2 -c:a pcm_s16le " + path).c_str()), 0);
  EXPECT_EQ(LGetAviFormat(format, path.c_str()), 0);
  // The same format object is reused, so a handler still at 0xFFFFFFFF shows that a sound-only
  // file sets no video fields.
  EXPECT_EQ(format.handler, 0xFFFFFFFFu);
  // Three non-AVI bodies overwrite sound.avi in turn: a RIFF header of another form type, a bare
  // four-byte tag, and an empty file.
  for (const std::string& bytes : {std::string("RIFF\x10\0\0\0WAVE", 12), std::string("RIFF"), std::string()}) {
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(LGetAviFormat(format, path.c_str()), 0);
    EXPECT_EQ(format.handler, 0xFFFFFFFFu);
    EXPECT_EQ(format.width, 0u);
  }
}

TEST(LFourCCNames, KnownAndUnknownCodes) {
  // Packs four characters little-endian with the first in the low byte, the reverse of
  // HandlerText.
  auto code = [](const char* text) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
  };
  struct Case {
    uint32_t fourcc;
    const char* name;
  };
  // Zero maps to a generic name, and a code missing from the table comes back as its own four
  // characters, as "qq9z" shows.
  const Case cases[] = {{0, "Unknown Video Format"},
                        {code("DIB "), "Uncompressed RGB"},
                        {code("avc1"), "H.264"},
                        {code("H264"), "ITU H.264"},
                        {code("XVID"), "XVID MPEG-4"},
                        {code("MJPG"), "Motion JPEG"},
                        {code("dvsd"), "25Mbps Consumer DV"},
                        {code("YUY2"), "Raw, uncompressed YUV 4:2:2"},
                        {code("YV12"), "YUV 4:2:0 Planar"},
                        {code("qq9z"), "qq9z"}};
  for (const Case& c : cases) {
    char out[70];
    EXPECT_STREQ(LGetCodecNameFromFOURCC(c.fourcc, out), c.name);
  }
}

}  // namespace
