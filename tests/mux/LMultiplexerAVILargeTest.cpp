// AVI files past the first gigabyte and past 4 GiB: OpenDML RIFFs and indices, read back by
// ffprobe, ffmpeg and mediainfo. They write 1.17 and 4.5 GB, so they run under their own label
// ("large"), once per CI run.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/mux/AviTestSupport.h"
#include "tests/mux/MuxTestSupport.h"

namespace {

// Writes the noise pictures over and over as frames of 25 frames/s, then checks the file with the
// outside tools; the last second is decoded and compared with the input's pictures.
void WriteAndCheck(const char* tag, int64_t frames) {
  AviRun run(tag);
  // 25 all-intra lossless pictures of noise (11.7 MB), written over and over.
  std::string input = MakeH264(run.folder, "noise.h264",
                               "-t 1 -vf scale=640:480,noise=alls=100:allf=t -qp 0 -g 1 -bf 0");
  std::vector<LH264AccessUnit> units = ReadAccessUnits(input);
  ASSERT_EQ(units.size(), 25u);
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(640, 480), 25), 0);
  ASSERT_TRUE(run.mux->Init());
  for (int64_t frame = 0; frame < frames; ++frame) {
    const LH264AccessUnit& unit = units[size_t(frame % 25)];
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(unit.bytes, frame, frame, {1, 25}, unit.isKeyFrame), 0));
  }
  ASSERT_TRUE(run.mux->Finish()) << run.mux->ErrorText();

  std::ifstream file(run.path, std::ios::binary);
  std::vector<uint8_t> header(16256);
  file.read(reinterpret_cast<char*>(header.data()), long(header.size()));
  EXPECT_EQ(std::string(header.begin() + 212, header.begin() + 216), "indx") << "the super index is valid";
  uint32_t indices = LE32At(header, 212 + 12);
  EXPECT_GE(indices, 1u) << "entries in use";
  uint64_t framesIndexed = 0;
  for (uint32_t i = 0; i < indices; ++i) {
    uint64_t entry = 212 + 32 + 16 * uint64_t(i);
    file.seekg(long(LE64At(header, entry)));
    char id[4];
    file.read(id, 4);
    EXPECT_EQ(std::string(id, 4), "ix00") << "super index entry " << i;
    framesIndexed += LE32At(header, entry + 12);
  }
  EXPECT_EQ(framesIndexed, uint64_t(frames));
  file.seekg(long(LE32At(header, 4)) + 8);
  char id[4];
  file.read(id, 4);
  EXPECT_EQ(std::string(id, 4), "RIFF") << "an AVIX RIFF follows the first";

  EXPECT_EQ(CommandOutput("ffprobe -v error -count_packets -show_entries stream=nb_frames,nb_read_packets "
                          "-of compact=p=0 " + run.path),
            "nb_frames=" + std::to_string(frames) + "|nb_read_packets=" + std::to_string(frames) + "\n");
  // The last second lies in the last RIFF: its pictures decode equal to the input's.
  EXPECT_EQ(CommandOutput("ffmpeg -v error -ss " + std::to_string(frames / 25 - 1) + " -i " + run.path +
                          " -frames:v 25 -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'"),
            PictureChecksums(input));
  std::string info = CommandOutput("mediainfo " + run.path);
  EXPECT_NE(info.find("OpenDML"), std::string::npos) << info;
}

}  // namespace

// 1.17 GB: the first RIFF with its idx1, then one AVIX RIFF.
TEST(LMultiplexerAVILarge, AFilePastTheFirstGigabyteIsWholeAndIndexed) { WriteAndCheck("avi-large", 2500); }

// 4.5 GB: three AVIX RIFFs, and a standard index that would span more than 4 GiB is cut there
// (its 32-bit offsets could not reach further).
TEST(LMultiplexerAVILarge, AFilePast4GiBIsWholeAndIndexed) { WriteAndCheck("avi-4gib", 9600); }
