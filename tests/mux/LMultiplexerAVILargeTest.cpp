// An AVI file past the first gigabyte: OpenDML RIFFs and indices, read back by ffprobe, ffmpeg
// and mediainfo. Writes 1.17 GB, so it runs under its own label ("large"), once per CI run.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/mux/AviTestSupport.h"
#include "tests/mux/MuxTestSupport.h"

TEST(LMultiplexerAVILarge, AFilePastTheFirstGigabyteIsWholeAndIndexed) {
  AviRun run("avi-large");
  // 25 all-intra lossless pictures of noise (11.7 MB), written 100 times over: 100 s, 1.17 GB.
  std::string input = MakeH264(run.folder, "noise.h264",
                               "-t 1 -vf scale=640:480,noise=alls=100:allf=t -qp 0 -g 1 -bf 0");
  std::vector<LH264AccessUnit> units = ReadAccessUnits(input);
  ASSERT_EQ(units.size(), 25u);
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(640, 480), 25), 0);
  ASSERT_TRUE(run.mux->Init());
  for (int64_t frame = 0; frame < 2500; ++frame) {
    const LH264AccessUnit& unit = units[size_t(frame % 25)];
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(unit.bytes, frame, frame, {1, 25}, unit.isKeyFrame), 0));
  }
  ASSERT_TRUE(run.mux->Finish()) << run.mux->ErrorText();

  std::ifstream file(run.path, std::ios::binary);
  std::vector<uint8_t> header(16256);
  file.read(reinterpret_cast<char*>(header.data()), long(header.size()));
  EXPECT_EQ(std::string(header.begin() + 212, header.begin() + 216), "indx") << "the super index is valid";
  EXPECT_GE(LE32At(header, 212 + 12), 1u) << "entries in use";
  uint64_t firstIndex = LE64At(header, 212 + 32);
  file.seekg(long(firstIndex));
  char id[4];
  file.read(id, 4);
  EXPECT_EQ(std::string(id, 4), "ix00");
  file.seekg(long(LE32At(header, 4)) + 8);
  file.read(id, 4);
  EXPECT_EQ(std::string(id, 4), "RIFF") << "an AVIX RIFF follows the first";

  EXPECT_EQ(CommandOutput("ffprobe -v error -count_packets -show_entries stream=nb_frames,nb_read_packets "
                          "-of compact=p=0 " + run.path),
            "nb_frames=2500|nb_read_packets=2500\n");
  // The last second lies in the second RIFF: its pictures decode equal to the input's.
  EXPECT_EQ(CommandOutput("ffmpeg -v error -ss 99 -i " + run.path +
                          " -frames:v 25 -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'"),
            PictureChecksums(input));
  std::string info = CommandOutput("mediainfo " + run.path);
  EXPECT_NE(info.find("OpenDML"), std::string::npos) << info;
}
