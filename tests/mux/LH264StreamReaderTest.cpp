// The H.264 access unit reader against what ffprobe finds in the same streams.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/mux/MuxTestSupport.h"

namespace {

// ffprobe's key-frame flags, one per picture.
std::string ProbeKeyFrames(const std::string& path) {
  return CommandOutput("ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 " + path +
                       " | tr -dc 01");
}

std::string ReaderKeyFrames(const std::vector<LH264AccessUnit>& units) {
  std::string flags;
  for (const LH264AccessUnit& unit : units) flags += unit.isKeyFrame ? '1' : '0';
  return flags;
}

}  // namespace

TEST(LH264StreamReader, SplitsStreamsIntoThePicturesFFprobeFinds) {
  LTempFolder folder("h264-reader");
  struct Case {
    const char* name;
    std::string options;
  } cases[] = {
      {"plain.h264", "-t 3 -bf 0 -g 20"},
      {"slices.h264", "-t 2 -bf 0 -g 7 -x264-params slices=4:aud=1"},
      {"large.h264", "-t 1 -bf 0 -qp 0 -vf scale=1280:720,noise=alls=100:allf=t"},  // pictures over the read size
  };
  for (const Case& c : cases) {
    std::string path = MakeH264(folder, c.name, c.options);
    std::vector<LH264AccessUnit> units = ReadAccessUnits(path);
    EXPECT_EQ(ReaderKeyFrames(units), ProbeKeyFrames(path)) << c.name;
    std::vector<uint8_t> joined;
    for (const LH264AccessUnit& unit : units) joined.insert(joined.end(), unit.bytes.begin(), unit.bytes.end());
    EXPECT_TRUE(joined == ReadWholeFile(path)) << c.name << ": the units together are the file";
    bool delimited = c.options.find("aud=1") != std::string::npos;
    for (const LH264AccessUnit& unit : units) EXPECT_EQ(unit.hasDelimiter, delimited) << c.name;
  }
}

TEST(LH264StreamReader, RefusesReorderedPicturesAndWhatIsNotAnElementaryStream) {
  LTempFolder folder("h264-refused");
  std::string reordered = MakeH264(folder, "bframes.h264", "-t 1 -bf 2");
  LH264StreamReader reader;
  ASSERT_TRUE(reader.Open(reordered));
  LH264AccessUnit unit;
  LH264StreamReader::Result result;
  while ((result = reader.Next(unit)) == LH264StreamReader::kUnit) {
  }
  EXPECT_EQ(result, LH264StreamReader::kError);
  EXPECT_NE(reader.ErrorText().find("B slices"), std::string::npos) << reader.ErrorText();

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "this is not a video\n"},
      {"parameters only", std::string("\0\0\0\1\x67\x42\0\x1e", 8)},
      {"garbage before the first start code", std::string("xx\0\0\1\x65\x88\x84", 8)},
  };
  for (const Case& c : cases) {
    std::string path = folder / "bad.h264";
    std::ofstream(path, std::ios::binary) << c.bytes;
    LH264StreamReader bad;
    ASSERT_TRUE(bad.Open(path));
    EXPECT_EQ(bad.Next(unit), LH264StreamReader::kError) << c.name;
    EXPECT_NE(bad.ErrorText(), "") << c.name;
  }
  LH264StreamReader missing;
  EXPECT_FALSE(missing.Open(folder / "missing.h264"));
  EXPECT_NE(missing.ErrorText().find("No such file"), std::string::npos);
}
