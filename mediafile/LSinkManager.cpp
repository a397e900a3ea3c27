/*
 * Connects the program's video and sound sinks to one multiplexer, chosen from the output
 * settings: AVI, a BDAV transport stream, or an FFmpeg container. The constructor picks the
 * multiplexer and opens a temporary file. GetVideoSink and GetSoundSink each add a single stream
 * with its encoder. Init starts the multiplexer, and frames and samples are encoded, with each
 * encoder's packets drained straight into WritePacket. For FFmpeg, the header waits for the first
 * video packet, which brings the decoder configuration, and sound packets are held until then.
 * Finish flushes the encoders, finishes the multiplexer, then commits the temporary files or drops
 * them. Only the first error text is kept.
 */
#include "mediafile/LSinkManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codecs/LMp3EncodeSettings.h"
#include "mediafile/LMultiplexerFFMPEG.h"
#include "codecs/LSoundEncoderAAC.h"
#include "codecs/LSoundEncoderMP3.h"
#include "mux/LClipInfoFile.h"
#include "mux/LMultiplexerAVI.h"
#include "mux/LMultiplexerTS.h"
#include "quicktime/LAVCConfiguration.h"
#include "settings/LCodecIds.h"
#include "sound/LSoundEncoderPCM.h"

namespace {

// Sound blocks go to the encoders in pieces no larger than this (the LPCM encoder's ring holds
// 384,000 samples), its packets written between them.
constexpr int kSoundPieceFrames = 8192;

// Forwards frames to the manager, which it keeps alive through the counted pointer. After one
// failure, every later frame is refused.
class LSinkManagerVideoBase : public LVideoSinkBase {
 public:
  LSinkManagerVideoBase(const LCountedPtr<LSinkManager>& manager, const LVideoFormat& videoFormat) : manager(manager) {
    format = videoFormat;
  }
  bool WriteFrame(const LVideoFrame& frame) override {
    if (error) return false;
    if (!manager->WriteFrame(frame)) {
      error = kFailed;
      return false;
    }
    position = frame.position;
    return true;
  }

 private:
  LCountedPtr<LSinkManager> manager;
};

// Counts only the frames of blocks that the manager accepted.
class LSinkManagerSoundBase : public LSoundSinkBase {
 public:
  LSinkManagerSoundBase(const LCountedPtr<LSinkManager>& manager, int32_t rate, uint8_t count)
      : LSoundSinkBase(rate, count), manager(manager) {}
  void Write(const int32_t* buffer, int frames) override {
    if (error || frames < 1) return;
    if (!manager->Write(buffer, frames)) error = kFailed;
    else framesWritten += frames;
  }

 private:
  LCountedPtr<LSinkManager> manager;
};

// True for settings from which FFmpeg codec data can be read and whose video codec is H.264.
bool DerivableH264(const LVideoOutputSettings& settings, LVideoOutputSettings::tagCodecData& data) {
  return settings.GetFFMPEGCodecData(data) && data.videoCodec == kCodecH264;
}

}  // namespace

// Mirrors the constructor's choice. For M2TS, only the transport-stream multiplexer's own check
// decides.
bool LSinkManager::IsSupported(const LVideoOutputSettings& settings) {
  LVideoOutputSettings::tagCodecData data{};
  if (settings.type == kOutputM2TS) return LMultiplexerTS::IsSupported(settings);
  return DerivableH264(settings, data) ||
         (settings.type == kOutputAVI && settings.avi.type == 0 && settings.avi.ffmpegType == 2);
}

LSinkManager::LSinkManager(const LVideoOutputSettings& given, bool, const char* outputPath)
    : settings(given), path(outputPath ? outputPath : "") {
  // The multiplexer is chosen before anything is written, and the file is made beside the output:
  // a combination that cannot be written leaves an existing file alone.
  LVideoOutputSettings::tagCodecData data{};
  // The order matters. The AVI case is tested first, and an M2TS type never falls through to an
  // FFmpeg container.
  if (settings.type == kOutputAVI && settings.avi.type == 0 && settings.avi.ffmpegType == 2)
    multiplexerKind = kAVI;
  else if (settings.type == kOutputM2TS && LMultiplexerTS::IsSupported(settings))
    multiplexerKind = kTransportStream;  // BDAV: H.264 is never put into the plain form
  else if (settings.type != kOutputM2TS && DerivableH264(settings, data))
    multiplexerKind = kFFmpeg;
  if (multiplexerKind == kNone) {
    Fail("these settings make no file this program writes (H.264 in BDAV, AVI or an FFmpeg container)");
    return;
  }
  // The clip information goes beside the stream's own path (the settings' field holds only 259
  // characters), under a temporary name until both files are complete.
  std::string clipPath, problem;
  // Only the transport stream gets a clip information file. A failure there also leaves no
  // multiplexer.
  if (multiplexerKind == kTransportStream && !(clipFile = LCreateClipInfoOutput(path, clipPath, problem))) {
    Fail(problem);
    multiplexerKind = kNone;
    return;
  }
  // The stream is written under a temporary name, which Finish renames or discards.
  file = std::make_unique<LTemporaryOutput>(path);
  int descriptor = file->TakeDescriptor();
  if (descriptor < 0) {
    Fail("cannot create " + path + ": " + std::strerror(errno));
    multiplexerKind = kNone;
    return;
  }
  output = std::make_unique<LOutputStreamFileNotify>(descriptor);
  switch (multiplexerKind) {
    case kAVI: multiplexer = std::make_unique<LMultiplexerAVI>(*output); break;
    case kTransportStream: {
      // The path is copied into the settings' fixed field, and snprintf cuts it to fit.
      std::snprintf(settings.m2ts.path, sizeof settings.m2ts.path, "%s", path.c_str());
      auto ts = std::make_unique<LMultiplexerTS>(*output, settings);
      ts->SetClipInfoPath(clipFile->Path(), clipPath);
      multiplexer = std::move(ts);
      break;
    }
    default: {
      auto ffmpeg = std::make_unique<LMultiplexerFFMPEG>(*output, path, settings.GetFFMPEGContainerName());
      // An unusable FFmpeg multiplexer is never kept, so the sink calls meet a null multiplexer
      // and refuse.
      if (!ffmpeg->IsUsable()) {
        Fail(ffmpeg->ErrorText());
        multiplexerKind = kNone;
        return;
      }
      multiplexer = std::move(ffmpeg);
    }
  }
}

LSinkManager::~LSinkManager() { Finish(); }

// Always returns false, so it can end a boolean expression. A later text never replaces the first
// one.
bool LSinkManager::Fail(const std::string& text) {
  if (errorText.empty()) errorText = text;
  return false;
}

int LSinkManager::FailStream(const std::string& text) {
  Fail(text);
  return -1;
}

// Rounds sizes up to even: 1919 becomes 1920. The encoder keeps its packets for draining, and
// `keepsLengthPrefixed` records its NAL form for StartFFmpeg.
bool LSinkManager::MakeVideoEncoder(LVideoFormat& format) {
  format.width = (format.width + 1) & ~1u;
  format.height = (format.height + 1) & ~1u;
  format.SetDefaultAlignment();
  auto encoder = std::make_unique<LVideoEncoderQuickTime>(settings, format, nullptr, 0, 0);
  if (encoder->hasError) return Fail("the video encoder cannot be set up for this picture");
  encoder->KeepPackets();
  keepsLengthPrefixed = encoder->keepLengthPrefixedNALs;
  videoEncoder = std::move(encoder);
  return true;
}

int LSinkManager::AddVideoStreamAVINative(LVideoFormat& format) {
  if (!MakeVideoEncoder(format)) return -1;
  BITMAPINFOHEADER header;
  header.biWidth = int32_t(format.width);
  header.biHeight = int32_t(format.height);
  header.biPlanes = 1;
  header.biBitCount = 12;
  header.biCompression = 0x34363248;  // "H264"
  header.biSizeImage = uint32_t(format.CalculateBufferSize());
  // The header describes 12 bits per pixel at the even size, with the buffer size of the format.
  return static_cast<LMultiplexerAVI*>(multiplexer.get())->AddVideoStream(header, format.frameRate);
}

int LSinkManager::AddVideoStreamMPEGTS(LVideoFormat& format) {
  LVideoOutputSettings::tagCodecData data{};
  // Refused when the settings give no codec data, or when `m2ts.crf` divided by 10 is 0 or less.
  // For example, a crf of 9 gives 0.
  if (!settings.GetFFMPEGCodecData(data) || settings.m2ts.crf / 10 <= 0 || !MakeVideoEncoder(format)) return -1;
  // The encoder's frame rate is stored in the settings and given to the multiplexer before the
  // stream is announced.
  settings.framerate = format.frameRate;
  auto* ts = static_cast<LMultiplexerTS*>(multiplexer.get());
  ts->SetFrameRate(format.frameRate);
  ts->ExpectStream(LMultiplexerTS::kStreamVideo);
  return LMultiplexerTS::kStreamVideo;
}

int LSinkManager::AddVideoStreamFFMPEG(LVideoFormat& format) {
  if (!MakeVideoEncoder(format)) return -1;
  return static_cast<LMultiplexerFFMPEG*>(multiplexer.get())
      ->AddVideoStream(kCodecH264, int(format.width), int(format.height), LDoubleToRational(format.frameRate, 1001000));
}

LVideoSink LSinkManager::GetVideoSink(const LCountedPtr<LSinkManager>& self, const LVideoFormat& given) {
  // Only one video stream: a second call, or a missing multiplexer, gets an empty sink.
  if (!multiplexer || videoEncoder) return LVideoSink();
  LVideoFormat format = given;
  videoStream = multiplexerKind == kAVI     ? AddVideoStreamAVINative(format)
                : multiplexerKind == kFFmpeg ? AddVideoStreamFFMPEG(format)
                                             : AddVideoStreamMPEGTS(format);
  if (videoStream < 0) {
    videoEncoder.reset();
    Fail("the video stream cannot be made");
    return LVideoSink();
  }
  // The sink holds `self`, which keeps the manager alive for as long as the sink lives.
  return LVideoSink(new LSinkManagerVideoBase(self, format));
}

int LSinkManager::AddSoundStreamAVINative(const LVideoOutputSettings::tagCodecData& data) {
  bool failed = true;
  // The rate passed to LAME's settings is clamped to 8 to 320 kbps. A request of 448 uses 320.
  auto encoder = std::make_unique<LSoundEncoderMP3>(data.sampleRate, data.channels, data.audioBitrate,
                                                    LMp3EncodeSettings::AtBitRate(std::clamp(data.audioBitrate, 8, 320)),
                                                    failed);
  if (failed) return FailStream("MP3: " + encoder->Problem());
  // The stream is described by what LAME encodes, which the settings' numbers need not be.
  int rate = encoder->OutputSampleRate(), bitRate = encoder->BitRateKbps();
  std::vector<uint8_t> fields;
  WAVEFORMATEX wave = LMPEGLayer3Format(rate, data.channels, bitRate, fields);
  soundEncoder = std::move(encoder);
  return static_cast<LMultiplexerAVI*>(multiplexer.get())->AddSoundStream(wave, fields.data(), fields.size());
}

// The AAC encoder's configuration becomes the stream's extradata only when a global header is
// asked for. Its priming frames are subtracted from packet times in DrainSound.
int LSinkManager::AddSoundStreamFFMPEG(const LVideoOutputSettings::tagCodecData& data) {
  auto encoder = std::make_unique<LSoundEncoderAAC>(data.sampleRate, data.channels, data.audioBitrate, data.globalHeader);
  if (encoder->InitFailed()) return FailStream("AAC cannot be encoded with these sound settings");
  auto* ffmpeg = static_cast<LMultiplexerFFMPEG*>(multiplexer.get());
  int stream = ffmpeg->AddSoundStream(kCodecAAC, data.sampleRate, data.channels, data.audioBitrate);
  if (stream >= 0 && data.globalHeader &&
      !ffmpeg->SetExtraData(stream, encoder->GetExtraData(), size_t(encoder->GetExtraDataSize())))
    stream = -1;
  soundPrimingFrames = LSoundEncoderQuickTimeAAC::kPrimingFrames;
  soundEncoder = std::move(encoder);
  return stream;
}

int LSinkManager::AddSoundStreamMPEGTS(const LVideoOutputSettings::tagCodecData& data) {
  auto encoder = std::make_unique<LSoundEncoderPCM>(data.sampleRate, data.channels, true);
  // A rate or channel count the LPCM form has no code for: no stream, rather than an encoder
  // that can never make a packet.
  if (!encoder->IsConfigured()) return FailStream("LPCM sound is 48, 96 or 192 kHz with one or two channels");
  soundEncoder = std::move(encoder);
  static_cast<LMultiplexerTS*>(multiplexer.get())->ExpectStream(LMultiplexerTS::kStreamSound);
  return LMultiplexerTS::kStreamSound;
}

// Refused after Init, a second time, or without codec data. Each refusal returns an error sink at
// 44100 Hz mono. A rate or channel count left unset in the settings is taken from the caller.
LSoundSink LSinkManager::GetSoundSink(const LCountedPtr<LSinkManager>& self, int sampleRate, uint8_t channels) {
  LVideoOutputSettings::tagCodecData data{};
  if (!multiplexer || soundEncoder || initialised || !settings.GetFFMPEGCodecData(data))
    return LSoundSink(new LSoundSinkError(44100, 1));
  if (data.sampleRate < 1) data.sampleRate = sampleRate;
  if (data.channels == 0) data.channels = channels;
  // AAC's bit rate is capped at 4.5 bits per sample per channel. At 48000 Hz stereo the cap is 432
  // kbps, so a request of 500 becomes 432.
  if (data.audioCodec == kCodecAAC && int64_t(data.audioBitrate) * 1000 > int64_t(data.sampleRate) * data.channels * 9 / 2)
    data.audioBitrate = int(int64_t(data.sampleRate) * data.channels * 9 / 2 / 1000);
  soundStream = multiplexerKind == kAVI     ? AddSoundStreamAVINative(data)
                : multiplexerKind == kFFmpeg ? AddSoundStreamFFMPEG(data)
                                             : AddSoundStreamMPEGTS(data);
  if (soundStream < 0) {
    soundEncoder.reset();
    return LSoundSink(new LSoundSinkError(44100, 1));
  }
  soundChannels = data.channels;
  return LSoundSink(new LSinkManagerSoundBase(self, data.sampleRate, data.channels));
}

bool LSinkManager::Init() {
  // Needs both a multiplexer and a video encoder. A text recorded earlier is kept as the reason.
  if (!multiplexer || !videoEncoder) return Fail(errorText.empty() ? "no video stream" : errorText);
  if (initialised) return Fail("Init called twice");
  initialised = true;
  // FFmpeg's header needs the decoder configuration, known with the first picture.
  if (multiplexerKind == kFFmpeg) return true;
  return multiplexer->Init() || Fail(multiplexer->ErrorText());
}

// The decoder configuration is taken from the video encoder. A length-prefixed encoder's record is
// passed whole. For Annex-B output, the parameter sets are pulled out and passed back to back. The
// header is then written, and held sound packets follow in the order they arrived.
bool LSinkManager::StartFFmpeg() {
  auto* ffmpeg = static_cast<LMultiplexerFFMPEG*>(multiplexer.get());
  const unsigned char* record = videoEncoder->GetExtraData();
  size_t size = videoEncoder->GetExtraDataSize();
  if (!record) return Fail("the video has no decoder configuration");
  std::vector<unsigned char> extra(record, record + size);
  if (!keepsLengthPrefixed) {
    // Annex-B pictures: the writer takes the parameter sets in the same form and converts both.
    std::vector<unsigned char> sps, pps;
    uint8_t lengthSize = 4;
    LParseAVCConfiguration(record, size, lengthSize, sps, pps);
    extra = sps;
    extra.insert(extra.end(), pps.begin(), pps.end());
  }
  if (!ffmpeg->SetExtraData(videoStream, extra.data(), extra.size()) || !ffmpeg->Init())
    return Fail(ffmpeg->ErrorText().empty() ? "the header cannot be written" : ffmpeg->ErrorText());
  ffmpegStarted = true;
  for (LMediaPacket& held : heldSound)
    if (!multiplexer->WritePacket(held, soundStream)) return Fail(multiplexer->ErrorText());
  heldSound.clear();
  return true;
}

bool LSinkManager::WritePacket(LMediaPacket& packet, int stream) {
  // Video and sound draining both come through here, and the lock keeps their packets from
  // interleaving mid-call.
  std::lock_guard<std::recursive_mutex> hold(writeLock);
  if (multiplexerKind == kFFmpeg && !ffmpegStarted) {
    if (stream == soundStream) {
      // The caller's packet is moved from, so its contents now belong to the held list.
      heldSound.push_back(std::move(packet));
      return true;
    }
    if (!StartFFmpeg()) return false;
  }
  return multiplexer->WritePacket(packet, stream) || Fail(multiplexer->ErrorText());
}

bool LSinkManager::DrainVideo() {
  LMediaPacket packet;
  while (videoEncoder->GetNextPacket(packet)) {
    // Each transport-stream picture must begin with an access unit delimiter, which is added when
    // missing.
    if (multiplexerKind == kTransportStream && !LEnsureAccessUnitDelimiter(packet)) return Fail("out of memory for a picture");
    if (!WritePacket(packet, videoStream)) return false;
  }
  return true;
}

bool LSinkManager::DrainSound() {
  LMediaPacket packet;
  while (soundEncoder->GetNextPacket(packet)) {
    // `soundPrimingFrames` is set only for AAC. For example, with a priming of 1024, a first pts
    // of 0 becomes -1024.
    packet.pts -= soundPrimingFrames;  // AAC's priming lies before the start
    if (!WritePacket(packet, soundStream)) return false;
  }
  return true;
}

bool LSinkManager::WriteFrame(const LVideoFrame& frame) {
  if (finished || !initialised || !videoEncoder || !errorText.empty()) return false;
  // If the first frame arrives at position 5, a copy is first encoded at position 0 and then the
  // frame itself at 5. The flag is set before the recursive call, so the inner call takes the
  // plain path.
  if ((multiplexerKind == kAVI || multiplexerKind == kFFmpeg) && !firstFrameWritten) {
    firstFrameWritten = true;
    if (frame.position > 0) {
      // The file starts at frame 0: the first picture stands there too.
      LVideoFrame first;
      first.CopyFrom(frame);
      first.position = 0;
      if (!WriteFrame(first)) return false;
    }
  }
  firstFrameWritten = true;
  if (!videoEncoder->Encode(frame)) return Fail("the video encoder refused a frame");
  return DrainVideo();
}

bool LSinkManager::Write(const int* samples, int frames) {
  if (finished || !initialised || !soundEncoder || !errorText.empty()) return false;
  // A block of 20000 frames goes in as 8192, 8192 and 3616. The sample pointer advances by frames
  // times channels, because the samples are interleaved.
  while (frames > 0) {
    int piece = std::min(frames, kSoundPieceFrames);
    if (!soundEncoder->Encode(samples, piece)) return Fail("the sound encoder refused a block");
    if (!DrainSound()) return false;
    samples += size_t(piece) * soundChannels;
    frames -= piece;
  }
  return true;
}

// Also run by the destructor, and done only once. Video is flushed and drained before sound. An
// FFmpeg file that never got a video packet starts here so that it has a header. On any failure,
// the multiplexer is abandoned and the temporary files are dropped.
bool LSinkManager::Finish() {
  if (finished) return finishResult;
  finished = true;
  bool ok = errorText.empty() && multiplexer && initialised;
  if (ok && videoEncoder) ok = (videoEncoder->Flush() || Fail("the video encoder could not end its stream")) && DrainVideo();
  videoEncoder.reset();
  if (ok && soundEncoder) ok = (soundEncoder->Flush() || Fail("the sound encoder could not end its stream")) && DrainSound();
  soundEncoder.reset();
  if (ok && multiplexerKind == kFFmpeg && !ffmpegStarted) ok = StartFFmpeg();
  if (ok && !multiplexer->Finish()) ok = Fail(multiplexer->ErrorText());
  if (!ok && multiplexer) multiplexer->Abandon();
  multiplexer.reset();
  // With a clip information file, both files are committed together; otherwise only the stream is
  // committed.
  if (ok && file && !(clipFile ? LCommitTogether({file.get(), clipFile.get()}) : file->Commit()))
    ok = Fail("cannot rename the file to " + path + ": " + std::strerror(errno));
  if (!ok) {
    Fail("nothing was written");
    file.reset();  // the unfinished files go
    clipFile.reset();
  }
  return finishResult = ok;
}
