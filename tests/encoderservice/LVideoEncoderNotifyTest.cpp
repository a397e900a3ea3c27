// The registry on its own (no server: nothing is sent).

#include "encoderservice/LVideoEncoderNotify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/xpc/LXpcSealedMemory.h"
#include "platform/xpc/xpc.h"
#include "storage/LRecord.h"
#include "tests/support/LTestFolders.h"
#include "xpc/LXPCKeys.h"

namespace {

// Each test gets its own temporary folder and a service built with a null server, so only the
// registry is exercised. Create makes encoders through the service's public call, and Identifiers
// reads the service's encoder list directly to see what it holds.
class LVideoEncoderNotifyTest : public ::testing::Test {
 protected:
  // The overwrite flag is 1, so any configuration lookup that follows XDG_CONFIG_HOME goes to this
  // test's own folder, whatever the environment held before.
  void SetUp() override { setenv("XDG_CONFIG_HOME", folder.path.c_str(), 1); }
  // Builds codec data from the stored preset of the given output type and a YUV420P format of the
  // given size at 25 frames per second, then asks the service for an encoder owned by the given
  // connection. It returns the service's verdict.
  bool Create(int type, long connection, int32_t width = 64, int32_t height = 48) {
    LVideoOutputSettings settings;
    settings.LoadPreset(type, LRecord());
    LVideoOutputSettings::tagCodecData data;
    settings.GetFFMPEGCodecData(data);
    LVideoFormat format;
    // Only the LImageFormat part of the LVideoFormat is assigned here, so the frame rate has to be
    // set on its own on the next line.
    static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, width, height);
    format.frameRate = 25.0;
    return service.CreateEncoder(type, data, format, connection);
  }
  // Walks the encoder list from its head through each next pointer, so the identifiers come out in
  // list order. The tests expect the newest encoder first.
  std::vector<unsigned long> Identifiers() {
    std::vector<unsigned long> ids;
    for (LVideoEncoderQuickTime* encoder = service.encoders.head; encoder; encoder = encoder->next) ids.push_back(encoder->encoderId);
    return ids;
  }
  // Declared before service, so the folder is built first and destroyed last, and it outlives the
  // encoders the service holds.
  LTempFolder folder{"registry"};
  LVideoEncoderNotify service{nullptr};
};

TEST_F(LVideoEncoderNotifyTest, IdentifiersAndConnectionFailures) {
  // Because the Windows Media create fails, the MP4 create below gets identifier 1.
  EXPECT_FALSE(Create(kOutputWindowsMedia, 1));  // refused: the number is not used up
  ASSERT_TRUE(Create(kOutputMP4, 1));
  ASSERT_TRUE(Create(kOutputMKV, 2));
  // AVI on connection 1 becomes encoder 3, and MKV on connection 2 became encoder 2. The ownership
  // checks below depend on this assignment.
  ASSERT_TRUE(Create(kOutputAVI, 1));
  ASSERT_TRUE(Create(kOutputMOV, 1));
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{4, 3, 2, 1}));  // newest first
  // An encoder belongs to its connection: another one reaches it for nothing.
  std::string problem;
  // The arguments are the encoder identifier and then the asking connection. Encoder 3 was made by
  // connection 1, so connection 2 is refused, and the unchanged list below shows that nothing was
  // torn down.
  EXPECT_FALSE(service.DestroyEncoder(3, 2, &problem));
  EXPECT_EQ(problem, "encoder 3 belongs to another connection");
  EXPECT_FALSE(service.FlushEncoder(3, 2, &problem));
  EXPECT_EQ(problem, "encoder 3 belongs to another connection");
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{4, 3, 2, 1}));
  // The problem argument is optional. The owner's destroy succeeds, and a second destroy of the
  // same identifier reports it as unknown rather than foreign.
  EXPECT_TRUE(service.DestroyEncoder(3, 1));
  EXPECT_FALSE(service.DestroyEncoder(3, 1, &problem));
  EXPECT_EQ(problem, "there is no encoder 3");
  // The new FLV encoder gets 5 although 3 is free. Identifiers only grow, so a stale identifier
  // can never reach a newer encoder.
  ASSERT_TRUE(Create(kOutputFLV, 1));
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{5, 4, 2, 1}));  // 3 is not given again

  service.EvConnectionError(1, LXPCErrorTypeInterrupted);  // keeps everything
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{5, 4, 2, 1}));
  service.EvConnectionError(1, LXPCErrorTypeInvalid);  // drops 5, 4 and 1, adjacent or not
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{2}));
  // Encoder 1 went with connection 1's invalid error. Encoder 2, owned by connection 2, is
  // untouched and still flushes.
  EXPECT_FALSE(service.FlushEncoder(1, 1));
  EXPECT_TRUE(service.FlushEncoder(2, 2));
}

TEST_F(LVideoEncoderNotifyTest, FramesAreCheckedBeforeTheEncoderSeesThem) {
  ASSERT_TRUE(Create(kOutputMP4, 1));
  LImageFormat format = LImageFormat::WithDefaultPitches(PF_YUV420P, 64, 48);
  std::vector<uint8_t> pixels(format.CalculateBufferSize(), 0x80);
  // Arguments as used here: the pixels, their format, the byte count, a position, a flag, the
  // encoder identifier and the connection. This first frame at position 0 matches the encoder's 64
  // x 48 exactly, so it is accepted.
  EXPECT_TRUE(service.EncodeFrame(pixels.data(), format, pixels.size(), 0, false, 1, 1));
  // One byte short of CalculateBufferSize is enough to refuse the frame.
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), format, pixels.size() - 1, 40, false, 1, 1));
  // There is no encoder 9, so the same valid picture is refused.
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), format, pixels.size(), 40, false, 9, 1));
  LImageFormat narrow = format;
  narrow.stride = 63;  // rows wider than their stride
  // The byte count is computed for the narrow format itself, so only the stride check is left to
  // refuse the frame.
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), narrow, narrow.CalculateBufferSize(), 40, false, 1, 1));
  LImageFormat huge = format;
  huge.width = huge.height = 0x7FFFFFFF;
  huge.stride = 0xFFFFFFFF;
  // If the size were worked out in too narrow an integer, these fields could wrap to a small byte
  // count that the 64 x 48 buffer satisfies. The frame must still be refused.
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), huge, pixels.size(), 40, false, 1, 1));  // no overflow
  LImageFormat odd = LImageFormat::WithDefaultPitches(PF_B5G6R5, 64, 48);
  std::vector<uint8_t> oddPixels(odd.CalculateBufferSize());
  // The buffer has exactly the size this pixel format needs, so only the format check can refuse
  // it.
  EXPECT_FALSE(service.EncodeFrame(oddPixels.data(), odd, oddPixels.size(), 40, false, 1, 1));  // a format it cannot read

  // Frames of another connection, and pictures of another size (their bytes right for it), are
  // refused and leave the encoder as it was: later frames encode and the flush succeeds.
  std::string problem;
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), format, pixels.size(), 80, false, 1, 2, &problem));
  EXPECT_EQ(problem, "encoder 1 belongs to another connection");
  LImageFormat smaller = LImageFormat::WithDefaultPitches(PF_YUV420P, 32, 48);
  // The byte count matches the 32 x 48 format, so the refusal comes from the size comparison with
  // the encoder and not from the length check.
  EXPECT_FALSE(service.EncodeFrame(pixels.data(), smaller, smaller.CalculateBufferSize(), 80, false, 1, 1, &problem));
  EXPECT_EQ(problem, "the picture is 32 x 48; encoder 1 takes 64 x 48");
  // This frame is accepted right after two refused ones at position 80, which shows that refusals
  // leave the encoder able to go on.
  EXPECT_TRUE(service.EncodeFrame(pixels.data(), format, pixels.size(), 120, false, 1, 1));
  EXPECT_TRUE(service.FlushEncoder(1, 1));
}

// A picture that arrives with its value (a sealed memory file here) is handed to the session
// without a copy: the encoder keeps a reference for as long as it needs the pixels and the
// caller's message may go at once. Under ASan a picture let go too early shows as a fault, under
// TSan a reference dropped without order between the threads.
TEST_F(LVideoEncoderNotifyTest, APictureHandedOnWithoutACopyLivesUntilTheEncoderIsDone) {
  constexpr int32_t kWidth = 512, kHeight = 384;  // above the size that travels in memory files
  LImageFormat format = LImageFormat::WithDefaultPitches(PF_YUV420P, kWidth, kHeight);
  // The vector is rewritten every round while earlier sealed values may still be held. From here
  // on, the test reaches the pixels only through each value's DataBytes.
  std::vector<uint8_t> pixels(format.CalculateBufferSize());
  ASSERT_TRUE(Create(kOutputMP4, 1, kWidth, kHeight));
  // The encoder just created is the only one, so it is the head of the list.
  LVideoEncoderQuickTime* encoder = service.encoders.head;
  encoder->KeepPackets();
  xpc_object_t last = nullptr;
  for (int frame = 0; frame < 6; ++frame) {
    // Column times 3, plus row, plus frame times 9, truncated to a byte. Each of the six pictures
    // therefore differs, and a frame that read the wrong picture would encode different content.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i % kWidth) * 3 + (i / kWidth) + frame * 9);
    xpc_object_t value = LXpcSealedDataCreate(pixels.data(), pixels.size());
    ASSERT_NE(value, nullptr);
    // The value must be backed by a sealed memory file. Otherwise this test would not exercise the
    // path it is named for.
    ASSERT_GE(value->sealedFd, 0);
    // The bytes passed are the value's own, and the value itself is the last argument. This lets
    // the service hold the value and read the pixels in place.
    ASSERT_TRUE(service.EncodeFrame(value->DataBytes(), format, value->DataLength(), frame * 40, false, 1, 1, nullptr, value));
    // One reference is the test's and at least one more is the encoder's. That holds before the
    // test drops its own reference below.
    EXPECT_GE(value->references.load(), 2) << "the encoder keeps the picture it reads in place";
    // Only the sixth value is kept, to check later where the session reads and that every
    // reference is released on destroy.
    if (frame == 5)
      last = value;  // watched until the encoder is gone
    else
      xpc_release(value);  // the message is done with at once
  }
  // The last picture is the one the session reads (it stays in flight until the encoder ends:
  // a gap would repeat it); the ones it replaced have gone although the encoder's look-ahead has
  // not let their frames out yet.
  int pictures = 0;
  // Takes the encoder's inFlightLock while walking its list, because the list is changed on
  // another thread. It counts the buffers into pictures and reports whether any of them points at
  // the last value's own bytes, which is a pointer comparison and so proves that no copy was made.
  auto inFlight = [&] {
    std::lock_guard<std::mutex> hold(encoder->inFlightLock);
    bool found = false;
    pictures = 0;
    for (auto* buffer = encoder->inFlight.head; buffer; buffer = buffer->next, ++pictures)
      found = found || buffer->image.Data() == last->DataBytes();
    return found;
  };
  // Polls every 10 ms for at most 3000 rounds, about 30 seconds, until the session has taken the
  // last picture.
  for (int wait = 0; wait < 3000 && !inFlight(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(inFlight()) << "the session reads the picture where it arrived";
  // Six pictures were sent, but at most two may still be listed. The earlier ones must be let go
  // once they are replaced.
  EXPECT_LE(pictures, 2) << "pictures kept after the session took them";
  // After the flush all six frames must come out, one packet each.
  ASSERT_TRUE(service.FlushEncoder(1, 1));
  LMediaPacket packet;
  int packets = 0;
  while (encoder->GetNextPacket(packet)) ++packets;
  EXPECT_EQ(packets, 6);
  ASSERT_TRUE(service.DestroyEncoder(1, 1));
  // Once the encoder is destroyed, only the test's own reference is left, and it is released on
  // the next line.
  EXPECT_EQ(last->references.load(), 1) << "nothing is kept once the encoder is gone";
  xpc_release(last);
}

TEST_F(LVideoEncoderNotifyTest, EncodersAreBoundedPerEditor) {
  // Without a server every connection is an editor of its own.
  for (size_t i = 0; i < LVideoEncoderNotify::kMaxEncodersPerEditor; ++i) ASSERT_TRUE(Create(kOutputMP4, 5)) << i;
  // The codec data is left zeroed because the refusal expected here is the per-editor limit.
  LVideoOutputSettings::tagCodecData data{};
  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, 64, 48);
  std::string problem;
  EXPECT_FALSE(service.CreateEncoder(kOutputMP4, data, format, 5, &problem));
  EXPECT_EQ(problem, "too many encoders for one editor process: the helper holds 32 at most");
  // The limit counts per connection, so connection 6 still gets an encoder.
  EXPECT_TRUE(Create(kOutputMP4, 6));  // another editor is served
  // Dropping connection 5 with an invalid error frees all its slots, so the next create on 5
  // succeeds.
  service.EvConnectionError(5, LXPCErrorTypeInvalid);
  EXPECT_TRUE(Create(kOutputMP4, 5));
}

// Requests as they arrive, through the helper's key table: flags count by their value, and values
// of the wrong kind or out of range refuse the request instead of being guessed at.
TEST(LVideoEncoderRequest, ValuesAreReadByValueAndKind) {
  // The server object serves only as a key table. The two AddKeys calls register the helper's
  // incoming keys, which GetXPCDictionary needs to turn a dictionary into typed values.
  LXPCServer keys(nullptr);
  keys.AddKeys(arVideoHelperTxKeys, true);
  keys.AddKeys(arVideoHelperEncoderTxKeys, true);
  // Produces the kWireSize bytes that VIDEO_FORMAT carries for a YUV420P picture of the given size
  // and rate.
  auto videoFormat = [](int width, int height, double rate) {
    LVideoFormat format;
    static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, width, height);
    format.frameRate = rate;
    std::string image(LVideoFormat::kWireSize, '\0');
    LVideoFormatToWire(format, reinterpret_cast<uint8_t*>(image.data()));
    return image;
  };
  const std::string codec(LVideoOutputSettings::tagCodecData::kWireSize, '\0');
  const LImageFormat frame = LImageFormat::WithDefaultPitches(PF_YUV420P, 16, 16);
  std::string frameFormat(LImageFormat::kWireSize, '\0');
  LImageFormatToWire(frame, reinterpret_cast<uint8_t*>(frameFormat.data()));
  // Exactly the byte count of a 16 x 16 YUV420P frame, so a frame case fails only for the reason
  // it sets up.
  const std::string pixels(frame.CalculateBufferSize(), '\x80');

  using Fill = std::function<void(xpc_object_t)>;
  // Returns a Fill that captures width, height and rate by value. codec is captured by reference
  // and outlives every case.
  auto create = [&](int width, int height, double rate) -> Fill {
    return [=, &codec](xpc_object_t d) {
      xpc_dictionary_set_bool(d, "ENCODE_CREATE", true);
      xpc_dictionary_set_int64(d, "CODEC_SETTINGS_TYPE", kOutputMP4);
      xpc_dictionary_set_data(d, "FFMPEG_CODEC_DATA", codec.data(), codec.size());
      std::string format = videoFormat(width, height, rate);
      xpc_dictionary_set_data(d, "VIDEO_FORMAT", format.data(), format.size());
    };
  };
  // A minimal frame request for encoder 1. VIDEO_POSITION is absent, yet the "a frame" case
  // expects no problem.
  auto aFrame = [&](xpc_object_t d) {
    xpc_dictionary_set_bool(d, "ENCODE_FRAME", true);
    xpc_dictionary_set_uint64(d, "ENCODER_ID", 1);
    xpc_dictionary_set_data(d, "IMAGE_FORMAT", frameFormat.data(), frameFormat.size());
    xpc_dictionary_set_data(d, "IMAGE_BUFFER_DATA", pixels.data(), pixels.size());
  };
  // Runs first and then second on the same dictionary, so a key that second sets replaces the one
  // first set.
  auto then = [](Fill first, Fill second) -> Fill {
    return [=](xpc_object_t d) {
      first(d);
      second(d);
    };
  };
  const double nan = std::nan(""), infinity = HUGE_VAL;
  struct Case {
    const char* what;
    Fill fill;
    LEncoderRequestKind kind;
    // Compared as a prefix through substr at 378, so a case can fix only the start of a long
    // message.
    const char* problem;  // the start of it; "" for none
  } cases[] = {
      {"a create", create(64, 48, 25), LEncoderRequestKind::Create, ""},
      {"ENCODE_CREATE false asks for nothing",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_bool(d, "ENCODE_CREATE", false); }),
       LEncoderRequestKind::None, "the message asks for nothing"},
      {"ENCODE_FLUSH false asks for nothing",
       [](xpc_object_t d) {
         // A flag set to false counts as absent, even with an identifier beside it.
         xpc_dictionary_set_bool(d, "ENCODE_FLUSH", false);
         xpc_dictionary_set_uint64(d, "ENCODER_ID", 1);
       },
       LEncoderRequestKind::None, "the message asks for nothing"},
      {"a flag of another kind",
       [](xpc_object_t d) {
         // The key still selects a flush, but the request is refused because an int64 is not
         // accepted where a bool is expected.
         xpc_dictionary_set_int64(d, "ENCODE_FLUSH", 1);
         xpc_dictionary_set_uint64(d, "ENCODER_ID", 1);
       },
       LEncoderRequestKind::Flush, "ENCODE_FLUSH must be a bool; it is an int64"},
      {"an identifier past 32 bits",
       [](xpc_object_t d) {
         xpc_dictionary_set_bool(d, "ENCODE_DESTROY", true);
         // This is 2^32 + 1 = 4294967297, which does not fit a 32-bit identifier, so it is refused
         // rather than truncated to 1.
         xpc_dictionary_set_uint64(d, "ENCODER_ID", (1ull << 32) + 1);
       },
       LEncoderRequestKind::Destroy, "ENCODER_ID 4294967297 is out of range"},
      {"an identifier of another kind",
       [](xpc_object_t d) {
         xpc_dictionary_set_bool(d, "ENCODE_DESTROY", true);
         // The kind must match exactly: the value 1 sent as an int64 is refused although it would
         // fit.
         xpc_dictionary_set_int64(d, "ENCODER_ID", 1);
       },
       LEncoderRequestKind::Destroy, "ENCODER_ID must be a uint64; it is an int64"},
      {"a flush without an identifier", [](xpc_object_t d) { xpc_dictionary_set_bool(d, "ENCODE_FLUSH", true); },
       LEncoderRequestKind::Flush, "ENCODER_ID is missing"},
      {"a frame", aFrame, LEncoderRequestKind::Frame, ""},
      {"a frame without pixels",
       then(aFrame, [](xpc_object_t d) { xpc_dictionary_set_value(d, "IMAGE_BUFFER_DATA", nullptr); }),
       LEncoderRequestKind::Frame, "ENCODE_FRAME without IMAGE_BUFFER_DATA"},
      {"a frame without pixels beside a flush: the flush",
       then(aFrame,
            [](xpc_object_t d) {
              // Removing the pixels breaks the frame, but with a flush beside it the request is
              // read as the flush, with no problem.
              xpc_dictionary_set_value(d, "IMAGE_BUFFER_DATA", nullptr);
              xpc_dictionary_set_bool(d, "ENCODE_FLUSH", true);
            }),
       LEncoderRequestKind::Flush, ""},
      {"a position past 32 bits", then(aFrame, [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_POSITION", 1ll << 31); }),
       LEncoderRequestKind::Frame, "VIDEO_POSITION 2147483648 is out of range"},
      {"pixels of another kind",
       then(aFrame, [](xpc_object_t d) { xpc_dictionary_set_string(d, "IMAGE_BUFFER_DATA", "pixels"); }),
       LEncoderRequestKind::Frame, "IMAGE_BUFFER_DATA must be data; it is a string"},
      {"a key-frame flag of another kind",
       then(aFrame, [](xpc_object_t d) { xpc_dictionary_set_uint64(d, "ENCODE_FORCE_KEYFRAME", 1); }),
       LEncoderRequestKind::Frame, "ENCODE_FORCE_KEYFRAME must be a bool; it is a uint64"},
      {"a settings type that is not served",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "CODEC_SETTINGS_TYPE", kOutputMPG); }),
       LEncoderRequestKind::Create, "CODEC_SETTINGS_TYPE 2 is not an output type the encoder serves"},
      {"a negative frame rate", create(64, 48, -25), LEncoderRequestKind::Create, "VIDEO_FORMAT's frame rate -25 is outside"},
      {"no frame rate", create(64, 48, 0), LEncoderRequestKind::Create, "VIDEO_FORMAT's frame rate 0 is outside"},
      {"NaN frames per second", create(64, 48, nan), LEncoderRequestKind::Create, "VIDEO_FORMAT's frame rate"},
      {"infinitely many", create(64, 48, infinity), LEncoderRequestKind::Create, "VIDEO_FORMAT's frame rate inf"},
      {"above 1000", create(64, 48, 1000.5), LEncoderRequestKind::Create, "VIDEO_FORMAT's frame rate 1000.5"},
      {"below one in 1000 s", create(64, 48, 0.0009), LEncoderRequestKind::Create, "VIDEO_FORMAT's frame rate 0.0009"},
      {"1000 frames per second", create(64, 48, 1000), LEncoderRequestKind::Create, ""},
      {"one frame in 1000 s", create(64, 48, 0.001), LEncoderRequestKind::Create, ""},
      {"16384 x 16384", create(16384, 16384, 25), LEncoderRequestKind::Create, "VIDEO_FORMAT's picture size 16384 x 16384 is outside"},
      {"8192 x 4322", create(8192, 4322, 25), LEncoderRequestKind::Create, "VIDEO_FORMAT's picture size 8192 x 4322 is larger"},
      {"8192 x 4320", create(8192, 4320, 25), LEncoderRequestKind::Create, ""},
      {"14 x 16", create(14, 16, 25), LEncoderRequestKind::Create, "VIDEO_FORMAT's picture size 14 x 16 is outside"},
      {"18 x 17", create(18, 17, 25), LEncoderRequestKind::Create, "VIDEO_FORMAT's picture size 18 x 17 is odd"},
      {"16 x 16", create(16, 16, 25), LEncoderRequestKind::Create, ""},
      // The optional keys of a create, by the same rules.
      {"a bit rate",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_BITRATE", 700); }),
       LEncoderRequestKind::Create, ""},
      {"a bit rate of another kind",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_string(d, "VIDEO_BITRATE", "700"); }),
       LEncoderRequestKind::Create, "VIDEO_BITRATE must be an int64; it is a string"},
      {"a bit rate of 0",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_BITRATE", 0); }),
       LEncoderRequestKind::Create, "VIDEO_BITRATE 0 is out of range (1 to 1000000)"},
      {"a peak rate past 32 bits",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_MAX_BITRATE", (1ll << 32) + 700); }),
       LEncoderRequestKind::Create, "VIDEO_MAX_BITRATE 4294967996 is out of range"},
      {"a buffer past the most",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_BUFFER_SIZE", 1000001); }),
       LEncoderRequestKind::Create, "VIDEO_BUFFER_SIZE 1000001 is out of range"},
      {"a level below 1b",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_MAX_LEVEL", 8); }),
       LEncoderRequestKind::Create, "VIDEO_MAX_LEVEL 8 is out of range (9 to 62)"},
      {"17 B frames", then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_BFRAMES", 17); }),
       LEncoderRequestKind::Create, "VIDEO_BFRAMES 17 is out of range (0 to 16)"},
      {"B frames for AVI",
       then(create(64, 48, 25),
            [](xpc_object_t d) {
              // With AVI as the output type, any B-frame count is refused at reading, before an
              // encoder exists.
              xpc_dictionary_set_int64(d, "CODEC_SETTINGS_TYPE", kOutputAVI);
              xpc_dictionary_set_int64(d, "VIDEO_BFRAMES", 2);
            }),
       LEncoderRequestKind::Create, "AVI output keeps no presentation times, so it takes no B frames"},
      {"a colour code point past 255",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_COLOR_PRIMARIES", 256); }),
       LEncoderRequestKind::Create, "VIDEO_COLOR_PRIMARIES 256 is out of range (0 to 255)"},
      {"a negative transfer",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_COLOR_TRANSFER", -1); }),
       LEncoderRequestKind::Create, "VIDEO_COLOR_TRANSFER -1 is out of range (0 to 255)"},
      {"a range of 2", then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_COLOR_RANGE", 2); }),
       LEncoderRequestKind::Create, "VIDEO_COLOR_RANGE 2 is out of range (0 to 1)"},
      {"a matrix as a bool",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_bool(d, "VIDEO_COLOR_MATRIX", true); }),
       LEncoderRequestKind::Create, "VIDEO_COLOR_MATRIX must be an int64; it is a bool"},
      {"an unknown preset",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_string(d, "VIDEO_PRESET", "warp"); }),
       LEncoderRequestKind::Create, "unknown preset \"warp\" (ultrafast, "},
      {"a preset as data",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_data(d, "VIDEO_PRESET", "fast", 4); }),
       LEncoderRequestKind::Create, "VIDEO_PRESET must be a string; it is data"},
      {"a preset longer than any",
       then(create(64, 48, 25),
            [](xpc_object_t d) { xpc_dictionary_set_string(d, "VIDEO_PRESET", std::string(33, 'a').c_str()); }),
       LEncoderRequestKind::Create, "VIDEO_PRESET is longer than 32 characters"},
      {"a numerator alone",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_NUM", 30000); }),
       LEncoderRequestKind::Create, "VIDEO_FRAME_RATE_NUM needs VIDEO_FRAME_RATE_DEN"},
      {"a denominator alone",
       then(create(64, 48, 25), [](xpc_object_t d) { xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_DEN", 1001); }),
       LEncoderRequestKind::Create, "VIDEO_FRAME_RATE_DEN needs VIDEO_FRAME_RATE_NUM"},
      {"a denominator of 0",
       then(create(64, 48, 25),
            [](xpc_object_t d) {
              // A zero denominator is refused by its range, 1 to 2147483647, before any division
              // happens.
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_NUM", 30000);
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_DEN", 0);
            }),
       LEncoderRequestKind::Create, "VIDEO_FRAME_RATE_DEN 0 is out of range (1 to 2147483647)"},
      {"a fraction above 1000",
       then(create(64, 48, 25),
            [](xpc_object_t d) {
              // 1000001 / 1000 is 1000.001, just above the 1000 limit that the "1000 frames per
              // second" case reaches exactly.
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_NUM", 1000001);
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_DEN", 1000);
            }),
       LEncoderRequestKind::Create, "VIDEO_FRAME_RATE_NUM/VIDEO_FRAME_RATE_DEN 1000001/1000 is outside 0.001 to 1000"},
      {"a fraction below one in 1000 s",
       then(create(64, 48, 25),
            [](xpc_object_t d) {
              // 1 / 1001 is about 0.000999, just below the 0.001 floor.
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_NUM", 1);
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_DEN", 1001);
            }),
       LEncoderRequestKind::Create, "VIDEO_FRAME_RATE_NUM/VIDEO_FRAME_RATE_DEN 1/1001 is outside"},
      {"a good fraction beside an absurd VIDEO_FORMAT rate",
       then(create(64, 48, -25),
            [](xpc_object_t d) {
              // 30000 / 1001 is about 29.97, which is in range, but the VIDEO_FORMAT rate is still
              // checked on its own and its -25 refuses the request.
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_NUM", 30000);
              xpc_dictionary_set_int64(d, "VIDEO_FRAME_RATE_DEN", 1001);
            }),
       LEncoderRequestKind::Create, "VIDEO_FORMAT's frame rate -25 is outside"},
  };
  // Each case gets a fresh dictionary. It is converted through the key table, classified by
  // LReadEncoderRequest, and then released.
  for (const Case& c : cases) {
    xpc_object_t dictionary = xpc_dictionary_create();
    c.fill(dictionary);
    LList<LXPCDataListable> values;
    GetXPCDictionary(dictionary, keys.lstIncomingKeys, values);
    LVideoEncoderRequest request = LReadEncoderRequest(values);
    EXPECT_EQ(request.kind, c.kind) << c.what;
    // With an empty expected problem, substr(0, 0) always matches. That is why the check below
    // then demands an empty problem outright.
    EXPECT_EQ(request.problem.substr(0, std::strlen(c.problem)), c.problem) << c.what << ": " << request.problem;
    if (!*c.problem) {
      EXPECT_EQ(request.problem, "") << c.what;
    }
    xpc_release(dictionary);
  }
}

// The optional keys of a create land in the request's options as sent; absent ones keep the
// defaults, which make the encoder the output settings alone make.
TEST(LVideoEncoderRequest, OptionalCreateKeysAreReadAsSent) {
  LXPCServer keys(nullptr);
  keys.AddKeys(arVideoHelperTxKeys, true);
  keys.AddKeys(arVideoHelperEncoderTxKeys, true);
  // Builds an M2TS create at 1920 x 1080 and 23.976 frames per second. The optional keys are added
  // only when withOptions is true.
  auto read = [&](bool withOptions) {
    xpc_object_t d = xpc_dictionary_create();
    xpc_dictionary_set_bool(d, "ENCODE_CREATE", true);
    xpc_dictionary_set_int64(d, "CODEC_SETTINGS_TYPE", kOutputM2TS);
    const std::string codec(LVideoOutputSettings::tagCodecData::kWireSize, '\0');
    xpc_dictionary_set_data(d, "FFMPEG_CODEC_DATA", codec.data(), codec.size());
    LVideoFormat format;
    static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, 1920, 1080);
    format.frameRate = 23.976;
    std::string image(LVideoFormat::kWireSize, '\0');
    LVideoFormatToWire(format, reinterpret_cast<uint8_t*>(image.data()));
    xpc_dictionary_set_data(d, "VIDEO_FORMAT", image.data(), image.size());
    if (withOptions) {
      const struct {
        const char* key;
        int64_t value;
      } numbers[] = {{"VIDEO_BITRATE", 1000000}, {"VIDEO_MAX_BITRATE", 40000},  {"VIDEO_BUFFER_SIZE", 30000},
                     {"VIDEO_MAX_LEVEL", 41},    {"VIDEO_BFRAMES", 16},         {"VIDEO_FRAME_RATE_NUM", 24000},
                     {"VIDEO_FRAME_RATE_DEN", 1001}, {"VIDEO_COLOR_PRIMARIES", 9}, {"VIDEO_COLOR_TRANSFER", 16},
                     {"VIDEO_COLOR_MATRIX", 0},  {"VIDEO_COLOR_RANGE", 1}};
      // All the numbers are sent as int64, the kind the request cases above require of these keys.
      for (const auto& number : numbers) xpc_dictionary_set_int64(d, number.key, number.value);
      // "placebo" is accepted as a known preset name, unlike "warp" above.
      xpc_dictionary_set_string(d, "VIDEO_PRESET", "placebo");
    }
    LList<LXPCDataListable> values;
    GetXPCDictionary(d, keys.lstIncomingKeys, values);
    LVideoEncoderRequest request = LReadEncoderRequest(values);
    xpc_release(d);
    return request;
  };
  LVideoEncoderRequest plain = read(false);
  EXPECT_EQ(plain.problem, "");
  const LVideoEncoderOptions defaults;
  EXPECT_EQ(plain.options.bitrateKbps, defaults.bitrateKbps);
  EXPECT_EQ(plain.options.maxLevel, defaults.maxLevel);
  EXPECT_EQ(plain.options.preset, "");
  // A frame rate of 0/0 means that no fraction was sent.
  EXPECT_EQ(plain.options.frameRate.num, 0);
  EXPECT_EQ(plain.options.frameRate.den, 0);
  // Absent colour keys read as kNotSaid, not as 0, because 0 is a value that can be sent.
  EXPECT_EQ(plain.options.colorMatrix, LVideoEncoderOptions::kNotSaid);
  EXPECT_EQ(plain.options.colorRange, LVideoEncoderOptions::kNotSaid);

  LVideoEncoderRequest asked = read(true);
  ASSERT_EQ(asked.problem, "");
  // 1000000 is the top of the bit rate range, and the peak of 40000 is below it. Reading keeps
  // both as sent, and only CreateEncoder compares peak with average.
  EXPECT_EQ(asked.options.bitrateKbps, 1000000);
  EXPECT_EQ(asked.options.peakKbps, 40000);
  EXPECT_EQ(asked.options.bufferKbit, 30000);
  EXPECT_EQ(asked.options.maxLevel, 41);
  // 16 is the largest B-frame count the request allows.
  EXPECT_EQ(asked.options.bFrames, 16);
  EXPECT_EQ(asked.options.frameRate.num, 24000);
  EXPECT_EQ(asked.options.frameRate.den, 1001);
  EXPECT_EQ(asked.options.colorPrimaries, 9);
  EXPECT_EQ(asked.options.colorTransfer, 16);
  EXPECT_EQ(asked.options.colorMatrix, 0);
  EXPECT_EQ(asked.options.colorRange, 1);
  EXPECT_EQ(asked.options.preset, "placebo");
}

// What the encoder refuses (here x264's own checks) comes back as the create's reason, and the
// identifier is not used up; a created encoder keeps its notes for the answer.
TEST_F(LVideoEncoderNotifyTest, TheEncodersReasonIsTheCreatesReason) {
  LVideoOutputSettings settings;
  settings.LoadPreset(kOutputMP4, LRecord());
  LVideoOutputSettings::tagCodecData data;
  settings.GetFFMPEGCodecData(data);
  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(PF_YUV420P, 64, 48);
  format.frameRate = 25.0;
  LVideoEncoderOptions options;
  options.bitrateKbps = 5000;
  options.peakKbps = 4000;
  std::string problem;
  // The peak of 4000 is below the average of 5000, so the create is refused with the encoder's own
  // reason.
  EXPECT_FALSE(service.CreateEncoder(kOutputMP4, data, format, 1, &problem, options));
  EXPECT_EQ(problem, "the peak rate 4000 kbit/s is below the average 5000 kbit/s");
  // Assigning {} resets every option to its default before the next case sets one field.
  options = {};
  options.bFrames = 2;
  // CreateEncoder gives the same AVI refusal that request reading gives, so a direct call cannot
  // bypass it either.
  EXPECT_FALSE(service.CreateEncoder(kOutputAVI, data, format, 1, &problem, options));
  EXPECT_EQ(problem, "AVI output keeps no presentation times, so it takes no B frames");
  options = {};
  options.bitrateKbps = 300;
  ASSERT_TRUE(service.CreateEncoder(kOutputMP4, data, format, 1, &problem, options));
  // Both refused creates left identifier 1 unused, so the successful one gets it.
  EXPECT_EQ(Identifiers(), (std::vector<unsigned long>{1}));
  ASSERT_FALSE(service.encoders.head->notes.empty());
  // rfind with position 0 matches only at the start, so this checks that the first note begins
  // with "level ".
  EXPECT_EQ(service.encoders.head->notes[0].rfind("level ", 0), 0u) << service.encoders.head->notes[0];
}

}  // namespace
