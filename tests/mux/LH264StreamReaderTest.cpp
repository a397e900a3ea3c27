// The H.264 access unit reader against what ffprobe finds in the same streams.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/mux/MuxTestSupport.h"

namespace {

// ffprobe's key-frame flags, one per picture.
std::string ProbeKeyFrames(const std::string& path) {
  // ffprobe prints one key_frame value per decoded picture; tr -dc 01 strips the line breaks,
  // leaving a string such as 1000010000 that compares directly with ReaderKeyFrames.
  return CommandOutput("ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 " + path +
                       " | tr -dc 01");
}

// One character per access unit in reading order, 1 for a key frame, so a wrong split and a wrong
// flag both show as a mismatch.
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
  // slices=4 gives pictures of several slice NAL units that must land in one unit, aud=1 puts a
  // delimiter before each picture, and the lossless noise makes pictures larger than one read.
  for (const Case& c : cases) {
    std::string path = MakeH264(folder, c.name, c.options);
    std::vector<LH264AccessUnit> units = ReadAccessUnits(path);
    EXPECT_EQ(ReaderKeyFrames(units), ProbeKeyFrames(path)) << c.name;
    std::vector<uint8_t> joined;
    for (const LH264AccessUnit& unit : units) joined.insert(joined.end(), unit.bytes.begin(), unit.bytes.end());
    // Every byte of the file, parameter sets and delimiters included, ends up in exactly one unit,
    // in order.
    EXPECT_TRUE(joined == ReadWholeFile(path)) << c.name << ": the units together are the file";
    bool delimited = c.options.find("aud=1") != std::string::npos;
    // hasDelimiter must hold for every unit when aud=1 is given and for none otherwise.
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
  // Units before the first B slice are still handed out; the refusal comes as kError once one is
  // met.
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
      {"pictures without parameter sets", std::string("\0\0\1\x65\x88\x84\0\0\1\x65\x88\x84", 12)},
  };
  for (const Case& c : cases) {
    std::string path = folder / "bad.h264";
    // The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and
    // the file closed before Open reads it.
    std::ofstream(path, std::ios::binary) << c.bytes;
    LH264StreamReader bad;
    // Open succeeds for any existing file; what is wrong with the contents shows only from Next.
    ASSERT_TRUE(bad.Open(path));
    while ((result = bad.Next(unit)) == LH264StreamReader::kUnit) {
    }
    EXPECT_EQ(result, LH264StreamReader::kError) << c.name;
    EXPECT_NE(bad.ErrorText(), "") << c.name;
  }
  LH264StreamReader missing;
  // A missing file fails in Open itself, with the system's error text.
  EXPECT_FALSE(missing.Open(folder / "missing.h264"));
  EXPECT_NE(missing.ErrorText().find("No such file"), std::string::npos);
}

// Input that would have the reader hold without end: a NAL unit running on for 70 MiB, a picture of
// seventy 1 MiB slices, and 20 MiB of zeros without parameter sets. Each is refused once its bound
// is passed, having read little more than the bound.
TEST(LH264StreamReader, RefusesUnitsWithoutEndInBoundedMemory) {
  LTempFolder folder("h264-hostile");
  // A one-frame stream reads as a single unit, and since the units together are the file, start is
  // the whole stream: its parameter sets and one picture.
  std::vector<uint8_t> start = ReadAccessUnits(MakeH264(folder, "one.h264", "-frames:v 1")).at(0).bytes;
  // Writes the bytes, then grows the file to size; a size of 0 leaves it as written.
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes, uint64_t size) {
    std::string path = folder / name;
    WriteWholeFile(path, bytes);
    if (size > bytes.size()) std::filesystem::resize_file(path, size);  // zeros, sparse
    return path;
  };
  // After the picture a new slice begins and zeros follow up to 70 MiB; zeros hold no 0, 0, 1, so
  // that slice never ends.
  std::vector<uint8_t> endless = start;
  const uint8_t nextSlice[] = {0, 0, 1, 0x65, 0x88, 0x84};
  endless.insert(endless.end(), nextSlice, nextSlice + sizeof nextSlice);
  std::vector<uint8_t> sliced = start;
  // Seventy slices, each followed by 1 MiB of 0x11 bytes: one picture of over 70 MiB made of units
  // far below the unit bound.
  for (int i = 0; i < 70; ++i) {
    const uint8_t slice[] = {0, 0, 1, 0x65, 0x40};  // first_mb_in_slice 1: the same picture goes on
    sliced.insert(sliced.end(), slice, slice + sizeof slice);
    sliced.resize(sliced.size() + (1 << 20), 0x11);
  }
  struct Case {
    const char* what;
    std::string path;
    const char* says;
    uint64_t readAtMost;
  } cases[] = {
      {"a NAL unit of 70 MiB", write("endless.h264", endless, 70u << 20), "a NAL unit larger than 64 MiB", 66u << 20},
      {"a picture of 70 MiB", write("sliced.h264", sliced, 0), "a picture larger than 64 MiB", 66u << 20},
      {"zeros", write("zeros.h264", {}, 20u << 20), "no sequence and picture parameter sets in the first 16 MiB",
       17u << 20},
  };
  // readAtMost allows the bound plus 2 MiB for the 64 MiB cases and plus 1 MiB for the 16 MiB
  // search, so a reader that went on to the end of a 70 or 20 MiB file fails.
  for (const Case& c : cases) {
    LH264StreamReader reader;
    ASSERT_TRUE(reader.Open(c.path));
    LH264AccessUnit unit;
    LH264StreamReader::Result result;
    while ((result = reader.Next(unit)) == LH264StreamReader::kUnit) {
    }
    EXPECT_EQ(result, LH264StreamReader::kError) << c.what;
    EXPECT_NE(reader.ErrorText().find(c.says), std::string::npos) << c.what << ": " << reader.ErrorText();
    EXPECT_LE(reader.BytesRead(), c.readAtMost) << c.what;
  }
}
