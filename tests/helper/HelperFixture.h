/*
 * Gives tests a live helper process to talk to over the message channel. SetUp points the runtime
 * and settings folders into a private temporary folder, registers the editor, declares the message
 * keys and connects instances 0 and 1. Send turns a list of Values into one message. Next reads
 * the receiver's messages strictly in order, advancing the shared seen counter so each message is
 * consumed once. The static helpers read values and data out of answers and build the wire images
 * that create and frame requests carry. TearDown disconnects both instances and kills any helper
 * still serving.
 */
#pragma once
// Tests against the real helper program: a private runtime folder, this test registered as the
// editor, and a client that starts the helper on demand like the editor does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/LImageFormat.h"
#include "foundation/LMediaPacket.h"
#include "platform/application/LApplication.h"
#include "platform/xpc/LXpcService.h"
#include "settings/LVideoOutputSettings.h"
#include "storage/LRecord.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"
#include "tests/xpc/XPCTestReceiver.h"
#include "xpc/LXPCClient.h"
#include "xpc/LXPCKeys.h"

constexpr const char* kHelper = "videohelper";

// The helper's process, or 0 when nobody serves.
inline pid_t RunningHelperPid() {
  pid_t pid = 0;
  // A connection is made only to learn the serving pid, and the descriptor is closed at once.
  int fd = LXpcConnectToService(kHelper, &pid);
  if (fd < 0) return 0;
  close(fd);
  return pid;
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are set before Connect, so they are already in place when the first connection starts
    // the helper.
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder.path / "config").c_str(), 1);
    setenv("VIDEOHELPER_SERVICE_PATH", VH_TOOLS_DIR, 1);
    // Cleared so that no version from the caller's environment reaches the helper.
    unsetenv("VIDEOHELPER_SYSTEM_VERSION");
    // Registered under this name, the helper serves; under another name it stays idle without a
    // server, as HelperProcessTest checks.
    LRegisterRunningApplication("com.quillfern.reelmont", "Reelmont");
    // Keys must be declared before Connect; the request keys are added with false, and the answer
    // keys and ERROR_REASON with true.
    client.AddKeys(arVideoHelperTxKeys, false);
    client.AddKeys(arVideoHelperRxKeys, true);
    client.AddKey("ERROR_REASON", LXPCDataTypeString, true);  // why a request was refused
    ASSERT_TRUE(client.Connect(kHelper, 0, false));  // starts the helper
    ASSERT_TRUE(client.Connect(kHelper, 1, false));
  }
  void TearDown() override {
    client.Disconnect(kHelper, 0);
    client.Disconnect(kHelper, 1);
    // Kills the helper so that the next test starts a fresh one, whose encoder identifiers begin
    // again at 1.
    if (pid_t pid = RunningHelperPid()) kill(pid, SIGKILL);
    LUnregisterRunningApplication();
  }

  // One key of a request: value carries integers and booleans, while a data value sends bytes and
  // ignores value.
  struct Value {
    const char* name;
    LXPCDataType type;
    long value;
    std::string bytes;  // for data values
  };
  void Send(const std::vector<Value>& list, unsigned long instance = 0) {
    LList<LXPCDataListable> values;
    for (const Value& v : list) {
      // For a data value, the address of bytes travels in the long slot together with its length;
      // other types pass value with the size of their empty bytes.
      values.AddBottom(CreateXPCData(v.name, v.type, v.type == LXPCDataTypeData ? long(v.bytes.data()) : v.value,
                                     v.bytes.size()));
    }
    client.SendMessage(kHelper, instance, values, false);
  }
  // The next message, which must hold key: packets and the configuration record are skipped (and
  // frames' true answers with afterFrames), any other message is a failure (a stray answer must not
  // pass unseen). Empty on time-out.
  ReceivedEvent Next(const char* key, bool afterFrames = false, int milliseconds = 10000) {
    // seen indexes the next unread message for the whole test, so later calls never see a message
    // twice; code that re-reads earlier messages calls WaitFor with an index below seen.
    for (;;) {
      ReceivedEvent event = events.WaitFor("message", seen, milliseconds);
      // An empty kind means WaitFor timed out, and seen is not advanced.
      if (event.kind.empty()) return event;
      ++seen;
      bool packet = false;
      for (const LXPCData& value : event.values) {
        if (!std::strcmp(value.szName, key)) return event;
        // One such value marks the whole message as skippable, for example each of the five frame
        // replies that come before a flush answer.
        packet |= !std::strcmp(value.szName, "MEDIA_PACKET") || !std::strcmp(value.szName, "ENCODE_EXTRA_DATA") ||
                  (afterFrames && !std::strcmp(value.szName, "ENCODE_FRAME_REPLY") && value.nValue == 1);
      }
      if (!packet) {
        ADD_FAILURE() << "a message without " << key << " came first: " << (event.values.empty() ? "" : event.values[0].szName);
        return ReceivedEvent();
      }
    }
  }
  static long ValueOf(const ReceivedEvent& event, const char* key) {
    for (const LXPCData& value : event.values)
      if (!std::strcmp(value.szName, key)) return value.nValue;
    // A missing key gives -12345, so comparing the result with 0 or 1 fails visibly.
    return -12345;
  }
  // The bytes of a data value (texts hold only data, UUID and string values, in value order).
  static std::string DataOf(const ReceivedEvent& event, const char* key) {
    // texts has one entry per data, string or UUID value, so key's entry is the count of such
    // values before it: a string, an int, then key as data gives texts[1].
    size_t text = 0;
    for (const LXPCData& value : event.values) {
      bool hasText = value.eType == LXPCDataTypeData || value.eType == LXPCDataTypeString || value.eType == LXPCDataTypeUUID;
      // A key of another type, or one without a text, gives an empty string.
      if (!std::strcmp(value.szName, key)) return hasText && text < event.texts.size() ? event.texts[text] : "";
      text += hasText;
    }
    return "";
  }
  // Loads the type's preset with an empty record; a keyFrameInterval of 0 leaves the interval off,
  // while 2 turns it on with a maximum of 2.
  static std::string CodecData(int type, int keyFrameInterval = 0) {
    LVideoOutputSettings settings;
    settings.LoadPreset(type, LRecord());
    LVideoOutputSettings::tagCodecData data;
    settings.GetFFMPEGCodecData(data);
    data.qtv.useKeyFrameInterval = keyFrameInterval > 0;
    if (keyFrameInterval > 0) data.qtv.maxKeyFrameInterval = keyFrameInterval;
    std::string image(LVideoOutputSettings::tagCodecData::kWireSize, '\0');
    LCodecDataToWire(data, reinterpret_cast<uint8_t*>(image.data()));
    return image;
  }
  static std::string VideoFormat(pixelformat_t pixelFormat, int width, int height) {
    LVideoFormat format;
    // Only the LImageFormat part is assigned here, so the frame rate is set separately below.
    static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(pixelFormat, width, height);
    format.frameRate = 25.0;
    std::string image(LVideoFormat::kWireSize, '\0');
    LVideoFormatToWire(format, reinterpret_cast<uint8_t*>(image.data()));
    return image;
  }
  static std::string ImageFormat(const LImageFormat& format) {
    std::string image(LImageFormat::kWireSize, '\0');
    LImageFormatToWire(format, reinterpret_cast<uint8_t*>(image.data()));
    return image;
  }
  // Creates an encoder for 64×48 YUV 4:2:0; its identifier, or -1.
  long Create(unsigned long instance = 0, int keyFrameInterval = 0) {
    Send({{"ENCODE_CREATE", LXPCDataTypeBool, 1, ""},
          {"CODEC_SETTINGS_TYPE", LXPCDataTypeInt64, kOutputMP4, ""},
          {"FFMPEG_CODEC_DATA", LXPCDataTypeData, 0, CodecData(kOutputMP4, keyFrameInterval)},
          {"VIDEO_FORMAT", LXPCDataTypeData, 0, VideoFormat(PF_YUV420P, 64, 48)}},
         instance);
    ReceivedEvent answer = Next("ENCODE_CREATE_REPLY");
    // Only a reply of exactly 1 yields ENCODER_ID; a 0, or a missing reply that reads as -12345,
    // gives -1.
    return ValueOf(answer, "ENCODE_CREATE_REPLY") == 1 ? ValueOf(answer, "ENCODER_ID") : -1;
  }
  // The pixels are bytes bytes of 0x80, so a test can send a buffer one byte shorter than the
  // format needs.
  std::vector<Value> Frame(long encoderId, int positionMs, const LImageFormat& format, size_t bytes) {
    return {{"ENCODE_FRAME", LXPCDataTypeBool, 1, ""},
            {"ENCODER_ID", LXPCDataTypeUInt64, encoderId, ""},
            {"IMAGE_FORMAT", LXPCDataTypeData, 0, ImageFormat(format)},
            {"IMAGE_BUFFER_DATA", LXPCDataTypeData, 0, std::string(bytes, '\x80')},
            {"VIDEO_POSITION", LXPCDataTypeInt64, positionMs, ""}};
  }

  LTempFolder folder{"helper"};
  XPCTestReceiver events;
  LXPCClient client{&events};
  // The number of messages Next has consumed, which is also the index of the next one in events.
  size_t seen = 0;
};
