// The helper as a process, driven through the message channel as the editor drives it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <sys/syscall.h>

#include <chrono>
#include <thread>

#include "quicktime/LVideoEncoderQuickTime.h"
#include "storage/LRecord.h"
#include "tests/helper/HelperFixture.h"
#include "tests/support/LStreamTiming.h"

namespace {

using namespace std::chrono_literals;

const LImageFormat kFrame = LImageFormat::WithDefaultPitches(PF_YUV420P, 64, 48);

TEST_F(HelperTest, RequestsAnswersAndIdentifiers) {
  // Create and frame in one message: only the create is done. Identifiers count across connections.
  Send({{"ENCODE_CREATE", LXPCDataTypeBool, 1, ""},
        {"ENCODE_FRAME", LXPCDataTypeBool, 1, ""},
        {"CODEC_SETTINGS_TYPE", LXPCDataTypeInt64, kOutputMP4, ""},
        {"FFMPEG_CODEC_DATA", LXPCDataTypeData, 0, CodecData(kOutputMP4)},
        {"VIDEO_FORMAT", LXPCDataTypeData, 0, VideoFormat(PF_B5G6R5, 64, 48)},
        {"IMAGE_BUFFER_DATA", LXPCDataTypeData, 0, std::string(100, '\0')}});
  ReceivedEvent created = Next("ENCODE_CREATE_REPLY");
  ASSERT_EQ(ValueOf(created, "ENCODE_CREATE_REPLY"), 1);
  EXPECT_EQ(ValueOf(created, "ENCODER_ID"), 1);
  std::string format = DataOf(created, "VIDEO_FORMAT");
  ASSERT_EQ(format.size(), LVideoFormat::kWireSize);
  EXPECT_EQ(LVideoFormatFromWire(reinterpret_cast<const uint8_t*>(format.data())).format, PF_R8G8B8A8);
  EXPECT_EQ(Create(1), 2);  // another connection

  struct Case {
    const char* what;
    std::vector<Value> request;
    const char* answerKey;
    long answer;
  };
  LImageFormat noChromaStride = kFrame;
  noChromaStride.strideU = 0;
  LImageFormat pointers = kFrame;
  pointers.planePointers = 1;  // read as contiguous planes whatever it says
  size_t bytes = kFrame.CalculateBufferSize();
  const Case cases[] = {
      {"a frame", Frame(1, 0, kFrame, bytes), "ENCODE_FRAME_REPLY", 1},
      {"plane pointers", Frame(1, 40, pointers, bytes), "ENCODE_FRAME_REPLY", 1},
      {"2^32 + 1 leaves this client as 1 (32-bit numbers)", Frame(long((1ull << 32) + 1), 80, kFrame, bytes),
       "ENCODE_FRAME_REPLY", 1},
      {"one byte short", Frame(1, 120, kFrame, bytes - 1), "ENCODE_FRAME_REPLY", 0},
      {"strideU 0", Frame(1, 120, noChromaStride, bytes), "ENCODE_FRAME_REPLY", 0},
      {"unknown encoder", Frame(9, 120, kFrame, bytes), "ENCODE_FRAME_REPLY", 0},
      {"flush of an unknown encoder", {{"ENCODE_FLUSH", LXPCDataTypeBool, 1, ""}, {"ENCODER_ID", LXPCDataTypeUInt64, 7, ""}},
       "ENCODE_FLUSH_REPLY", 0},
      {"a frame without pixels and a flush: the flush",
       {{"ENCODE_FRAME", LXPCDataTypeBool, 1, ""}, {"ENCODE_FLUSH", LXPCDataTypeBool, 1, ""},
        {"ENCODER_ID", LXPCDataTypeUInt64, 1, ""}},
       "ENCODE_FLUSH_REPLY", 1},
      {"destroy", {{"ENCODE_DESTROY", LXPCDataTypeBool, 1, ""}, {"ENCODER_ID", LXPCDataTypeUInt64, 1, ""}},
       "ENCODE_DESTROY_REPLY", 1},
      {"a frame after the destroy", Frame(1, 160, kFrame, bytes), "ENCODE_FRAME_REPLY", 0},
      {"create of a type without H.264",
       {{"ENCODE_CREATE", LXPCDataTypeBool, 1, ""}, {"CODEC_SETTINGS_TYPE", LXPCDataTypeInt64, kOutputWindowsMedia, ""},
        {"FFMPEG_CODEC_DATA", LXPCDataTypeData, 0, CodecData(kOutputMP4)},
        {"VIDEO_FORMAT", LXPCDataTypeData, 0, VideoFormat(PF_YUV420P, 64, 48)}},
       "ENCODE_CREATE_REPLY", 0},
      {"create without codec data",
       {{"ENCODE_CREATE", LXPCDataTypeBool, 1, ""}, {"CODEC_SETTINGS_TYPE", LXPCDataTypeInt64, kOutputMP4, ""},
        {"VIDEO_FORMAT", LXPCDataTypeData, 0, VideoFormat(PF_YUV420P, 64, 48)}},
       "ENCODE_CREATE_REPLY", 0},
      {"create of a size the session refuses: its number is given back",
       {{"ENCODE_CREATE", LXPCDataTypeBool, 1, ""}, {"CODEC_SETTINGS_TYPE", LXPCDataTypeInt64, kOutputMP4, ""},
        {"FFMPEG_CODEC_DATA", LXPCDataTypeData, 0, CodecData(kOutputMP4)},
        {"VIDEO_FORMAT", LXPCDataTypeData, 0, VideoFormat(PF_YUV420P, 3, 3)}},
       "ENCODE_CREATE_REPLY", 0},
      {"create with a format longer than its record",
       {{"ENCODE_CREATE", LXPCDataTypeBool, 1, ""}, {"CODEC_SETTINGS_TYPE", LXPCDataTypeInt64, kOutputMP4, ""},
        {"FFMPEG_CODEC_DATA", LXPCDataTypeData, 0, CodecData(kOutputMP4)},
        {"VIDEO_FORMAT", LXPCDataTypeData, 0, VideoFormat(PF_YUV420P, 64, 48) + "x"}},
       "ENCODE_CREATE_REPLY", 0},
  };
  for (const Case& c : cases) {
    Send(c.request);
    EXPECT_EQ(ValueOf(Next(c.answerKey), c.answerKey), c.answer) << c.what;
  }
  EXPECT_EQ(Create(), 3);  // the failed creates gave their numbers back; 1 is not used again

  // Destroy and shutdown together: the destroy is answered, then this connection's work ends
  // without a shutdown answer (the helper says goodbye to it), while the other connection's
  // encoder 2 keeps the helper serving until that connection goes too.
  pid_t helper = RunningHelperPid();
  ASSERT_GT(helper, 0);
  Send({{"ENCODE_DESTROY", LXPCDataTypeBool, 1, ""}, {"ENCODER_ID", LXPCDataTypeUInt64, 3, ""},
        {"SHUTDOWN_HELPER", LXPCDataTypeBool, 1, ""}});
  EXPECT_EQ(ValueOf(Next("ENCODE_DESTROY_REPLY"), "ENCODE_DESTROY_REPLY"), 1);
  EXPECT_EQ(events.WaitFor("error").error, LXPCErrorTypeTerminationImminent);
  EXPECT_EQ(events.Count("message") - seen, 0u) << "no shutdown answer after a destroy";
  Send(Frame(2, 0, kFrame, bytes), 1);
  EXPECT_EQ(ValueOf(Next("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY"), 1) << "the other connection is still served";
  EXPECT_EQ(RunningHelperPid(), helper);
  client.Disconnect(kHelper, 1);
  for (int i = 0; i < 250 && kill(helper, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(kill(helper, 0) == 0 && RunningHelperPid() == helper, true) << "the helper is still serving";
}

TEST_F(HelperTest, PacketsComeBeforeTheFlushAnswer) {
  long id = Create();
  ASSERT_EQ(id, 1);
  size_t bytes = kFrame.CalculateBufferSize();
  for (int i = 0; i < 5; ++i) {
    std::vector<Value> frame = Frame(id, i * 40, kFrame, bytes);
    frame.push_back({"ENCODE_FORCE_KEYFRAME", LXPCDataTypeBool, 0, ""});
    Send(frame);
  }
  Send({{"ENCODE_FLUSH", LXPCDataTypeBool, 1, ""}, {"ENCODER_ID", LXPCDataTypeUInt64, id, ""}});
  ASSERT_EQ(ValueOf(Next("ENCODE_FLUSH_REPLY", true), "ENCODE_FLUSH_REPLY"), 1);
  size_t packets = 0, extra = 0, keyFrames = 0;
  for (size_t i = 0; i < seen; ++i) {
    ReceivedEvent event = events.WaitFor("message", i);
    if (!DataOf(event, "ENCODE_EXTRA_DATA").empty()) {
      ++extra;
      EXPECT_EQ(packets, 0u) << "the record comes before the first packet";
    }
    std::string record = DataOf(event, "MEDIA_PACKET");
    if (record.size() == LMediaPacket::kWireSize) {
      ++packets;
      LMediaPacket header;
      LMediaPacketFromWire(reinterpret_cast<const uint8_t*>(record.data()), header);
      keyFrames += header.IsKeyFrame();
      EXPECT_EQ(size_t(header.size), DataOf(event, "MEDIA_PACKET_DATA").size());
    }
  }
  EXPECT_EQ(extra, 1u);
  EXPECT_EQ(packets, 5u);
  EXPECT_EQ(keyFrames, 1u);  // ENCODE_FORCE_KEYFRAME false forces nothing
}

// The codec data of the create request decides over the stored settings, and a request for an
// encoder of another connection is refused to the connection that asked.
TEST_F(HelperTest, CodecDataDecidesAndAnswersGoToTheirConnections) {
  LVideoOutputSettings stored;
  stored.Load(kOutputMP4, "VideoOutput");
  stored.mp4.qtv.useKeyFrameInterval = true;
  stored.mp4.qtv.maxKeyFrameInterval = 1;  // every frame a key frame, if the stored settings counted
  stored.Save();
  auto keyFrames = [&](long encoder, unsigned long instance) {
    size_t start = seen;
    size_t bytes = kFrame.CalculateBufferSize();
    for (int i = 0; i < 4; ++i) Send(Frame(encoder, i * 40, kFrame, bytes), instance);
    Send({{"ENCODE_FLUSH", LXPCDataTypeBool, 1, ""}, {"ENCODER_ID", LXPCDataTypeUInt64, encoder, ""}}, instance);
    EXPECT_EQ(ValueOf(Next("ENCODE_FLUSH_REPLY", true), "ENCODE_FLUSH_REPLY"), 1);
    size_t keys = 0, packets = 0;
    for (size_t i = start; i < seen; ++i) {
      ReceivedEvent event = events.WaitFor("message", i);
      std::string record = DataOf(event, "MEDIA_PACKET");
      if (record.size() != LMediaPacket::kWireSize) continue;
      LMediaPacket header;
      LMediaPacketFromWire(reinterpret_cast<const uint8_t*>(record.data()), header);
      ++packets;
      keys += header.IsKeyFrame();
    }
    EXPECT_EQ(packets, 4u);
    return keys;
  };
  long plain = Create(0, 0);
  ASSERT_GE(plain, 1);
  EXPECT_EQ(keyFrames(plain, 0), 1u) << "the request's codec data has no key-frame interval";
  long everyOther = Create(0, 2);
  ASSERT_GE(everyOther, 1);
  EXPECT_EQ(keyFrames(everyOther, 0), 2u) << "the request's interval of 2";

  // An encoder is its connection's: the other connection's frame is refused to it, with the reason,
  // and the encoder's own connection hears nothing of it.
  long owned = Create(0);
  ASSERT_GE(owned, 1);
  ReceivedEvent created = events.WaitFor("message", seen - 1);
  long ownConnection = created.connection;
  size_t bytes = kFrame.CalculateBufferSize();
  Send(Frame(owned, 0, kFrame, bytes), 1);  // from the other connection
  ReceivedEvent refused = Next("ENCODE_FRAME_REPLY");
  EXPECT_EQ(ValueOf(refused, "ENCODE_FRAME_REPLY"), 0);
  EXPECT_NE(refused.connection, ownConnection) << "a refusal goes to the connection that asked";
  EXPECT_EQ(DataOf(refused, "ERROR_REASON"), "encoder " + std::to_string(owned) + " belongs to another connection");
  Send(Frame(owned, 0, kFrame, bytes), 0);
  ReceivedEvent accepted = Next("ENCODE_FRAME_REPLY");
  EXPECT_EQ(ValueOf(accepted, "ENCODE_FRAME_REPLY"), 1);
  EXPECT_EQ(accepted.connection, ownConnection);
}

}  // namespace

namespace {

// The helper started directly as a child of the test, as the launcher would start it.
class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder.path / "config").c_str(), 1);
    unsetenv("VIDEOHELPER_SYSTEM_VERSION");
  }
  pid_t Start(const char* systemVersion = nullptr) {
    pid_t child = fork();
    if (child == 0) {
      if (systemVersion) setenv("VIDEOHELPER_SYSTEM_VERSION", systemVersion, 1);
      setenv("VIDEOHELPER_SERVICE_NAME", kHelper, 1);
      // Under a sanitizer the fault signals must reach the helper's own handlers.
      const char* tsan = getenv("TSAN_OPTIONS");
      std::string options = std::string(tsan ? tsan : "") + ":handle_segv=0:handle_sigbus=0:handle_sigill=0";
      setenv("TSAN_OPTIONS", options.c_str(), 1);
      execl(VH_TOOLS_DIR "/videohelper", "videohelper", nullptr);
      _exit(127);
    }
    return child;
  }
  // Waits until the helper listens (or 5 s).
  static bool Serving() {
    for (int i = 0; i < 250; ++i) {
      if (RunningHelperPid()) return true;
      usleep(20000);
    }
    return false;
  }
  // The exit status, or -1 when it has not ended within 5 s (it is killed then).
  static int StatusOf(pid_t child) {
    for (int i = 0; i < 250; ++i) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      usleep(20000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  LTempFolder folder{"helper-process"};
};

TEST_F(HelperProcessTest, SignalsAndLaunchChecks) {
  LRegisterRunningApplication("com.quillfern.reelmont", "Reelmont");
  struct Case {
    int signal;
    int status;  // 666 as an exit status reads 666 & 255
  };
  for (Case c : {Case{SIGTERM, 0}, {SIGINT, 0}, {SIGSEGV, 666 & 255}, {SIGBUS, 666 & 255}, {SIGILL, 666 & 255}}) {
    pid_t helper = Start();
    ASSERT_TRUE(Serving());
    if (c.signal == SIGTERM) {
      kill(helper, SIGPIPE);  // a broken pipe does not end it
      kill(helper, SIGQUIT);  // nor does a quit request
      usleep(100000);
      EXPECT_EQ(waitpid(helper, nullptr, WNOHANG), 0);
    }
    // A fault comes to the thread that faulted: sent to the main thread as such. (Sent to the
    // process, ThreadSanitizer may hold it back until whichever thread the kernel picked passes
    // one of its interceptors, which can take longer than the test waits.)
    if (c.status == 0)
      kill(helper, c.signal);
    else
      syscall(SYS_tgkill, helper, helper, c.signal);
    EXPECT_EQ(StatusOf(helper), c.status) << strsignal(c.signal);
  }
  // An old system: the helper ends at launch with 0.
  EXPECT_EQ(StatusOf(Start("10.6")), 0);
  pid_t newer = Start("11.0");
  EXPECT_TRUE(Serving());
  kill(newer, SIGTERM);
  StatusOf(newer);
  // No editor (or one under another name): idle, without a server.
  LUnregisterRunningApplication();
  LRegisterRunningApplication("com.quillfern.reelmont", "SomethingElse");
  pid_t idle = Start();
  usleep(300000);
  EXPECT_EQ(waitpid(idle, nullptr, WNOHANG), 0);
  EXPECT_EQ(RunningHelperPid(), 0);
  kill(idle, SIGTERM);
  EXPECT_EQ(StatusOf(idle), 0);
  LUnregisterRunningApplication();
}

// vh-encode as a person runs it: every pixel format round-trips at quality 768 with a PSNR of at
// least 40 dB against the source, as ffmpeg measures it.
TEST_F(HelperProcessTest, VhEncodeRoundTripsEveryPixelFormat) {
  std::string source = folder / "source.y4m";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 20 "
                         "-pix_fmt yuv420p " + source).c_str()),
            0);
  for (const char* format : {"yuv420p", "yuyv422", "bgra", "rgb24"}) {
    for (const char* type : {"mp4", "mkv"}) {
      std::string output = folder / "out.h264";
      std::string command = std::string(VH_TOOLS_DIR "/vh-encode --quiet -y --quality 768 --pixel-format ") + format +
                            " --type " + type + " " + source + " -o " + output;
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      std::string frames = CommandOutput("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + output);
      EXPECT_EQ(frames, "20\n") << format << " " << type;
      std::string psnr = CommandOutput("ffmpeg -nostdin -i " + output + " -i " + source +
                                       " -lavfi psnr -f null - 2>&1 | grep -o 'average:[0-9.]*'");
      ASSERT_GT(psnr.size(), 8u) << format;
      EXPECT_GE(std::stod(psnr.substr(8)), 40.0) << format << " " << type;
    }
  }
  EXPECT_EQ(RunningHelperPid(), 0) << "vh-encode ends the helper it started";
}

// vh-encode into every container with sound: ffprobe counts every picture and finds the sound
// codec, ffmpeg decodes the file without a word, the sound lasts as long as the picture, and the
// end of the run reports both streams. A write that fails part way leaves no file.
TEST_F(HelperProcessTest, VhEncodeWritesEveryContainerWithSound) {
  std::string environment = "XDG_DATA_HOME='" + (folder / "data") + "' ";
  std::string encode = environment + VH_TOOLS_DIR "/vh-encode --test-pattern 320x240@25 --frames 50 --tone 440 -o ";
  struct Case {
    const char* name;
    const char* soundCodec;
    double tolerance;  // what the codec adds and the container cannot state, as for vhtool mux
  } cases[] = {{"clip.mp4", "aac", 0.022}, {"clip.mkv", "aac", 0.043}, {"clip.avi", "mp3", 0.05},
               {"clip.m2ts", "pcm_bluray", 0.005}, {"clip.mov", "aac", 0.022}, {"clip.flv", "aac", 0.043}};
  for (const Case& c : cases) {
    std::string output = folder / c.name;
    LCommandResult run = RunCommand(encode + "'" + output + "' 2>&1");
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find("video h264: 50 frames, 2.000 s"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::string("sound ") + (std::string(c.soundCodec) == "pcm_bluray" ? "lpcm" : c.soundCodec)),
              std::string::npos)
        << run.output;
    EXPECT_EQ(CommandOutput("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
                            "-of csv=p=0 '" + output + "' | head -1"),
              "50\n")
        << c.name;
    EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 '" + output +
                            "' | head -1"),
              std::string(c.soundCodec) + "\n");
    EXPECT_EQ(CommandOutput("ffmpeg -v error -i '" + output + "' -f null - 2>&1"), "") << c.name;
    int rate = std::string(c.soundCodec) == "pcm_bluray" ? 96000 : 48000;
    std::string bytes = CommandOutput("ffmpeg -v error -i '" + output + "' -map 0:a -ac 1 -f s16le - | wc -c");
    EXPECT_NEAR(std::stod(bytes) / 2 / rate, 2.0, c.tolerance) << c.name;
    if (rate == 96000) {
      EXPECT_EQ(StreamTimingFaults(output), "") << c.name;
    }
  }
  EXPECT_NE(CommandOutput("mediainfo '" + (folder / "clip.clpi") + "'").find("Blu-ray Clip info"), std::string::npos);

  // A file size limit part way: exit 1, no file that looks complete, and the helper it started ended.
  std::string limited = folder / "limited.mp4";
  LCommandResult full = RunCommand("ulimit -f 100; trap '' XFSZ; " + environment + VH_TOOLS_DIR +
                                   "/vh-encode --test-pattern 640x480@25 --frames 200 --tone 440 -o '" + limited + "' 2>&1");
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_FALSE(std::filesystem::exists(limited));
  for (const auto& entry : std::filesystem::directory_iterator(folder.path))
    EXPECT_EQ(entry.path().filename().string().rfind("limited.mp4", 0), std::string::npos) << entry.path();
  EXPECT_EQ(RunningHelperPid(), 0);
  LCommandResult tooMuch = RunCommand(encode + "'" + (folder / "x.h264") + "' 2>&1");
  EXPECT_EQ(tooMuch.status, 2) << "a mistake of the command line";
  EXPECT_NE(tooMuch.output.find("a .h264 stream has no sound"), std::string::npos);
}

namespace {

// The NAL units of an Annex-B stream: (type, bytes without the start code).
std::vector<std::pair<int, std::string>> NalUnits(const std::string& stream) {
  std::vector<std::pair<int, std::string>> units;
  size_t at = stream.find(std::string("\0\0\1", 3));
  while (at != std::string::npos && at + 3 < stream.size()) {
    size_t begin = at + 3, next = stream.find(std::string("\0\0\1", 3), begin);
    size_t end = next == std::string::npos ? stream.size() : next;
    while (end > begin && stream[end - 1] == '\0') --end;  // a four-byte start code's leading zero
    units.push_back({stream[begin] & 0x1F, stream.substr(begin, end - begin)});
    at = next;
  }
  return units;
}

}  // namespace

// The same frames give the same stream through the helper (vh-encode) and from an encoder in this
// process that keeps its packets for a writer: the same parameter sets, the same pictures of the same
// kinds, and the same size within 1 %. (With a rate buffer, which is always set, x264's frame threads
// plan each picture from how far the others have got, so the bits of two runs may differ slightly.)
TEST_F(HelperProcessTest, HelperAndLocalEncodersGiveTheSameStream) {
  const int width = 320, height = 240, frames = 30;
  std::string source = folder / "same.y4m", throughHelper = folder / "helper.h264";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " +
                         std::to_string(frames) + " -pix_fmt yuv420p " + source).c_str()),
            0);
  ASSERT_EQ(std::system((std::string(VH_TOOLS_DIR "/vh-encode --quiet --type mkv ") + source + " -o " + throughHelper).c_str()), 0);

  // The settings as the helper makes them for vh-encode's request: the stored ones (none here),
  // whose QuickTime block vh-encode sends back, with the clip's rate as a fraction and its square
  // pixels as a display aspect ratio.
  LVideoOutputSettings settings;
  settings.Load(kOutputMKV, "VideoOutput");
  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, width, height);
  format.frameRate = 25;
  format.aspectRatio = {4, 3};
  LVideoEncoderOptions options;
  options.frameRate = {25, 1};
  LVideoEncoderQuickTime local(settings, format, nullptr, 0, 1, options);
  ASSERT_FALSE(local.hasError);
  local.KeepPackets();
  std::string y4m = CommandOutput("cat " + source);
  size_t at = y4m.find('\n') + 1, pictureBytes = size_t(width) * height * 3 / 2;
  std::string stream;
  LMediaPacket packet;
  for (int i = 0; i < frames; ++i) {
    at = y4m.find('\n', at) + 1;  // "FRAME"
    LVideoFrame frame;
    frame.SetFormat(format);
    ASSERT_TRUE(frame.AllocateStorage());
    std::memcpy(frame.Data(), y4m.data() + at, pictureBytes);
    at += pictureBytes;
    frame.position = int(i * 1000.0 / 25 + 0.5);
    ASSERT_TRUE(local.Encode(frame));
    while (local.GetNextPacket(packet)) stream.append(reinterpret_cast<const char*>(packet.data.array), size_t(packet.size));
  }
  ASSERT_TRUE(local.Flush());
  while (local.GetNextPacket(packet)) stream.append(reinterpret_cast<const char*>(packet.data.array), size_t(packet.size));
  std::string helperStream = CommandOutput("cat " + throughHelper);
  auto ours = NalUnits(stream), helpers = NalUnits(helperStream);
  ASSERT_EQ(ours.size(), helpers.size()) << "the same units";
  int pictures = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i].first, helpers[i].first) << "unit " << i;
    // Parameter sets exactly; a picture's slice header starts with its macroblock and slice type.
    if (ours[i].first == 7 || ours[i].first == 8) {
      EXPECT_EQ(ours[i].second, helpers[i].second) << "unit " << i;
    }
    if (ours[i].first == 1 || ours[i].first == 5) {
      ++pictures;
      EXPECT_EQ(ours[i].second.substr(0, 2), helpers[i].second.substr(0, 2)) << "slice header of unit " << i;
    }
  }
  EXPECT_EQ(pictures, frames);
  EXPECT_NEAR(double(helperStream.size()), double(stream.size()), stream.size() * 0.01);
}

TEST_F(HelperProcessTest, EditorsThatDieAndHelpersThatDie) {
  std::string output = folder / "out.h264";
  std::string encode = std::string(VH_TOOLS_DIR "/vh-encode --quiet -y --test-pattern 320x240@25 --frames ");
  // An editor killed in the middle of a stream: the helper drops its encoders and serves the next.
  LRegisterRunningApplication("com.quillfern.reelmont", "Reelmont");  // keeps the helper serving
  pid_t editor = fork();
  if (editor == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + encode + "100000 -o " + output).c_str(), nullptr);
    _exit(127);
  }
  ASSERT_TRUE(Serving());
  pid_t helper = RunningHelperPid();
  usleep(500000);
  kill(editor, SIGKILL);
  waitpid(editor, nullptr, 0);
  ASSERT_EQ(std::system((encode + "10 -o " + output).c_str()), 0);
  EXPECT_EQ(RunningHelperPid(), helper) << "the same helper served the next editor";
  // The helper killed under an editor: a clear error and a non-zero exit.
  pid_t second = fork();
  if (second == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + encode + "100000 -o " + output + " 2>" + (folder / "error.txt")).c_str(), nullptr);
    _exit(127);
  }
  usleep(500000);
  kill(helper, SIGKILL);
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(CommandOutput("cat " + (folder / "error.txt")).find("vh-encode: the helper went away"), std::string::npos);
  LUnregisterRunningApplication();
}

}  // namespace
