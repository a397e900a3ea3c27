// The client library through its C interface alone, against a helper it starts: the blocking
// calls, a poll loop on its descriptor, the errors and their messages.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/LXpcService.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"
#include "videohelper/client.h"

namespace {

// What an encoder handed back, in order.
struct Received {
  std::vector<int> kinds;
  std::vector<std::vector<uint8_t>> data;
  std::vector<int64_t> pts;
  std::vector<uint32_t> flags;
  std::vector<std::string> errors;  // videohelper_encoder_error inside the callback
  std::thread::id thread;
  int packets() const { return int(std::count(kinds.begin(), kinds.end(), int(VIDEOHELPER_OUTPUT_PACKET))); }
};

void Collect(videohelper_encoder* encoder, const videohelper_output* output, void* user) {
  auto* received = static_cast<Received*>(user);
  received->kinds.push_back(output->kind);
  received->data.emplace_back(output->data, output->data + output->size);
  received->pts.push_back(output->pts);
  received->flags.push_back(output->flags);
  received->errors.push_back(videohelper_encoder_error(encoder));
  received->thread = std::this_thread::get_id();
}

// A grey picture with a moving bright square, in YUV 4:2:0.
std::vector<uint8_t> Picture(int width, int height, int index) {
  std::vector<uint8_t> bytes(size_t(width) * height * 3 / 2, 128);
  for (int y = 0; y < height / 4; ++y)
    for (int x = 0; x < width / 4; ++x) bytes[size_t(y + index % (height / 2)) * width + x + index % (width / 2)] = 235;
  return bytes;
}

class ClientLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder.path / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
    setenv("VIDEOHELPER_SERVICE_PATH", VH_TOOLS_DIR, 1);
    unsetenv("VIDEOHELPER_SYSTEM_VERSION");
    client = videohelper_client_new();
    ASSERT_NE(client, nullptr);
    videohelper_settings_init(&settings, sizeof settings);
    settings.width = 64;
    settings.height = 48;
    settings.frame_rate_num = 25;
    settings.frame_rate_den = 1;
  }
  void TearDown() override {
    videohelper_client_close(client);
    pid_t helper = 0;
    int probe = LXpcConnectToService("videohelper", &helper);
    if (probe >= 0) close(probe);
    if (helper > 0) kill(helper, SIGKILL);
  }
  void Connect() { ASSERT_EQ(videohelper_client_connect(client, 0), VIDEOHELPER_OK) << videohelper_client_error(client); }
  videohelper_encoder* Create() {
    videohelper_encoder* encoder = nullptr;
    EXPECT_EQ(videohelper_encoder_create(client, &settings, Collect, &received, &encoder), VIDEOHELPER_OK)
        << videohelper_client_error(client);
    return encoder;
  }

  LTempFolder folder{"client"};
  videohelper_client* client = nullptr;
  videohelper_settings settings;
  Received received;
};

TEST_F(ClientLibrary, BlockingCallsDeliverTheConfigurationAndEveryPacketByFlush) {
  Connect();
  EXPECT_EQ(videohelper_client_started_helper(client), 1);
  // 64x48 pictures travel inside the message, 640x480 ones (450 KiB) in sealed memory.
  for (int side : {64, 640}) {
    received = Received();
    settings.width = side;
    settings.height = side * 3 / 4;
    settings.keyframe_interval = 5;
    videohelper_encoder* encoder = Create();
    ASSERT_NE(encoder, nullptr);
    ASSERT_EQ(videohelper_encoder_frame_size(encoder), size_t(side) * (side * 3 / 4) * 3 / 2);
    EXPECT_EQ(videohelper_encoder_pixel_format(encoder), VIDEOHELPER_PIXEL_YUV420P);
    constexpr int kFrames = 12;
    for (int index = 0; index < kFrames; ++index) {
      std::vector<uint8_t> picture = Picture(settings.width, settings.height, index);
      ASSERT_EQ(videohelper_encoder_send_frame(encoder, picture.data(), picture.size(), index * 40, 0), VIDEOHELPER_OK)
          << videohelper_encoder_error(encoder);
    }
    ASSERT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
    // Everything is delivered once flush returns, in the calling thread: the record first.
    EXPECT_EQ(received.thread, std::this_thread::get_id());
    ASSERT_EQ(received.packets(), kFrames) << side;
    ASSERT_EQ(received.kinds.front(), VIDEOHELPER_OUTPUT_CONFIGURATION);
    EXPECT_EQ(received.data.front().at(0), 1) << "an avcC record starts with its version, 1";
    EXPECT_EQ(received.flags.at(1) & VIDEOHELPER_PACKET_KEY_FRAME, 1u);
    EXPECT_EQ(received.flags.at(6) & VIDEOHELPER_PACKET_KEY_FRAME, 1u) << "a key frame every 5 frames";
    EXPECT_EQ(received.flags.at(2) & VIDEOHELPER_PACKET_KEY_FRAME, 0u);
    EXPECT_EQ(videohelper_encoder_destroy(encoder), VIDEOHELPER_OK) << videohelper_client_error(client);
  }
  EXPECT_EQ(videohelper_client_shutdown_helper(client), VIDEOHELPER_OK) << videohelper_client_error(client);
  EXPECT_LT(LXpcConnectToService("videohelper", nullptr), 0) << "the helper this client started has ended";
}

// Frames built in the library's memory: the same memory until it is sent, kept through a
// refusal, and every frame arrives; in sealed memory (640x480) and inside the message (64x48).
TEST_F(ClientLibrary, FramesBuiltInPlaceAreSentAndARefusedOneKeepsItsMemory) {
  Connect();
  for (int side : {64, 640}) {
    received = Received();
    settings.width = side;
    settings.height = side * 3 / 4;
    videohelper_encoder* encoder = Create();
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(videohelper_encoder_send_buffer(encoder, 0, 0), VIDEOHELPER_ERROR_ARGUMENT) << "nothing asked for yet";
    constexpr int kFrames = 6;
    for (int index = 0; index < kFrames; ++index) {
      auto* bytes = static_cast<uint8_t*>(videohelper_encoder_frame_buffer(encoder));
      ASSERT_NE(bytes, nullptr) << videohelper_encoder_error(encoder);
      EXPECT_EQ(videohelper_encoder_frame_buffer(encoder), bytes) << "the same memory until it is sent";
      std::vector<uint8_t> picture = Picture(settings.width, settings.height, index);
      std::memcpy(bytes, picture.data(), picture.size());
      if (index == 3) {  // a position that does not rise: refused before anything is sent
        EXPECT_EQ(videohelper_encoder_send_buffer(encoder, 2 * 40, 0), VIDEOHELPER_ERROR_ARGUMENT);
        EXPECT_EQ(videohelper_encoder_frame_buffer(encoder), bytes);
        EXPECT_EQ(std::memcmp(bytes, picture.data(), picture.size()), 0);
      }
      ASSERT_EQ(videohelper_encoder_send_buffer(encoder, index * 40, 0), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
    }
    ASSERT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
    EXPECT_EQ(received.packets(), kFrames) << side;
    EXPECT_EQ(videohelper_encoder_frame_buffer(encoder), nullptr);
    EXPECT_NE(std::string(videohelper_encoder_error(encoder)).find("flushed"), std::string::npos);
    EXPECT_EQ(videohelper_encoder_send_buffer(encoder, kFrames * 40, 0), VIDEOHELPER_ERROR_STATE);
    EXPECT_EQ(videohelper_encoder_destroy(encoder), VIDEOHELPER_OK) << videohelper_client_error(client);
  }
}

// The H.264 stream of what an encoder delivered, with start codes (Annex B), for a decoder to read:
// the parameter sets of the avcC record, then each packet's NAL units.
std::string AnnexB(const Received& received) {
  std::string stream;
  auto put = [&](const uint8_t* nal, size_t length) {
    stream.append("\0\0\0\1", 4);
    stream.append(reinterpret_cast<const char*>(nal), length);
  };
  for (size_t i = 0; i < received.kinds.size(); ++i) {
    const std::vector<uint8_t>& data = received.data[i];
    if (received.kinds[i] == VIDEOHELPER_OUTPUT_CONFIGURATION && data.size() > 6) {
      size_t at = 5;
      for (int list = 0; list < 2 && at < data.size(); ++list) {  // SPS, then PPS
        int count = data[at++] & (list == 0 ? 0x1f : 0xff);
        for (int n = 0; n < count && at + 2 <= data.size(); ++n, at += 2) {
          size_t length = size_t(data[at]) << 8 | data[at + 1];
          put(&data[at + 2], std::min(length, data.size() - at - 2));
          at += length;
        }
      }
    } else if (received.kinds[i] == VIDEOHELPER_OUTPUT_PACKET) {
      for (size_t at = 0; at + 4 <= data.size();) {
        size_t length = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
        put(&data[at + 4], std::min(length, data.size() - at - 4));
        at += 4 + length;
      }
    }
  }
  return stream;
}

// The library writes a frame into memory the helper reads from, and gives that memory out again
// for a later frame: only once the helper has read the earlier one. Pictures of distinct
// contents, built in place and copied in turn, encoded losslessly and decoded by ffmpeg, come back
// exactly: a later frame's bytes in an earlier picture would mean memory reused too early.
TEST_F(ClientLibrary, AFramesMemoryIsReusedOnlyAfterTheHelperHasReadIt) {
  Connect();
  settings.width = 640;  // 450 KiB a picture: in shared memory
  settings.height = 480;
  settings.quality = 1024;
  videohelper_encoder* encoder = Create();
  ASSERT_NE(encoder, nullptr);
  size_t size = videohelper_encoder_frame_size(encoder);
  constexpr int kFrames = 12;
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<uint8_t*> memory;
  for (int index = 0; index < kFrames; ++index) {
    // Each picture a level of its own, with a band that moves: no two alike anywhere.
    std::vector<uint8_t> picture(size, uint8_t(20 + 17 * index));
    for (int y = 0; y < settings.height; ++y) picture[size_t(y) * settings.width + (index * 40 + y) % settings.width] = 250;
    if (index % 2 == 0) {
      auto* bytes = static_cast<uint8_t*>(videohelper_encoder_frame_buffer(encoder));
      ASSERT_NE(bytes, nullptr) << videohelper_encoder_error(encoder);
      memory.push_back(bytes);
      std::memcpy(bytes, picture.data(), size);
      ASSERT_EQ(videohelper_encoder_send_buffer(encoder, index * 40, 0), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
    } else {
      ASSERT_EQ(videohelper_encoder_send_frame(encoder, picture.data(), size, index * 40, 0), VIDEOHELPER_OK)
          << videohelper_encoder_error(encoder);
    }
    pictures.push_back(std::move(picture));
  }
  ASSERT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
  EXPECT_EQ(videohelper_encoder_destroy(encoder), VIDEOHELPER_OK);
  std::sort(memory.begin(), memory.end());
  EXPECT_LE(std::unique(memory.begin(), memory.end()) - memory.begin(), 3) << "the memory is used again";
  std::string stream = (folder.path / "frames.h264").string();
  FILE* file = std::fopen(stream.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::string bytes = AnnexB(received);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  LCommandResult decoded =
      RunCommand("ffmpeg -nostdin -v error -f h264 -i '" + stream + "' -f rawvideo -pix_fmt yuv420p -");
  ASSERT_EQ(decoded.status, 0);
  ASSERT_EQ(decoded.output.size(), size * kFrames);
  for (int index = 0; index < kFrames; ++index)
    EXPECT_EQ(std::memcmp(decoded.output.data() + size * index, pictures[index].data(), size), 0) << "picture " << index;
}

TEST_F(ClientLibrary, APollLoopOnTheDescriptorDeliversOnlyInsideDispatch) {
  Connect();
  videohelper_encoder* encoder = Create();
  ASSERT_NE(encoder, nullptr);
  int fd = videohelper_client_fd(client);
  ASSERT_GE(fd, 0);
  constexpr int kFrames = 20;
  int sent = 0, refusedForNow = 0;
  while (sent < kFrames) {
    std::vector<uint8_t> picture = Picture(64, 48, sent);
    int status = videohelper_encoder_send_frame(encoder, picture.data(), picture.size(), sent * 40, VIDEOHELPER_FRAME_NONBLOCK);
    if (status == VIDEOHELPER_OK) {
      ++sent;
      continue;
    }
    ASSERT_EQ(status, VIDEOHELPER_ERROR_AGAIN) << videohelper_encoder_error(encoder);
    ++refusedForNow;
    // Output arrives only through dispatch: nothing was delivered by the sending calls.
    size_t before = received.kinds.size();
    pollfd watched = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&watched, 1, 30000), 1) << "the descriptor wakes the loop when the helper answers";
    EXPECT_EQ(received.kinds.size(), before);
    videohelper_client_dispatch(client);
  }
  EXPECT_GT(refusedForNow, 0) << "at most two frames wait for an answer";
  // The blocking wait delivers what comes, then gives 0 when nothing more is on its way.
  ASSERT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
  EXPECT_EQ(received.packets(), kFrames);
  EXPECT_EQ(videohelper_client_wait(client, 50), 0);
  EXPECT_EQ(videohelper_client_dispatch(client), 0);
  for (size_t i = 2; i < received.pts.size(); ++i) EXPECT_GT(received.pts[i], received.pts[i - 1]);
  EXPECT_EQ(videohelper_encoder_destroy(encoder), VIDEOHELPER_OK);
}

TEST_F(ClientLibrary, BadSettingsAndFramesAreRefusedWithAReason) {
  EXPECT_EQ(videohelper_encoder_create(client, &settings, Collect, &received, nullptr), VIDEOHELPER_ERROR_ARGUMENT);
  videohelper_encoder* encoder = nullptr;
  EXPECT_EQ(videohelper_encoder_create(client, &settings, Collect, &received, &encoder), VIDEOHELPER_ERROR_STATE);
  EXPECT_STREQ(videohelper_client_error(client), "the client is not connected");
  Connect();
  EXPECT_EQ(videohelper_client_connect(client, 0), VIDEOHELPER_ERROR_STATE);
  const struct {
    const char* what;
    void (*change)(videohelper_settings&);
    int status;
    const char* words;
  } kCases[] = {
      {"no size", [](videohelper_settings& s) { s.struct_size = 0; }, VIDEOHELPER_ERROR_ARGUMENT, "videohelper_settings_init"},
      {"pixels", [](videohelper_settings& s) { s.pixel_format = 3; }, VIDEOHELPER_ERROR_ARGUMENT, "pixel_format 3"},
      {"no rate", [](videohelper_settings& s) { s.frame_rate_num = s.frame_rate_den = 0; }, VIDEOHELPER_ERROR_ARGUMENT, "no frame rate"},
      {"negative rate", [](videohelper_settings& s) { s.frame_rate_num = s.frame_rate_den = 0, s.frame_rate = -25; },
       VIDEOHELPER_ERROR_ARGUMENT, "frame_rate -25 is negative"},
      {"quality", [](videohelper_settings& s) { s.quality = 2000; }, VIDEOHELPER_ERROR_ARGUMENT, "quality 2000"},
      // The helper's reasons name the settings fields, not the keys of its messages.
      {"odd", [](videohelper_settings& s) { s.width = 65; }, VIDEOHELPER_ERROR_REFUSED,
       "the helper refused the encoder: the picture size (width x height) 65 x 48 is odd"},
      {"type", [](videohelper_settings& s) { s.output_type = 2; }, VIDEOHELPER_ERROR_REFUSED,
       "the helper refused the encoder: output_type 2 is not an output type"},
      {"bframes", [](videohelper_settings& s) { s.bframes = 20; }, VIDEOHELPER_ERROR_REFUSED, "bframes 20 is out of range (0 to 16)"},
      {"peak", [](videohelper_settings& s) { s.max_bitrate_kbps = -5; }, VIDEOHELPER_ERROR_REFUSED, "max_bitrate_kbps -5 is out of range"},
      {"rate", [](videohelper_settings& s) { s.frame_rate_num = 100000; }, VIDEOHELPER_ERROR_REFUSED,
       "the helper refused the encoder: the frame rate 100000 is outside 0.001 to 1000"},
  };
  for (const auto& refused : kCases) {
    videohelper_settings changed = settings;
    refused.change(changed);
    encoder = nullptr;
    EXPECT_EQ(videohelper_encoder_create(client, &changed, Collect, &received, &encoder), refused.status) << refused.what;
    EXPECT_EQ(encoder, nullptr);
    EXPECT_NE(std::string(videohelper_client_error(client)).find(refused.words), std::string::npos)
        << refused.what << ": " << videohelper_client_error(client);
  }
  encoder = Create();
  ASSERT_NE(encoder, nullptr);
  std::vector<uint8_t> picture = Picture(64, 48, 0);
  EXPECT_EQ(videohelper_encoder_send_frame(encoder, picture.data(), picture.size() - 1, 0, 0), VIDEOHELPER_ERROR_FRAME_SIZE);
  EXPECT_STREQ(videohelper_encoder_error(encoder), "a frame of 4607 bytes; the encoder takes 4608");
  EXPECT_EQ(videohelper_encoder_send_frame(encoder, nullptr, picture.size(), 0, 0), VIDEOHELPER_ERROR_ARGUMENT);
  // The encoder goes on after refused frames.
  EXPECT_EQ(videohelper_encoder_send_frame(encoder, picture.data(), picture.size(), 0, 0), VIDEOHELPER_OK);
  EXPECT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_OK);
  EXPECT_EQ(received.packets(), 1);
  // The stream has ended: a frame after it is refused here, and a second flush changes nothing.
  EXPECT_EQ(videohelper_encoder_send_frame(encoder, picture.data(), picture.size(), 40, 0), VIDEOHELPER_ERROR_STATE);
  EXPECT_STREQ(videohelper_encoder_error(encoder), "the encoder was flushed: it takes no more frames (create another encoder)");
  EXPECT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
  EXPECT_EQ(received.packets(), 1);
  EXPECT_EQ(videohelper_encoder_destroy(encoder), VIDEOHELPER_OK) << videohelper_client_error(client);
  EXPECT_STREQ(videohelper_status_text(VIDEOHELPER_ERROR_FRAME_SIZE), "wrong frame size");
  EXPECT_STREQ(videohelper_status_text(1000), "unknown status");
}

TEST_F(ClientLibrary, PositionsThatDoNotRiseStrictlyAreRefusedNotLost) {
  // The helper drops such frames without a word: every frame the library takes must come back.
  // It puts each frame on the nearest frame time, so two frames on one frame time count as one.
  const struct {
    int rate;
    std::vector<int64_t> positions;
    std::vector<const char*> refusals;  // the start of each refused frame's message, in order
  } kCases[] = {
      {30, {0, 33, 33, 33, 100, 133},
       {"position 33 ms does not come after the previous frame's, 33 ms: positions must rise strictly",
        "position 33 ms does not come after the previous frame's, 33 ms: positions must rise strictly"}},
      {30, {0, 33, 67, 100, 50, 133}, {"position 50 ms does not come after the previous frame's, 100 ms"}},
      {30, {-100, -67, -33, 0, 33},
       {"position -100 ms is out of range: positions are milliseconds from 0", "position -67 ms", "position -33 ms"}},
      {30, {0, int64_t(1) << 31}, {"position 2147483648 ms is out of range"}},
      {30, {0, 10, 33}, {"position 10 ms falls on the frame time of the previous frame's, 0 ms (1/30 s a frame)"}},
      // Halves go to the later frame time: 20, 60 and 100 ms are frames 1, 2 and 3 at 25 fps.
      {25, {0, 20, 60, 100, 119, 140}, {"position 119 ms falls on the frame time of the previous frame's, 100 ms"}},
  };
  Connect();
  for (const auto& sequence : kCases) {
    received = Received();
    settings.frame_rate_num = sequence.rate;
    videohelper_encoder* encoder = Create();
    ASSERT_NE(encoder, nullptr);
    int taken = 0;
    std::vector<std::string> refusals;
    for (int64_t position : sequence.positions) {
      std::vector<uint8_t> picture = Picture(64, 48, taken);
      int status = videohelper_encoder_send_frame(encoder, picture.data(), picture.size(), position, 0);
      if (status == VIDEOHELPER_OK) {
        ++taken;
        continue;
      }
      EXPECT_EQ(status, VIDEOHELPER_ERROR_ARGUMENT) << position;
      refusals.push_back(videohelper_encoder_error(encoder));
    }
    ASSERT_EQ(refusals.size(), sequence.refusals.size()) << sequence.positions.size() << " positions, " << taken << " taken";
    for (size_t i = 0; i < refusals.size(); ++i)
      EXPECT_EQ(refusals[i].rfind(sequence.refusals[i], 0), 0u) << refusals[i];
    ASSERT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_OK) << videohelper_encoder_error(encoder);
    EXPECT_EQ(received.packets(), taken) << "every frame taken is encoded";
    EXPECT_EQ(videohelper_encoder_destroy(encoder), VIDEOHELPER_OK);
  }
}

TEST_F(ClientLibrary, AHelperThatGoesIsReportedAndNotReplaced) {
  EXPECT_EQ(videohelper_client_connect(client, VIDEOHELPER_CONNECT_NO_LAUNCH), VIDEOHELPER_ERROR_UNREACHABLE);
  EXPECT_NE(std::string(videohelper_client_error(client)).find("no helper answers at"), std::string::npos);
  Connect();
  videohelper_encoder* encoder = Create();
  ASSERT_NE(encoder, nullptr);
  pid_t helper = 0;
  int probe = LXpcConnectToService("videohelper", &helper);
  ASSERT_GE(probe, 0);
  close(probe);
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  // The descriptor says so (it was readable already for the creation's answer), and dispatch
  // delivers the encoder's end.
  pollfd watched = {videohelper_client_fd(client), POLLIN, 0};
  for (int round = 0; received.kinds.empty() && round < 100; ++round) {
    ASSERT_EQ(poll(&watched, 1, 30000), 1);
    videohelper_client_dispatch(client);
  }
  ASSERT_EQ(received.kinds.size(), 1u);
  EXPECT_EQ(received.kinds.back(), VIDEOHELPER_OUTPUT_FAILED);
  EXPECT_EQ(received.errors.back(), "the helper went away") << "the callback can say why";
  std::vector<uint8_t> picture = Picture(64, 48, 0);
  EXPECT_EQ(videohelper_encoder_send_frame(encoder, picture.data(), picture.size(), 0, 0), VIDEOHELPER_ERROR_GONE);
  EXPECT_STREQ(videohelper_encoder_error(encoder), "the helper went away");
  EXPECT_EQ(videohelper_encoder_flush(encoder), VIDEOHELPER_ERROR_GONE);
  EXPECT_EQ(videohelper_encoder_destroy(encoder), VIDEOHELPER_ERROR_GONE);
  EXPECT_STREQ(videohelper_client_error(client), "the helper went away");
  // Nothing is sent to whatever serves the name now: no new helper is started behind the caller
  // (the killed one may still answer for a moment while the system ends it).
  EXPECT_EQ(videohelper_client_shutdown_helper(client), VIDEOHELPER_ERROR_GONE);
  pid_t serving = helper;
  for (int waited = 0; serving == helper && waited < 10000; waited += 10) {
    usleep(10000);
    serving = 0;
    if (int again = LXpcConnectToService("videohelper", &serving); again >= 0) close(again);
  }
  EXPECT_EQ(serving, 0);
}

// What each descriptor above 2 of a process refers to ("pipe:[123]", a path, ...), by number.
std::map<int, std::string> OpenDescriptors(pid_t pid, bool inheritedOnly) {
  std::map<int, std::string> open;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    int fd = std::stoi(entry.path().filename());
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (fd <= 2 || error) continue;
    if (inheritedOnly && (fcntl(fd, F_GETFD) & FD_CLOEXEC)) continue;
    open[fd] = target;
  }
  return open;
}

TEST_F(ClientLibrary, TheStartedHelperHoldsNoneOfTheCallersDescriptors) {
  // An editor's open file and the write end of a pipe whose reader waits for its end, both
  // without close-on-exec, as a program started by a shell has them.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::string file = folder.path / "editor-output";
  int output = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(output, 0);
  std::map<int, std::string> inherited = OpenDescriptors(getpid(), true);
  Connect();
  ASSERT_EQ(videohelper_client_started_helper(client), 1);
  pid_t helper = 0;
  int probe = LXpcConnectToService("videohelper", &helper);
  ASSERT_GE(probe, 0);
  close(probe);
  for (const auto& [fd, target] : OpenDescriptors(helper, false))
    for (const auto& [ours, what] : inherited) EXPECT_NE(target, what) << "the helper's " << fd << " is our " << ours;
  // The reader of the pipe sees its end as soon as the editor closes it.
  close(pipeEnds[1]);
  pollfd watched = {pipeEnds[0], POLLIN, 0};
  EXPECT_EQ(poll(&watched, 1, 0), 1);
  EXPECT_NE(watched.revents & POLLHUP, 0) << "the helper holds the pipe's write end";
  close(pipeEnds[0]);
  close(output);
}

TEST_F(ClientLibrary, TheHelpersLogIsPrivateLikeTheRestOfItsFolder) {
  // Made as a file of this user usually is (0644), or left so by an earlier version.
  mode_t before = umask(022);
  std::filesystem::path log = folder.path / "videohelper" / "videohelper.log";
  for (bool leftOver : {false, true}) {
    if (leftOver) {
      ASSERT_EQ(videohelper_client_shutdown_helper(client), VIDEOHELPER_OK) << videohelper_client_error(client);
      videohelper_client_close(client);
      client = videohelper_client_new();
      ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    }
    Connect();
    ASSERT_EQ(videohelper_client_started_helper(client), 1);
    struct stat info;
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << (leftOver ? "left over" : "new");
  }
  umask(before);
}

TEST_F(ClientLibrary, SettingsInitWritesWhatTheCallerKnows) {
  // A caller built against a later header passes a larger size: what this library does not know
  // is zeroed, and the size says how much it knew.
  std::vector<uint8_t> bytes(sizeof(videohelper_settings) + 16, 0xAB);
  auto* grown = reinterpret_cast<videohelper_settings*>(bytes.data());
  ASSERT_EQ(videohelper_settings_init(grown, bytes.size()), VIDEOHELPER_OK);
  EXPECT_EQ(grown->struct_size, sizeof(videohelper_settings));
  EXPECT_EQ(bytes.back(), 0) << "fields of a later header are zeroed";
  EXPECT_EQ(grown->quality, VIDEOHELPER_UNSET);
  EXPECT_EQ(grown->output_type, VIDEOHELPER_OUTPUT_MP4);
  EXPECT_EQ(videohelper_settings_init(grown, 8), VIDEOHELPER_ERROR_ARGUMENT);
  EXPECT_EQ(videohelper_settings_init(nullptr, sizeof settings), VIDEOHELPER_ERROR_ARGUMENT);
  EXPECT_EQ(std::string(videohelper_version()).rfind("1.", 0), 0u);
}

}  // namespace
