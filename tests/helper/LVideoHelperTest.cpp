// The helper as a process, driven through the message channel as the editor drives it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/helper/HelperFixture.h"

namespace {

using namespace std::chrono_literals;

const LImageFormat kFrame = LImageFormat::WithDefaultPitches(PF_YUV420P, 64, 48);

TEST_F(HelperTest, RequestsAnswersAndIdentifiers) {
  // Create and frame in one message: only the create is done. Identifiers count across connections.
  Send({{"ENCODE_CREATE", LXPCDataTypeBool, 0, ""},  // the value is not looked at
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
      {"2^32 + 1 is encoder 1", Frame(long((1ull << 32) + 1), 80, kFrame, bytes), "ENCODE_FRAME_REPLY", 1},
      {"one byte short", Frame(1, 120, kFrame, bytes - 1), "ENCODE_FRAME_REPLY", 0},
      {"strideU 0", Frame(1, 120, noChromaStride, bytes), "ENCODE_FRAME_REPLY", 0},
      {"unknown encoder", Frame(9, 120, kFrame, bytes), "ENCODE_FRAME_REPLY", 0},
      {"flush of an unknown encoder", {{"ENCODE_FLUSH", LXPCDataTypeBool, 1, ""}, {"ENCODER_ID", LXPCDataTypeUInt64, 7, ""}},
       "ENCODE_FLUSH_REPLY", 0},
      {"a frame without pixels and a flush: the flush",
       {{"ENCODE_FRAME", LXPCDataTypeBool, 1, ""}, {"ENCODE_FLUSH", LXPCDataTypeBool, 0, ""},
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

  // Destroy and shutdown together: the destroy is answered, then the helper ends without a
  // shutdown answer.
  pid_t helper = HelperPid();
  ASSERT_GT(helper, 0);
  Send({{"ENCODE_DESTROY", LXPCDataTypeBool, 1, ""}, {"ENCODER_ID", LXPCDataTypeUInt64, 3, ""},
        {"SHUTDOWN_HELPER", LXPCDataTypeBool, 1, ""}});
  EXPECT_EQ(ValueOf(Next("ENCODE_DESTROY_REPLY"), "ENCODE_DESTROY_REPLY"), 1);
  for (int i = 0; i < 200 && kill(helper, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(kill(helper, 0) == 0 && HelperPid() == helper, true) << "the helper is still serving";
  EXPECT_EQ(events.Count("message") - seen, 0u) << "no shutdown answer after a destroy";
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
  ASSERT_EQ(ValueOf(Next("ENCODE_FLUSH_REPLY"), "ENCODE_FLUSH_REPLY"), 1);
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

}  // namespace
