/*
 * Runs an encoder against a real message service inside the test process. The constructor starts a
 * listening server and a client, sends a hello, and records the server-side connection the encoder
 * sends to, while two receivers collect each side's events. The readers pull the client's messages
 * by index: a one-value message carries the configuration record, and a two-value one carries a
 * packet. Free helpers make input pictures with ffmpeg, rebuild an H.264 elementary stream from
 * received packets, decode it back with ffmpeg and compare pictures by PSNR.
 */
#pragma once
// An encoder wired to a real message channel inside the test process: a service listens, a client
// (the editor's side) connects and says hello, and the encoder sends its packets to that
// connection. Also: test pictures from ffmpeg, and reading the packets back as a stream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LMediaPacket.h"
#include "quicktime/LVideoEncoderQuickTime.h"
#include "storage/LRecord.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"
#include "tests/xpc/XPCTestReceiver.h"
#include "xpc/LXPCClient.h"
#include "xpc/LXPCKeys.h"
#include "xpc/LXPCServer.h"

// One packet as the client received it: timing and flags from the header record, bytes from the
// data value.
struct ReceivedPacket {
  int64_t pts = 0, dts = 0;
  LRational timeBase = {0, 1};
  int32_t flags = 0;
  std::string bytes;
};

class EncoderHarness {
 public:
  // folder is built in the initializer list, so its path is set before XDG_RUNTIME_DIR is
  // overwritten with it and before the server listens.
  explicit EncoderHarness(const char* tag) : folder(tag) {
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    server.bCheckClientPid = false;
    // The client adds the same two key tables as the server with the flag reversed, so each table
    // is flagged on exactly one side.
    server.AddKeys(arVideoHelperTxKeys, true);
    server.AddKeys(arVideoHelperRxKeys, false);
    client.AddKeys(arVideoHelperTxKeys, false);
    client.AddKeys(arVideoHelperRxKeys, true);
    serviceName = std::string("vhtest.encoder.") + tag;
    EXPECT_TRUE(server.Listen(serviceName.c_str()));
    EXPECT_TRUE(client.Connect(serviceName.c_str(), 0, true));
    LList<LXPCDataListable> hello;
    hello.AddBottom(CreateXPCData("ENCODE_CREATE", LXPCDataTypeBool, 1));
    client.SendMessage(serviceName.c_str(), 0, hello, false);
    connection = serverEvents.WaitFor("message").connection;
    EXPECT_GE(connection, 1);
  }
  ~EncoderHarness() { client.Disconnect(serviceName.c_str(), 0); }

  // The messages the editor received, in order: "EXTRA" for the configuration record, "PACKET" for
  // a packet; waits until `count` have come (or 10 s).
  std::vector<std::string> Kinds(size_t count) {
    std::vector<std::string> kinds;
    for (size_t i = 0; i < count; ++i) {
      ReceivedEvent event = clientEvents.WaitFor("message", i);
      if (event.kind.empty()) break;
      // Classification is by value count alone: the configuration record travels as one value, a
      // packet as its header record plus its data.
      kinds.push_back(event.values.size() == 1 ? "EXTRA" : "PACKET");
    }
    return kinds;
  }
  std::vector<ReceivedPacket> Packets(size_t count) {
    std::vector<ReceivedPacket> packets;
    // i counts every client message while the loop ends at count packets, so one-value
    // configuration messages are skipped. An empty kind, meaning the wait gave up, ends the loop
    // early with fewer packets.
    for (size_t i = 0; packets.size() < count; ++i) {
      ReceivedEvent event = clientEvents.WaitFor("message", i);
      if (event.kind.empty()) break;
      if (event.values.size() != 2) continue;
      // The receiver lists values in the order of its key table, not the sender's.
      const std::string* record = nullptr;
      const std::string* bytes = nullptr;
      for (size_t v = 0; v < 2; ++v) {
        if (!std::strcmp(event.values[v].szName, "MEDIA_PACKET")) record = &event.texts[v];
        if (!std::strcmp(event.values[v].szName, "MEDIA_PACKET_DATA")) bytes = &event.texts[v];
      }
      EXPECT_TRUE(record && bytes);
      if (!record || !bytes) continue;
      EXPECT_EQ(record->size(), LMediaPacket::kWireSize);
      LMediaPacket header;
      LMediaPacketFromWire(reinterpret_cast<const uint8_t*>(record->data()), header);
      ReceivedPacket packet{header.pts, header.dts, header.timeBase, header.flags, *bytes};
      EXPECT_EQ(size_t(header.size), packet.bytes.size());
      packets.push_back(std::move(packet));
    }
    return packets;
  }
  std::string ExtraData() {
    // Scans from the first message until a one-value ENCODE_EXTRA_DATA message, returning empty if
    // the wait ends first.
    for (size_t i = 0;; ++i) {
      ReceivedEvent event = clientEvents.WaitFor("message", i);
      if (event.kind.empty()) return "";
      if (event.values.size() == 1 && !std::strcmp(event.values[0].szName, "ENCODE_EXTRA_DATA")) return event.texts[0];
    }
  }
  size_t MessageCount() { return clientEvents.Count("message"); }

  LTempFolder folder;
  // Declared before server and client, which are built with pointers to them, so the receivers are
  // constructed first and destroyed last.
  XPCTestReceiver serverEvents, clientEvents;
  LXPCMachServer server{&serverEvents};
  LXPCClient client{&clientEvents};
  std::string serviceName;
  long connection = 0;
};

// Output settings of a type with its default QuickTime block, adjusted by the caller.
inline LVideoOutputSettings SettingsFor(int type) {
  LVideoOutputSettings settings;
  settings.LoadPreset(type, LRecord());
  return settings;
}

// Returns a reference into settings, so edits through it change the settings passed in.
inline LVideoOutputSettings::tagQTV& QTVOf(LVideoOutputSettings& settings) {
  return *LVideoEncoderQuickTime::QuickTimeSettingsFor(settings);
}

inline LVideoFormat FormatOf(pixelformat_t pixelFormat, int width, int height, double frameRate) {
  LVideoFormat format;
  // Assigns only the LImageFormat base, leaving the LVideoFormat fields to the lines after.
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(pixelFormat, width, height);
  format.frameRate = frameRate;
  format.aspectRatio = {1, 1};
  return format;
}

// Raw frames of ffmpeg's testsrc2 in an ffmpeg pixel format, through a further filter when given
// (e.g. "noise=alls=40:allf=t+u" for grain).
inline std::vector<std::string> TestPictures(const std::string& ffmpegFormat, int width, int height, int count,
                                             const std::string& filter = "") {
  // For yuv420p at 320×240 with 5 pictures and no filter, this reads "...
  // testsrc2=size=320x240:rate=25 -frames:v 5 -pix_fmt yuv420p -f rawvideo -", whose output splits
  // into 5 pieces of 115,200 bytes.
  std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                        std::to_string(height) + ":rate=25" + (filter.empty() ? "" : "," + filter) + " -frames:v " +
                        std::to_string(count) + " -pix_fmt " + ffmpegFormat + " -f rawvideo -";
  std::string all = CommandOutput(command);
  std::vector<std::string> pictures;
  size_t size = all.size() / size_t(count);
  for (int i = 0; i < count && size; ++i) pictures.push_back(all.substr(size_t(i) * size, size));
  return pictures;
}

inline void FillFrame(LVideoFrame& frame, const LVideoFormat& format, const std::string& bytes, int positionMs) {
  frame.SetFormat(format);
  ASSERT_TRUE(frame.AllocateStorage());
  ASSERT_LE(bytes.size(), frame.store->Size());
  std::memcpy(frame.Data(), bytes.data(), bytes.size());
  frame.position = positionMs;
}

// An Annex-B stream of the packets: length-prefixed packets are converted with the record.
inline std::string AnnexBStream(const std::vector<ReceivedPacket>& packets, const std::string& avcC, bool lengthPrefixed) {
  std::string stream;
  auto startCode = std::string("\0\0\0\1", 4);
  // In avcC, bytes 6–7 hold the first SPS length and the SPS starts at 8, followed by one count
  // byte, two length bytes and the first PPS. With a 25-byte SPS, the PPS length comes from bytes
  // 34–35 and the PPS from 36. Only the first SPS and PPS are taken.
  if (lengthPrefixed && avcC.size() > 8) {
    const auto* r = reinterpret_cast<const uint8_t*>(avcC.data());
    size_t spsLength = size_t(r[6]) << 8 | r[7];
    stream += startCode + avcC.substr(8, spsLength);
    size_t at = 8 + spsLength + 1;
    size_t ppsLength = size_t(r[at]) << 8 | r[at + 1];
    stream += startCode + avcC.substr(at + 2, ppsLength);
  }
  for (const ReceivedPacket& packet : packets) {
    if (!lengthPrefixed) {
      stream += packet.bytes;
      continue;
    }
    // Each unit's 4-byte big-endian length is replaced by a start code, and fewer than four
    // remaining bytes end the packet.
    for (size_t at = 0; at + 4 <= packet.bytes.size();) {
      const auto* p = reinterpret_cast<const uint8_t*>(packet.bytes.data() + at);
      size_t length = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
      stream += startCode + packet.bytes.substr(at + 4, length);
      at += 4 + length;
    }
  }
  return stream;
}

// Decodes an H.264 elementary stream with ffmpeg into raw YUV 4:2:0 frames.
inline std::vector<std::string> Decode(const LTempFolder& folder, const std::string& stream, int width, int height) {
  std::string path = folder / "stream.h264";
  std::ofstream(path, std::ios::binary) << stream;
  std::string all = CommandOutput("ffmpeg -nostdin -loglevel error -i " + path + " -pix_fmt yuv420p -f rawvideo -");
  // A yuv420p picture is width × height luma bytes plus two quarter-size chroma planes, so 64×48
  // gives 4,608 bytes. A trailing partial picture is dropped.
  size_t size = size_t(width) * height * 3 / 2;
  std::vector<std::string> frames;
  for (size_t at = 0; at + size <= all.size(); at += size) frames.push_back(all.substr(at, size));
  return frames;
}

inline double PSNR(const std::string& a, const std::string& b) {
  // Mismatched or empty inputs score 0, and identical ones score 99 in place of an infinite ratio.
  // A mean squared error of 1 gives 10·log10(65025) ≈ 48.13 dB.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    sum += d * d;
  }
  double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}
