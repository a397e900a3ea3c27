// The media file reader on files ffmpeg makes in the test: the streams and packets as ffprobe
// sees them, every picture as ffmpeg itself decodes and converts it (several codecs, pixel formats,
// ranges, matrices and rates, in AVI, MKV, MOV and MP4), cuts exact to the picture and the sample,
// sound placed by its times, damage reported where it lies, and files that are refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mediafile/LMediaFileReader.h"
#include "mediafile/LMediaSoundSource.h"
#include "tests/codecs/ComponentHome.h"
#include "tests/support/LCommandOutput.h"

namespace {

class MediaFileReader : public ::testing::Test {
 protected:
  // Runs ffmpeg with the arguments (inputs, filters, codecs) into the named file of the test folder.
  std::string Make(const std::string& name, const std::string& arguments) {
    std::string path = home.folder / name.c_str();
    LCommandResult made = RunCommand("cd '" + home.folder.path.string() + "' && ffmpeg -nostdin -v error -y " +
                                     arguments + " '" + name + "' 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    return path;
  }
  std::string Shell(const std::string& command) {
    return CommandOutput("cd '" + home.folder.path.string() + "' && " + command);
  }
  ComponentHome home;
};

struct Pictures {
  std::vector<int64_t> times;
  std::vector<uint8_t> bytes;  // every picture's planes one after another
  int64_t damage = 0;
};

Pictures ReadPictures(LMediaFileReader& reader) {
  Pictures read;
  LImageBuffer picture;
  int64_t time = 0;
  for (;;) {
    LMediaFileReader::Result result = reader.Read(picture, time);
    if (result == LMediaFileReader::kEnd) break;
    if (result == LMediaFileReader::kDamaged) {
      ++read.damage;
      continue;
    }
    read.times.push_back(time);
    read.bytes.insert(read.bytes.end(), picture.Data(), picture.Data() + picture.CalculateBufferSize());
  }
  return read;
}

// The times of a file's pictures (from its first) as ffprobe sees them.
std::vector<int64_t> ProbedTimes(const std::string& path) {
  std::istringstream probed(CommandOutput("ffprobe -v error -select_streams v -show_entries frame=best_effort_timestamp "
                                          "-of csv=p=0 '" + path + "' | tr -d , | grep ."));
  std::vector<int64_t> times;
  for (int64_t time; probed >> time;) times.push_back(time);
  int64_t first = times.empty() ? 0 : times.front();
  for (int64_t& time : times) time -= first;
  return times;
}

// The peak signal-to-noise ratio of two runs of 8-bit samples (99 when they are equal).
double PSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Every sample of a source (16-bit, interleaved) up to its end.
std::vector<int16_t> ReadSound(LSoundSourceBase& source) {
  std::vector<int16_t> out;
  std::vector<int32_t> block(4096 * size_t(source.channels));
  for (int64_t left = source.GetEndSample(); left > 0;) {
    int count = int(std::min<int64_t>(left, 4096));
    source.Read(block.data(), count);
    for (size_t i = 0; i < size_t(count) * source.channels; ++i) out.push_back(int16_t(std::clamp((block[i] + 8) >> 4, -32768, 32767)));
    left -= count;
  }
  return out;
}

}  // namespace

// Each file's pictures as ffmpeg decodes them and converts them (with its scaler, reading the
// picture's own matrix and range) to 4:2:0, BT.601, limited range; the rate exactly as the file
// has it; the sound as long as the pictures.
TEST_F(MediaFileReader, EveryPictureAsFFmpegDecodesAndConvertsIt) {
  struct Case {
    const char* name;
    const char* make;  // what ffmpeg writes after the test source
    int width, height;  // of the pictures given
    LRational rate;
    const char* conversion;  // the start of ConversionText()
  } cases[] = {
      {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac", 128, 96, {25, 1}, "yuv420p, no stated matrix, limited range (as it is)"},
      {"mpeg4.avi", "-c:v mpeg4 -q:v 3 -c:a libmp3lame", 128, 96, {30000, 1001}, "yuv420p"},
      {"mjpeg.mov", "-c:v mjpeg -pix_fmt yuvj422p -q:v 2 -c:a pcm_s16le", 128, 96, {24000, 1001}, "yuvj422p, BT.601, full range"},
      {"prores.mov", "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le -c:a pcm_s24le", 128, 96, {50, 1}, "yuv422p10le"},
      {"h264-444-709.mkv", "-c:v libx264 -pix_fmt yuv444p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -c:a libopus",
       128, 96, {30, 1}, "yuv444p, BT.709, limited range"},
      {"rgb-odd.mkv", "-c:v ffv1 -pix_fmt bgr0 -c:a flac", 128, 96, {25, 1}, "bgr0"},
      {"hevc10.mkv", "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p10le -c:a libvorbis", 128, 96, {25, 1}, "yuv420p10le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool odd = std::string(c.name).find("odd") != std::string::npos;
    std::string size = std::to_string(c.width + odd) + "x" + std::to_string(c.height + odd);
    std::string rate = std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den);
    std::string path = Make(c.name, "-f lavfi -i testsrc2=size=" + size + ":rate=" + rate +
                                        " -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 " + c.make);
    LMediaFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    EXPECT_EQ(reader.Width(), c.width);
    EXPECT_EQ(reader.Height(), c.height);
    EXPECT_EQ(reader.FrameRate(), c.rate);
    Pictures pictures = ReadPictures(reader);
    EXPECT_EQ(pictures.damage, 0);
    EXPECT_EQ(reader.ConversionText().rfind(c.conversion, 0), 0u) << reader.ConversionText();
    EXPECT_EQ(pictures.times, ProbedTimes(path)) << "every picture, at the time ffprobe gives it";
    std::string reference = CommandOutput("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -vf crop=" +
                                          std::to_string(c.width) + ":" + std::to_string(c.height) +
                                          ":0:0,scale=out_color_matrix=bt601:out_range=tv,format=yuv420p -fps_mode passthrough -f rawvideo -");
    EXPECT_GT(PSNR(pictures.bytes, std::vector<uint8_t>(reference.begin(), reference.end())), 40);

    LSoundSource sound = reader.OpenSound(-1, error);
    ASSERT_EQ(sound->error, 0) << error;
    EXPECT_EQ(sound->sampleRate, 48000);
    EXPECT_NEAR(double(sound->GetEndSample()) / sound->sampleRate, 1.0, 0.05);
    std::vector<int16_t> samples = ReadSound(*sound);
    double energy = 0;
    for (size_t i = samples.size() / 4; i < samples.size() * 3 / 4; ++i) energy += double(samples[i]) * samples[i];
    // ffmpeg's sine source is at 1/8 of full scale: an RMS of 4096 / √2.
    EXPECT_NEAR(std::sqrt(energy / double(samples.size() / 2)), 2896, 150) << "the tone, not silence";
  }
}

// A cut of 2 s from 1 s on at 29.97 frames/s: the 60 pictures from the first at or after 1 s,
// decoded from the key frame before it; the sound starts with that picture, sample for sample.
TEST_F(MediaFileReader, ACutIsExactToThePictureAndTheSample) {
  std::string path = Make("cut.mov", "-f lavfi -i testsrc2=size=128x96:rate=30000/1001 -f lavfi "
                                     "-i sine=frequency=300:sample_rate=48000 -t 4 -c:v libx264 -g 50 -c:a pcm_s16le");
  LMediaFileReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(path, error)) << error;
  ASSERT_TRUE(reader.Cut(1.0, 2.0, error)) << error;
  double origin = double(reader.Origin()) * reader.TimeBase().num / reader.TimeBase().den;
  EXPECT_NEAR(origin, 30 * 1001 / 30000.0, 1e-6) << "picture 30, the first at or after 1 s";
  EXPECT_NEAR(reader.DurationSeconds(), 2.0 - (origin - 1.0), 1e-3);
  Pictures pictures = ReadPictures(reader);
  ASSERT_EQ(pictures.times.size(), 60u);
  EXPECT_EQ(pictures.times.front(), 0);
  std::string reference = CommandOutput("ffmpeg -nostdin -v error -i '" + path +
                                        "' -map 0:v -vf select='between(n\\,30\\,89)' -fps_mode passthrough "
                                        "-pix_fmt yuv420p -f rawvideo -");
  EXPECT_GT(PSNR(pictures.bytes, std::vector<uint8_t>(reference.begin(), reference.end())), 40);

  LSoundSource sound = reader.OpenSound(0, error);
  ASSERT_EQ(sound->error, 0) << error;
  EXPECT_EQ(sound->GetEndSample(), std::llround((3.0 - origin) * 48000));
  std::vector<int16_t> ours = ReadSound(*sound);
  std::vector<int16_t> theirs = Samples(CommandOutput("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -f s16le -"));
  size_t first = size_t(std::llround(origin * 48000));
  ASSERT_GE(theirs.size(), first + ours.size());
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin() + ptrdiff_t(first))) << "the same samples from the cut on";

  // A cut past the end has nothing to give.
  LMediaFileReader past;
  ASSERT_TRUE(past.Open(path, error)) << error;
  EXPECT_FALSE(past.Cut(10.0, -1, error));
  EXPECT_NE(error.find("no picture from 10.000 s on"), std::string::npos) << error;
}

// Sound that starts after the pictures begins with silence; the time of each picture of a file of
// variable rate is the time the file gives it.
TEST_F(MediaFileReader, SoundAndPicturesKeepTheirTimes) {
  std::string path = Make("late.mkv", "-f lavfi -i testsrc2=size=128x96:rate=30 -itsoffset 0.5 -f lavfi "
                                      "-i sine=frequency=300:sample_rate=8000:duration=1 -t 2 "
                                      "-vf select='not(between(n\\,10\\,19))' -fps_mode vfr -c:v libx264 -c:a pcm_s16le");
  LMediaFileReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(path, error)) << error;
  Pictures pictures = ReadPictures(reader);
  EXPECT_EQ(pictures.times, ProbedTimes(path)) << "in the file's own time base (ms), with the gap of 10 pictures";
  EXPECT_EQ(pictures.times.size(), 50u);

  LSoundSource sound = reader.OpenSound(-1, error);
  ASSERT_EQ(sound->error, 0) << error;
  std::vector<int16_t> samples = ReadSound(*sound);
  ASSERT_GE(samples.size(), 12000u);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 3990, [](int16_t s) { return s == 0; })) << "silence first";
  std::vector<int16_t> tone = Samples(Shell("ffmpeg -nostdin -v error -i late.mkv -map 0:a -f s16le -"));
  EXPECT_TRUE(std::equal(tone.begin(), tone.begin() + 7900, samples.begin() + 4000)) << "then the tone, from 0.5 s";
}

// The demuxer alone: streams and packets as ffprobe sees them (what a remuxer needs).
TEST_F(MediaFileReader, TheDemuxerGivesPacketsAsFFprobeSeesThem) {
  std::string path = Make("packets.mp4", "-f lavfi -i testsrc2=size=128x96:rate=25 -f lavfi -i sine=sample_rate=44100 "
                                         "-t 1 -c:v libx264 -bf 2 -g 10 -c:a aac -metadata:s:a language=fra -aspect 16:9");
  LMediaDemuxer demuxer;
  std::string error;
  ASSERT_TRUE(demuxer.Open(path, error)) << error;
  ASSERT_EQ(demuxer.Streams().size(), 2u);
  const LMediaDemuxer::Stream& video = demuxer.Streams()[0];
  EXPECT_EQ(video.Describe(), "video h264 128x96 yuv420p SAR 4:3 25 fps");
  EXPECT_EQ(demuxer.Streams()[1].Describe(), "sound aac 44100 Hz mono (fra)");
  EXPECT_EQ(video.configuration.size() > 8 && video.configuration[0] == 1, true) << "the 'avcC' record";
  // ffprobe's flags column, its first letter: K for key frames.
  std::string theirs = Shell("ffprobe -v error -show_entries packet=stream_index,pts,dts,pos,flags -of csv=p=0 packets.mp4 "
                             "| grep . | sed -E 's/,(.)[^,]*,?$/,\\1/'");
  std::string ours;
  LMediaDemuxer::Packet packet;
  while (demuxer.Read(packet) == LMediaDemuxer::kPacket)
    ours += std::to_string(packet.stream) + "," + std::to_string(packet.pts) + "," + std::to_string(packet.dts) + "," +
            std::to_string(packet.position) + "," + (packet.keyFrame ? "K" : "_") + "\n";
  EXPECT_EQ(ours, theirs);
}

TEST_F(MediaFileReader, FilesThatCannotBeReadAreRefusedWithTheReason) {
  Make("sound.m4a", "-f lavfi -i sine -t 0.5 -c:a aac");
  // An AVI file of MPEG-4 pictures whose codec tag is changed to one nobody knows.
  Make("unknown.avi", "-f lavfi -i testsrc2=size=64x48 -t 0.2 -c:v mpeg4");
  Shell("LC_ALL=C sed -i 's/FMP4/QQQQ/g' unknown.avi");
  Make("clip.mp4", "-f lavfi -i testsrc2=size=64x48 -t 0.2");
  Shell("echo 'not a picture' > text.mp4 && mkdir folder.mkv && printf 'ffconcat version 1.0\\nfile clip.mp4\\n' > list.ffconcat");
  struct Case {
    const char* name;
    const char* says;
  } cases[] = {
      {"sound.m4a", "sound.m4a: no video stream to encode (it holds sound aac 44100 Hz mono)"},
      {"unknown.avi", "unknown.avi: the video's codec (none) cannot be decoded by this FFmpeg"},
      {"text.mp4", "text.mp4: not a media file FFmpeg reads (Invalid data found when processing input)"},
      {"folder.mkv", "folder.mkv: is a folder"},
      {"missing.mov", "missing.mov: No such file or directory"},
      // A name is a file, never one of FFmpeg's protocols.
      {"file:clip.mp4", "file:clip.mp4: No such file or directory"},
      // A list that names other files is not followed.
      {"list.ffconcat", "list.ffconcat: "},
  };
  for (const Case& c : cases) {
    LMediaFileReader reader;
    std::string error;
    EXPECT_FALSE(reader.Open(home.folder / c.name, error)) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// A file cut short and a file damaged in its middle: the pictures before the damage are given,
// the damage is told with its time and byte, and reading goes on past it.
TEST_F(MediaFileReader, DamageIsToldWhereItLies) {
  std::string whole = Make("whole.mkv", "-f lavfi -i testsrc2=size=128x96:rate=25 -t 2 -c:v libx264 -g 10");
  int64_t size = int64_t(std::filesystem::file_size(whole));
  std::filesystem::copy_file(whole, home.folder / "short.mkv");
  std::filesystem::resize_file(home.folder / "short.mkv", uintmax_t(size * 6 / 10));
  std::filesystem::copy_file(whole, home.folder / "broken.mkv");
  {
    std::fstream file(home.folder / "broken.mkv", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(size / 2);
    std::string noise(2000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) >> 3);
    file.write(noise.data(), std::streamsize(noise.size()));
  }
  struct Case {
    const char* name;
    int64_t fromByte, toByte;  // where the damage is
    size_t fewest, most;       // pictures given
  } cases[] = {{"short.mkv", size * 6 / 10 - 4000, size * 6 / 10, 20, 35}, {"broken.mkv", size / 2 - 4000, size / 2 + 2000, 40, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LMediaFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(home.folder / c.name, error)) << error;
    LImageBuffer picture;
    int64_t time = 0;
    size_t pictures = 0;
    std::vector<LMediaFileReader::Damage> damage;
    for (LMediaFileReader::Result result; (result = reader.Read(picture, time)) != LMediaFileReader::kEnd;)
      result == LMediaFileReader::kPicture ? void(++pictures) : damage.push_back(reader.LastDamage());
    ASSERT_FALSE(damage.empty()) << "no damage told";
    EXPECT_GE(damage.front().byte, c.fromByte) << damage.front().Describe();
    EXPECT_LE(damage.front().byte, c.toByte) << damage.front().Describe();
    EXPECT_GE(pictures, c.fewest);
    EXPECT_LE(pictures, c.most);
  }
}
