#pragma once
// A media file from H.264 pictures and a sound source: the container follows the output's name
// (.m2ts/.mts: our BDAV writer with LPCM sound at 96 kHz stereo; .avi: our AVI writer with MP3;
// .mp4/.m4v/.mov/.mkv/.flv: FFmpeg's writers with AAC). Pictures come as Annex-B access units
// with the stream's parameter sets; the sound is encoded as the picture advances, so that it lasts
// exactly as long (cut, or padded with silence). Pictures follow each other at the frame rate, or,
// in the containers that carry times (MP4, MOV, Matroska, FLV), each at a time of its own (a
// source of variable rate); the sound then follows the times. The file is written under a temporary name and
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
  // Whether the container keeps a time for each picture (else pictures follow at the frame rate).
  static bool CarriesTimes(Container container) { return container == kFFmpeg; }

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
  // After SetVideo, in a container that carries times: pictures come with times in this base.
  bool SetVideoTimeBase(LRational timeBase);
  // After SetVideo: the pictures' sample aspect ratio (square by default). MP4, MOV, Matroska and
  // FLV state it; BDAV's clip information says 16:9 or 4:3 from it; AVI has no place for it.
  bool SetSampleAspect(LRational aspect);
  // Whether the container's sound codec holds this many channels (LPCM in BDAV up to 8, MP3 1 or
  // 2, AAC 1 to 6 or 8): the caller mixes others down.
  static bool HoldsChannels(Container container, int channels);
  // The source is converted as the container's codec needs; bitRateKbps 0: the codec's default.
  bool SetSound(const LSoundSource& source, long bitRateKbps);
  // Instead of SetSound: sound already in the container's codec (SoundCodecFor), carried as it
  // is through WriteSoundPacket. configuration: the decoder's (AAC's AudioSpecificConfig).
  bool SetCarriedSound(int sampleRate, int channels, int bitRateKbps, const std::vector<uint8_t>& configuration);
  // One packet of carried sound, its time in `base` on the pictures' clock (0: the first picture).
  bool WriteSoundPacket(const uint8_t* data, size_t size, int64_t pts, int64_t duration, LRational base);
  bool Start();
  // One picture: its packet (Annex-B; in BDAV with an access unit delimiter in front), then the
  // sound up to its end; the pictures follow each other a frame apart.
  bool WriteVideo(const std::vector<uint8_t>& accessUnit, bool keyFrame);
  // The same with its presentation and decoding times, for streams with B frames and pictures of
  // their own times: in the base SetVideoTimeBase gave, else in frames. Decoding times grow
  // picture by picture, and no picture is shown before it is decoded.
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
  // Feeds the sound up to `end` (in the pictures' time base).
  bool FeedSound(int64_t end);

  std::string path, clipInfo;
  Container container = kFFmpeg;
  std::unique_ptr<LTemporaryOutput> file, clipFile;
  std::unique_ptr<LOutputStreamFileNotify> output;
  LVideoOutputSettings settings;  // the BDAV writer's view of the stream
  std::unique_ptr<LMultiplexer> multiplexer;
  int videoStream = -1, soundStream = -1;
  LRational frameRate = {25, 1};
  LRational timeBase = {1, 25};   // of the pictures' times: one frame, unless times are given
  int64_t frameTicks = 1;         // one frame in the time base
  int64_t lastDecodeTime = 0;     // of the last picture written
  int64_t endTime = 0;            // of the picture shown last: its time plus a frame
  LRational sampleAspect = {1, 1};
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
  bool soundCarried = false;
  double carriedSeconds = 0;  // where the carried sound ends

  int64_t pictures = 0;
  uint64_t videoBytes = 0, soundBytes = 0;
  bool started = false, finished = false;
  std::string errorText;
};
