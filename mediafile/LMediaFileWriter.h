#pragma once
// A media file from H.264 pictures and a sound source: the container follows the output's name
// (.m2ts/.mts: our BDAV writer with LPCM sound at 96 kHz stereo; .avi: our AVI writer with MP3;
// .mp4/.m4v/.mov/.mkv/.flv: FFmpeg's writers with AAC). Pictures come as Annex-B access units
// with the stream's parameter sets; the sound is encoded as the picture advances, so that it lasts
// exactly as long (cut, or padded with silence). The file is written under a temporary name and
// takes its own only when Finish succeeded: a failed or abandoned write leaves nothing that looks
// complete.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LMediaPacket.h"
#include "foundation/LRational.h"
#include "mux/LMultiplexer.h"
#include "mux/LOutputStreamFileNotify.h"
#include "platform/files/LTemporaryOutput.h"
#include "settings/LVideoOutputSettings.h"
#include "sound/LSoundEncoder.h"
#include "sound/LSoundSource.h"

class LSoundEncoderAAC;
class LSoundEncoderMP3;

class LMediaFileWriter {
 public:
  enum Container { kBDAV, kAVI, kFFmpeg };
  enum SoundCodec { kLPCM, kMP3, kAAC };

  // What one stream held at the end.
  struct StreamReport {
    std::string kind;      // "video h264", "sound aac" …
    int64_t units = 0;     // pictures, or sound frames (samples per channel)
    double seconds = 0;
    uint64_t bytes = 0;    // of packets
  };

  // The container for an output name; false (with the reason) for names we write nothing for.
  static bool ContainerFor(const std::string& path, Container& container, std::string& error);
  // Frame rates from one frame in 100 s to 1000 frames/s: every frame has a time of its own on a
  // 90 kHz clock and in every container's time base. False, with the reason, for others.
  static constexpr double kMinFrameRate = 0.01, kMaxFrameRate = 1000;
  static bool CheckFrameRate(LRational rate, std::string& problem);
  static SoundCodec SoundCodecFor(Container container) {
    return container == kBDAV ? kLPCM : container == kAVI ? kMP3 : kAAC;
  }

  LMediaFileWriter();
  ~LMediaFileWriter();

  // Each set-up step returns false with the reason in ErrorText().
  // clipInfo: where a BDAV stream's clip information goes ("" beside the stream). The stream and
  // the clip information are written under temporary names and take theirs together at the end.
  // type: an extension (".m2ts") that chooses the container instead of the path's. inPlace: the
  // path is a device, a pipe or standard output, written directly and in order (a BDAV stream
  // only: the other containers go back to patch what they wrote).
  bool Open(const std::string& path, const std::string& clipInfo = "", const std::string& type = "",
            bool inPlace = false);
  // Why a container cannot be written in place; null when it can.
  static const char* InPlaceRefusal(Container container);
  bool SetVideo(int width, int height, LRational frameRate, const std::vector<uint8_t>& parameterSets);
  // The source is converted as the container's codec needs; bitRateKbps 0: the codec's default.
  bool SetSound(const LSoundSource& source, long bitRateKbps);
  bool Start();
  // One picture: its packet (Annex-B; in BDAV with an access unit delimiter in front), then the
  // sound up to its end.
  bool WriteVideo(const std::vector<uint8_t>& accessUnit, bool keyFrame);
  // The same with its presentation and decoding times in frames, for streams with B frames.
  bool WriteVideo(const std::vector<uint8_t>& accessUnit, bool keyFrame, int64_t pts, int64_t dts);
  // Ends the sound, finishes the file and gives it its name.
  bool Finish();
  // Stops without finishing: the temporary file goes.
  void Abandon();

  const std::string& ErrorText() const { return errorText; }
  // What the file holds that a player may not take (the file is written all the same).
  std::vector<std::string> Warnings() const;
  std::vector<StreamReport> Reports() const;

 private:
  bool Fail(const std::string& text);
  // The multiplexer's failure: a failed write of the stream with its path and reason.
  bool FailWriting();
  bool WriteSoundPackets();
  bool FeedSound(int64_t pictures);

  std::string path, clipInfo;
  Container container = kFFmpeg;
  std::unique_ptr<LTemporaryOutput> file, clipFile;
  std::unique_ptr<LOutputStreamFileNotify> output;
  LVideoOutputSettings settings;  // the BDAV writer's view of the stream
  std::unique_ptr<LMultiplexer> multiplexer;
  int videoStream = -1, soundStream = -1;
  LRational frameRate = {25, 1};
  int width = 0, height = 0;
  std::vector<uint8_t> parameterSets;

  LSoundSource sound;
  std::unique_ptr<LSoundEncoder> soundEncoder;
  LSoundEncoderAAC* aac = nullptr;
  LSoundEncoderMP3* mp3 = nullptr;
  SoundCodec soundCodec = kAAC;
  int32_t soundRate = 0;
  uint8_t soundChannels = 0;
  int soundBitRate = 0;
  int64_t soundFramesRead = 0;
  std::vector<int32_t> soundBlock;

  int64_t pictures = 0;
  uint64_t videoBytes = 0, soundBytes = 0;
  bool started = false, finished = false;
  std::string errorText;
};
