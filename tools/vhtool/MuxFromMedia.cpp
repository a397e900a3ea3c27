#include "tools/vhtool/MuxFromMedia.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "mediafile/LMediaFileWriter.h"
#include "mediafile/LMediaSoundSource.h"
#include "sound/LConvertChannels.h"
#include "tools/common/LProgressMeter.h"
#include "tools/vhtool/MuxMediaInput.h"

namespace {

// Times on a constant-rate output: frames from the first picture shown. A time more than a
// quarter frame off the grid of the rate belongs to a variable-rate stream.
class FrameGrid {
 public:
  FrameGrid(LRational timeBase, LRational rate, int64_t origin) : timeBase(timeBase), rate(rate), origin(origin) {}
  bool ToFrame(int64_t time, int64_t& frame) const {
    double exact = double(time - origin) * timeBase.num * rate.num / (double(timeBase.den) * rate.den);
    frame = std::llround(exact);
    return std::fabs(exact - double(frame)) <= 0.25;
  }

 private:
  LRational timeBase, rate;
  int64_t origin;
};

// The sound stream a carried or converted track comes from; -1 with the reason when none fits.
int ChooseSoundStream(const LMuxMediaInput& input, int track, std::string& error) {
  std::vector<int> streams = input.SoundStreams();
  if (track == 0) return streams.empty() ? -1 : streams.front();
  if (size_t(track) <= streams.size()) return streams[size_t(track - 1)];
  std::string list;
  for (size_t i = 0; i < streams.size(); ++i)
    list += (i ? ", " : "") + std::to_string(i + 1) + " " + input.Demuxer().Streams()[size_t(streams[i])].Describe();
  error = input.Demuxer().Path() + ": no sound track " + std::to_string(track) + " (it has " +
          (streams.empty() ? std::string("none") : list) + ")";
  return -1;
}

// The file's sound packets as they are, read beside the pictures by a demuxer of their own and
// written up to each picture's end on the output's clock.
class CarriedSound {
 public:
  bool Open(const LMuxMediaInput& input, int stream, int64_t origin, std::string& error) {
    if (!demuxer.OpenAgain(input.Demuxer(), error)) return false;
    demuxer.Keep({stream});
    this->stream = demuxer.Streams()[size_t(stream)];
    primes = this->stream.codec == AV_CODEC_ID_AAC;
    this->origin = LRescaleRational(origin, input.TimeBase(), this->stream.timeBase, kLRoundNearest);
    return true;
  }
  // Writes every packet that begins before `end` (seconds on the output's clock); packets wholly
  // before the first picture are left out (AAC keeps one).
  bool WriteUpTo(double end, LMediaFileWriter& writer, std::string& error) {
    for (;;) {
      if (!held) {
        LMediaDemuxer::Result result = demuxer.Read(packet);
        if (result == LMediaDemuxer::kEnd) return true;
        if (result == LMediaDemuxer::kError) {
          error = demuxer.Path() + " at byte " + std::to_string(demuxer.ErrorPosition()) + ": " + demuxer.ErrorText();
          return false;
        }
        if (packet.pts == LMediaDemuxer::kNoTime) packet.pts = packet.dts;
        if (packet.pts == LMediaDemuxer::kNoTime) packet.pts = next;
        held = true;
      }
      int64_t time = packet.pts - origin;
      if (stream.Seconds(time) >= end) return true;
      held = false;
      next = packet.pts + packet.duration;
      // AAC's decoder needs the packet before the first it shows (priming): it stays, before 0.
      if (time + packet.duration * (primes ? 2 : 1) <= 0) continue;
      if (!writer.WriteSoundPacket(packet.data, packet.size, time, packet.duration, stream.timeBase)) {
        error = writer.ErrorText();
        return false;
      }
    }
  }

 private:
  LMediaDemuxer demuxer;
  LMediaDemuxer::Stream stream;
  LMediaDemuxer::Packet packet;
  bool held = false, primes = false;
  int64_t origin = 0, next = 0;
};

bool CarriesCodec(LMediaFileWriter::Container container, AVCodecID codec) {
  LMediaFileWriter::SoundCodec wanted = LMediaFileWriter::SoundCodecFor(container);
  return (wanted == LMediaFileWriter::kAAC && codec == AV_CODEC_ID_AAC) ||
         (wanted == LMediaFileWriter::kMP3 && codec == AV_CODEC_ID_MP3);
}

}  // namespace

void LSayMuxSoundLength(const LCommandLine& line, const std::string& soundName, const LSoundSource& sound,
                        double pictureSeconds, double frameSeconds) {
  if (sound->sampleRate <= 0) return;
  double soundSeconds = double(sound->GetEndSample()) / sound->sampleRate;
  if (std::fabs(soundSeconds - pictureSeconds) < frameSeconds) return;
  char text[256];
  std::snprintf(text, sizeof text, "warning: %s: the sound lasts %.3f s, the picture %.3f s: the sound is %s",
                soundName.c_str(), soundSeconds, pictureSeconds,
                soundSeconds > pictureSeconds ? "cut to the picture" : "padded with silence");
  std::fprintf(stderr, "%s: %s\n", line.Program().c_str(), text);
}

int MuxFromMedia(const LCommandLine& line, LMuxMediaJob& job) {
  LMuxMediaInput input;
  std::string error;
  if (!input.Open(job.input, error)) return line.Failure(error);
  LMediaFileWriter::Container container;
  if (!LMediaFileWriter::ContainerFor(job.type.empty() ? job.output : job.type, container, error))
    return line.Failure(error);
  bool constantRate = !LMediaFileWriter::CarriesTimes(container);
  LRational rate = job.rate.num > 0 ? job.rate : input.FrameRate();
  if (rate.num <= 0 || rate.den <= 0) {
    if (constantRate) return line.Failure(job.input + ": the container states no frame rate: give it with --fps N[/D]");
    rate = {25, 1};  // only the nominal rate of a container that keeps every picture's time
  }
  if (!LMediaFileWriter::CheckFrameRate(rate, error)) return line.Failure(job.input + ": " + error);

  // Pictures before the first key frame cannot be decoded: they are left out.
  LMuxMediaInput::Picture picture;
  LMuxMediaInput::Result result;
  int64_t skipped = 0;
  while ((result = input.Next(picture)) == LMuxMediaInput::kPicture && !picture.keyFrame) ++skipped;
  if (result == LMuxMediaInput::kError) return line.Failure(input.ErrorText());
  if (result == LMuxMediaInput::kEnd) return line.Failure(job.input + ": no key frame among its H.264 pictures");
  // The first picture shown is the output's time 0: the first key frame's.
  int64_t origin = picture.pts;
  FrameGrid grid(input.TimeBase(), rate, origin);
  int64_t firstSlot = 0;
  grid.ToFrame(picture.dts, firstSlot);

  const LMediaDemuxer::Stream& video = input.Video();
  LMediaFileWriter writer;
  if (!writer.Open(job.output, job.clipInfo, job.type, job.inPlace) ||
      !writer.SetVideo(video.width, video.height, rate, input.ParameterSets()) ||
      (video.sampleAspect.num > 0 && !writer.SetSampleAspect(video.sampleAspect)) ||
      (!constantRate && !writer.SetVideoTimeBase(input.TimeBase())))
    return line.Failure(writer.ErrorText());

  // The sound: the one given, else the file's (carried when the output takes its codec).
  std::string soundText = "none";
  std::unique_ptr<CarriedSound> carried;
  bool soundGiven = !job.soundName.empty();
  if (soundGiven) {
    if (!writer.SetSound(job.sound, job.audioBitRate)) return line.Failure(writer.ErrorText());
    soundText = "from the file given, converted";
  } else if (job.withSound) {
    int stream = ChooseSoundStream(input, job.audioTrack, error);
    if (stream < 0 && !error.empty()) return line.Failure(error);
    if (stream < 0 && job.audioBitRate && !job.quiet)
      std::fprintf(stderr, "%s: warning: --audio-bitrate does not apply: %s has no sound\n", line.Program().c_str(),
                   job.input.c_str());
    if (stream >= 0) {
      const LMediaDemuxer::Stream& sound = input.Demuxer().Streams()[size_t(stream)];
      const AVCodecParameters* parameters = input.Demuxer().Parameters(stream);
      soundText = sound.Describe();
      std::vector<uint8_t> configuration(parameters->extradata, parameters->extradata + parameters->extradata_size);
      // AAC is carried with its decoder configuration only: the ADTS frames of a transport stream
      // have none (their headers would have to be taken apart), and are converted.
      bool carriable = CarriesCodec(container, sound.codec) && LMediaFileWriter::HoldsChannels(container, sound.channels) &&
                       (sound.codec != AV_CODEC_ID_AAC || !configuration.empty());
      if (carriable && job.audioBitRate == 0) {
        carried = std::make_unique<CarriedSound>();
        if (!carried->Open(input, stream, origin, error)) return line.Failure(error);
        int kbps = parameters->bit_rate > 0 ? int(parameters->bit_rate / 1000) : 128;  // AVI states an average
        if (!writer.SetCarriedSound(sound.sampleRate, sound.channels, kbps, configuration))
          return line.Failure(writer.ErrorText());
        soundText += ", carried as it is";
      } else {
        auto* source = new LMediaSoundSource(input.Demuxer(), stream, origin, input.TimeBase());
        LSoundSource handle(source);
        if (handle->error) return line.Failure(source->Problem() + " (--no-audio leaves the sound out)");
        if (!LMediaFileWriter::HoldsChannels(container, handle->channels))
          LSPConvChannels(2, uint32_t(source->ChannelMask())).OpenSource(handle);
        if (!writer.SetSound(handle, job.audioBitRate)) return line.Failure(writer.ErrorText());
        LMediaFileWriter::SoundCodec codec = LMediaFileWriter::SoundCodecFor(container);
        soundText += codec == LMediaFileWriter::kLPCM ? ", converted to LPCM 96 kHz stereo 24-bit"
                     : codec == LMediaFileWriter::kMP3 ? ", converted to MP3"
                                                       : ", converted to AAC";
      }
    }
  }
  if (!writer.Start()) return line.Failure(writer.ErrorText());

  LProgressMeter progress(line.Program(), uint64_t(std::max<int64_t>(input.FileSize(), 0)), "bytes", job.quiet);
  int64_t pictures = 0, keyFrames = 0;
  double shownUntil = 0;  // seconds: where the last picture shown ends
  auto abandon = [&](const std::string& text) {
    progress.Clear();
    writer.Abandon();
    return line.Failure(text);
  };
  for (; result == LMuxMediaInput::kPicture; result = input.Next(picture)) {
    bool written;
    if (constantRate) {
      int64_t pts = 0, dts = 0;
      if (!grid.ToFrame(picture.pts, pts) || !grid.ToFrame(picture.dts, dts))
        return abandon(job.input + ": the pictures do not follow at a constant " + std::to_string(rate.num) + "/" +
                       std::to_string(rate.den) + " frames/s (a variable-rate stream), which " +
                       (container == LMediaFileWriter::kAVI ? "AVI" : "a BDAV stream") +
                       " cannot carry: write it to MP4 or Matroska");
      // AVI has no times: each picture takes the next slot in decoding order.
      if (container == LMediaFileWriter::kAVI) pts = dts = dts - firstSlot;
      written = writer.WriteVideo(picture.bytes, picture.keyFrame, pts, dts);
      shownUntil = std::max(shownUntil, double(pts + 1) * rate.den / rate.num);
    } else {
      written = writer.WriteVideo(picture.bytes, picture.keyFrame, picture.pts - origin, picture.dts - origin);
      shownUntil = std::max(shownUntil, video.Seconds(picture.pts - origin) + double(rate.den) / rate.num);
    }
    if (!written) return abandon(writer.ErrorText());
    ++pictures;
    keyFrames += picture.keyFrame;
    if (carried && !carried->WriteUpTo(shownUntil, writer, error)) return abandon(error);
    progress.Update(uint64_t(std::max<int64_t>(input.BytesRead(), 0)));
  }
  if (result == LMuxMediaInput::kError) return abandon(input.ErrorText());
  progress.Clear();
  if (!writer.Finish()) return line.Failure(writer.ErrorText());
  if (!job.quiet) {
    for (const std::string& warning : writer.Warnings())
      std::fprintf(stderr, "%s: warning: %s\n", line.Program().c_str(), warning.c_str());
    if (soundGiven) LSayMuxSoundLength(line, job.soundName, job.sound, shownUntil, double(rate.den) / rate.num);
  }
  std::string summary = job.output + ": " + video.Describe() + ", " + std::to_string(pictures) + " pictures (" +
                        std::to_string(keyFrames) + " key frames)";
  if (skipped) summary += ", " + std::to_string(skipped) + " before the first key frame left out";
  progress.Finish(summary + "; sound: " + soundText);
  return kExitDone;
}
