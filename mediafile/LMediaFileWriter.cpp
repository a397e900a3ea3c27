/*
 * Takes H.264 pictures and, if wanted, sound and hands them to one of three multiplexers chosen by
 * the output's extension: a BDAV transport stream with its clip information, AVI, or FFmpeg's
 * muxer for MP4, MOV, Matroska and FLV. Calls go in order: Open, SetVideo, then optionally
 * SetVideoTimeBase and SetSampleAspect, SetSound or SetCarriedSound, Start, the pictures (and
 * carried sound packets), then Finish; the multiplexer, started and finished states refuse calls
 * out of turn. Sound from a source is encoded as pictures arrive, up to the end of the last one,
 * so both streams advance together. Unless written in place, the output goes to a temporary file
 * that only Finish commits under its name.
 */
#include "mediafile/LMediaFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "codecs/LMp3EncodeSettings.h"
#include "mediafile/LMultiplexerFFMPEG.h"
#include "codecs/LSoundEncoderAAC.h"
#include "codecs/LSoundEncoderMP3.h"
#include "foundation/LByteWriter.h"
#include "foundation/LFileName.h"
#include "mux/LClipInfoFile.h"
#include "mux/LMultiplexerAVI.h"
#include "mux/LMultiplexerTS.h"
#include "settings/LCodecIds.h"
#include "sound/LConvertChannels.h"
#include "sound/LConvertRate.h"
#include "sound/LSoundEncoderPCM.h"

namespace {

// Frames taken from the sound source and given to the encoder per call in FeedSound; soundBlock
// holds one such block for every channel.
constexpr int kSoundBlockFrames = 4096;

}  // namespace

// Compares the extension with lowercase names that include the dot, so "clip.avi" gives ".avi" and
// kAVI.
bool LMediaFileWriter::ContainerFor(const std::string& path, Container& container, std::string& error) {
  std::string extension = LLowerExtension(path);
  if (extension == ".m2ts" || extension == ".mts") {
    container = kBDAV;
  } else if (extension == ".avi") {
    container = kAVI;
  } else if (extension == ".mp4" || extension == ".m4v" || extension == ".mov" || extension == ".mkv" ||
             extension == ".flv") {
    container = kFFmpeg;
  } else if (extension == ".ts") {
    // Refused with the name to use instead, since this writer only writes H.264.
    error = "a .ts stream holds MPEG-2 video; H.264 goes into a BDAV stream: name the output .m2ts";
    return false;
  } else {
    error = "unknown output type \"" + extension + "\" (.m2ts, .mts, .avi, .mp4, .m4v, .mov, .mkv, .flv)";
    return false;
  }
  return true;
}

// A zero or negative numerator or denominator gives 0 fps, which fails the range check; 30000/1001
// gives 29.97 and passes.
bool LMediaFileWriter::CheckFrameRate(LRational rate, std::string& problem) {
  double fps = rate.den > 0 && rate.num > 0 ? double(rate.num) / rate.den : 0;
  if (fps >= kMinFrameRate && fps <= kMaxFrameRate) return true;
  problem = "frame rates go from 0.01 to 1000 frames/s: beyond, frames no longer get times of their own";
  return false;
}

LMediaFileWriter::LMediaFileWriter() = default;

// A writer destroyed before Finish drops its multiplexer's work and its temporary outputs.
LMediaFileWriter::~LMediaFileWriter() {
  if (!finished) Abandon();
}

// Only the first error's text is kept, since later failures usually follow from it; always false,
// so callers can write `return Fail(...)`.
bool LMediaFileWriter::Fail(const std::string& text) {
  if (errorText.empty()) errorText = text;
  return false;
}

// Null when the container is written strictly in order, which of these is BDAV only; otherwise the
// reason it must go back.
const char* LMediaFileWriter::InPlaceRefusal(Container container) {
  switch (container) {
    case kBDAV: return nullptr;
    case kAVI: return "AVI goes back to write its sizes and index";
    case kFFmpeg: break;
  }
  return "MP4, MOV, Matroska and FLV go back to write their sizes and index";
}

bool LMediaFileWriter::Open(const std::string& outputPath, const std::string& clipInfoPath, const std::string& type,
                            bool inPlace) {
  path = outputPath;
  // A non-empty `type` names the container by its extension in place of the output's own name.
  if (!ContainerFor(type.empty() ? path : type, container, errorText)) return false;
  if (inPlace && InPlaceRefusal(container)) return Fail(path + ": cannot be written in order: " + InPlaceRefusal(container));
  clipInfo = clipInfoPath;
  std::string problem;
  // A BDAV stream needs its clip information output before the stream is written.
  if (container == kBDAV && !(clipFile = LCreateClipInfoOutput(path, clipInfo, problem))) return Fail(problem);
  int descriptor;
  if (inPlace) {
    // Without O_CREAT or O_TRUNC: writing in place needs an existing file and leaves bytes past
    // the written end as they were.
    descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    // Otherwise a temporary file takes the bytes and is renamed to `path` only when Finish
    // succeeds.
    file = std::make_unique<LTemporaryOutput>(path);
    descriptor = file->TakeDescriptor();
  }
  if (descriptor < 0) return Fail("cannot create " + path + ": " + std::strerror(errno));
  output = std::make_unique<LOutputStreamFileNotify>(descriptor);
  return true;
}

bool LMediaFileWriter::SetVideo(int pictureWidth, int pictureHeight, LRational rate, const std::vector<uint8_t>& sets) {
  if (!output || multiplexer) return Fail("the video is set once, after Open");
  if (pictureWidth < 1 || pictureHeight < 1) return Fail("no picture size");
  std::string problem;
  if (!CheckFrameRate(rate, problem)) return Fail(problem);
  width = pictureWidth, height = pictureHeight, frameRate = rate, parameterSets = sets;
  // The time base is one frame, so by default picture n has time n: 30000/1001 fps gives
  // 1001/30000.
  timeBase = {rate.den, rate.num};
  double fps = double(rate.num) / rate.den;
  if (container == kBDAV) {
    settings.type = kOutputM2TS;
    settings.m2ts.bdav = true;
    settings.m2ts.wideScreen = true;
    std::snprintf(settings.m2ts.path, sizeof settings.m2ts.path, "%s", path.c_str());
    settings.framerate = fps;
    auto ts = std::make_unique<LMultiplexerTS>(*output, settings);
    ts->SetClipInfoPath(clipFile->Path(), clipInfo);
    videoStream = LMultiplexerTS::kStreamVideo;
    multiplexer = std::move(ts);
    return true;
  }
  if (container == kAVI) {
    BITMAPINFOHEADER format;
    format.biWidth = width;
    format.biHeight = height;
    format.biCompression = 0x34363248;  // "H264"
    // The size of an 8-bit 4:2:0 picture: 1920x1080 gives 3110400 bytes.
    format.biSizeImage = uint32_t(int64_t(width) * height * 3 / 2);
    auto avi = std::make_unique<LMultiplexerAVI>(*output);
    videoStream = avi->AddVideoStream(format, fps);
    if (videoStream < 0) return Fail(avi->ErrorText());
    multiplexer = std::move(avi);
    return true;
  }
  auto ffmpeg = std::make_unique<LMultiplexerFFMPEG>(*output, path);
  if (!ffmpeg->IsUsable()) return Fail(ffmpeg->ErrorText());
  // FFmpeg's containers keep the parameter sets as the stream's extra data, so they are needed
  // here, unlike for BDAV and AVI.
  videoStream = ffmpeg->AddVideoStream(kCodecH264, width, height, rate);
  if (videoStream < 0) return Fail("the video stream cannot be declared");
  if (sets.empty() || !ffmpeg->SetExtraData(videoStream, sets.data(), sets.size()))
    return Fail("the stream has no parameter sets");
  multiplexer = std::move(ffmpeg);
  return true;
}

// Picture times may be given in a finer base; frameTicks is one frame in it: 25 fps in 1/90000
// gives 3600.
bool LMediaFileWriter::SetVideoTimeBase(LRational base) {
  if (!multiplexer || started) return Fail("the time base is set after the video, before the start");
  if (!CarriesTimes(container)) return Fail("this container has pictures at a constant rate only");
  if (base.num < 1 || base.den < 1) return Fail("no time base");
  timeBase = base;
  frameTicks = std::max<int64_t>(1, LRescaleRational(1, LRational{frameRate.den, frameRate.num}, base, kLRoundNearest));
  return static_cast<LMultiplexerFFMPEG*>(multiplexer.get())->SetTimeBase(videoStream, base) ||
         Fail("the time base cannot be set");
}

// Checked before the start because the containers state it in headers that Init writes.
bool LMediaFileWriter::SetSampleAspect(LRational aspect) {
  if (!multiplexer || started) return Fail("the aspect is set after the video, before the start");
  if (aspect.num < 1 || aspect.den < 1) return Fail("no sample aspect ratio");
  sampleAspect = aspect;
  if (container == kBDAV) {
    // The clip information knows two shapes: 16:9 for pictures that show wider than 3:2.
    static_cast<LMultiplexerTS*>(multiplexer.get())
        ->SetWideScreen(int64_t(width) * aspect.num * 2 >= int64_t(height) * aspect.den * 3);
  } else if (container == kFFmpeg) {
    static_cast<LMultiplexerFFMPEG*>(multiplexer.get())->SetSampleAspect(videoStream, aspect);
  }
  return true;
}

// Channel counts each sound codec can carry: MP3 one or two, AAC 1 to 8 but not 7, LPCM up to 8
// before being mixed to stereo.
bool LMediaFileWriter::HoldsChannels(Container container, int channels) {
  switch (SoundCodecFor(container)) {
    case kMP3: return channels >= 1 && channels <= 2;
    case kAAC: return channels >= 1 && channels <= 8 && channels != 7;
    default: return channels >= 1 && channels <= 8;  // LPCM: mixed to the stereo the stream states
  }
}

// The source is converted to what the codec takes, then the sound stream is declared on the
// multiplexer chosen by SetVideo.
bool LMediaFileWriter::SetSound(const LSoundSource& source, long bitRateKbps) {
  if (!multiplexer || started || soundEncoder) return Fail("the sound is set once, after the video");
  sound = source;
  soundCodec = SoundCodecFor(container);
  if (soundCodec == kLPCM) {
    // What the stream's LPCM descriptor states: 96 kHz, stereo, 24 bits.
    LSPConvertSourceRateChannels(96000, 2, sound);
    soundEncoder = std::make_unique<LSoundEncoderPCM>(96000, 2, true);
    // LPCM's bit rate is fixed by its format: 96000 × 2 × 24 / 1000 = 4608 kbps.
    soundRate = 96000, soundChannels = 2, soundBitRate = 96000 * 2 * 24 / 1000;
  } else if (soundCodec == kMP3) {
    if (sound->channels > 2) return Fail("MP3 holds one or two channels; the sound has " + std::to_string(sound->channels));
    bool failed = true;
    auto made = std::make_unique<LSoundEncoderMP3>(sound->sampleRate, sound->channels, int(bitRateKbps),
                                                   LMp3EncodeSettings::AtBitRate(int(bitRateKbps)), failed);
    if (failed) return Fail("MP3: " + made->Problem());
    mp3 = made.get();
    soundRate = made->OutputSampleRate(), soundChannels = sound->channels, soundBitRate = made->BitRateKbps();
    soundEncoder = std::move(made);
  } else {
    // AAC has a fixed set of rates: other sound is converted to the nearest.
    if (LSoundEncoderQuickTimeAAC::SamplingFrequencyIndex(sound->sampleRate) < 0)
      LSPConvertRate(LSoundEncoderQuickTimeAAC::NearestSamplingFrequency(sound->sampleRate)).OpenSource(sound);
    soundChannels = sound->channels;
    // With no rate asked for, AAC gets 64 kbps per channel: 128 for stereo.
    soundBitRate = bitRateKbps > 0 ? int(bitRateKbps) : 64 * soundChannels;
    auto made = std::make_unique<LSoundEncoderAAC>(sound->sampleRate, soundChannels, soundBitRate, true);
    if (made->InitFailed()) return Fail("AAC takes 1 to 6 or 8 channels; the sound has " + std::to_string(soundChannels));
    aac = made.get();
    soundRate = sound->sampleRate;
    soundEncoder = std::move(made);
  }
  // Conversions above may only mark the source as failing, so this is checked after them.
  if (sound->error) return Fail("the sound cannot be converted for this container");
  soundBlock.resize(size_t(kSoundBlockFrames) * sound->channels);

  if (container == kBDAV) {
    soundStream = LMultiplexerTS::kStreamSound;
  } else if (container == kAVI) {
    std::vector<uint8_t> fields;
    // In AVI the sound stream is declared as MPEG layer 3 with the rate, channels and bit rate
    // just chosen.
    WAVEFORMATEX wave = LMPEGLayer3Format(soundRate, soundChannels, soundBitRate, fields);
    soundStream = static_cast<LMultiplexerAVI*>(multiplexer.get())->AddSoundStream(wave, fields.data(), fields.size());
  } else {
    auto* ffmpeg = static_cast<LMultiplexerFFMPEG*>(multiplexer.get());
    soundStream = ffmpeg->AddSoundStream(kCodecAAC, soundRate, soundChannels, soundBitRate);
    if (soundStream >= 0 && !ffmpeg->SetExtraData(soundStream, aac->GetExtraData(), size_t(aac->GetExtraDataSize())))
      soundStream = -1;
  }
  if (soundStream < 0) return Fail(multiplexer->ErrorText().empty() ? "the sound stream cannot be declared" : multiplexer->ErrorText());
  return true;
}

// Sound already encoded elsewhere is passed through packet by packet; no encoder or source is
// involved, and BDAV is refused since its LPCM is always made here.
bool LMediaFileWriter::SetCarriedSound(int sampleRate, int channels, int bitRateKbps, const std::vector<uint8_t>& configuration) {
  if (!multiplexer || started || soundEncoder || soundCarried) return Fail("the sound is set once, after the video");
  soundCodec = SoundCodecFor(container);
  if (soundCodec == kLPCM) return Fail("a BDAV stream's sound is converted to LPCM, not carried");
  if (sampleRate < 1 || channels < 1 || !HoldsChannels(container, channels)) return Fail("the sound's format cannot be carried");
  soundRate = sampleRate, soundChannels = uint8_t(channels), soundBitRate = bitRateKbps;
  if (container == kAVI) {
    std::vector<uint8_t> fields;
    WAVEFORMATEX wave = LMPEGLayer3Format(soundRate, soundChannels, soundBitRate, fields);
    // Frames of a carried stream may differ in size (free or variable rate, padding): one frame
    // per chunk instead of blocks of the constant rate's size.
    LByteWriter(fields.data() + 6, 2).PutLE16(0);
    soundStream = static_cast<LMultiplexerAVI*>(multiplexer.get())->AddSoundStream(wave, fields.data(), fields.size());
  } else {
    auto* ffmpeg = static_cast<LMultiplexerFFMPEG*>(multiplexer.get());
    soundStream = ffmpeg->AddSoundStream(kCodecAAC, soundRate, soundChannels, soundBitRate);
    // An empty configuration leaves the stream without extra data rather than failing.
    if (soundStream >= 0 && !configuration.empty() && !ffmpeg->SetExtraData(soundStream, configuration.data(), configuration.size()))
      soundStream = -1;
  }
  if (soundStream < 0) return Fail(multiplexer->ErrorText().empty() ? "the sound stream cannot be declared" : multiplexer->ErrorText());
  soundCarried = true;
  return true;
}

// Each carried packet is a key frame with equal presentation and decoding times; carriedSeconds
// keeps the furthest end: pts 1024, duration 1024 at 1/48000 ends at about 0.043 s.
bool LMediaFileWriter::WriteSoundPacket(const uint8_t* data, size_t size, int64_t pts, int64_t duration, LRational base) {
  if (!started || finished || !soundCarried) return Fail("not writing carried sound");
  LMediaPacket packet;
  if (size == 0 || size > size_t(INT32_MAX) || !packet.data.SetArraySizeLarge(size)) return Fail("a sound packet too large to hold");
  std::memcpy(packet.data.array, data, size);
  packet.size = int32_t(size);
  packet.pts = packet.dts = pts;
  packet.timeBase = base;
  packet.flags = LMediaPacket::kFlagKeyFrame;
  if (!multiplexer->TakePacket(std::move(packet), soundStream)) return FailWriting();
  soundBytes += size;
  carriedSeconds = std::max(carriedSeconds, double(pts + duration) * base.num / base.den);
  return true;
}

// Call after every stream is declared: Init writes the container's start from them.
bool LMediaFileWriter::Start() {
  if (!multiplexer) return Fail("no video");
  if (auto* ts = dynamic_cast<LMultiplexerTS*>(multiplexer.get())) {
    // Announced, so that the schedule interleaves them by their times from the first packet on.
    ts->ExpectStream(LMultiplexerTS::kStreamVideo);
    if (soundEncoder) ts->ExpectStream(LMultiplexerTS::kStreamSound);
  }
  if (!multiplexer->Init()) return Fail(multiplexer->ErrorText());
  started = true;
  return true;
}

// Pictures at a constant rate in decoding order: picture n gets n × frameTicks for both times.
bool LMediaFileWriter::WriteVideo(const std::vector<uint8_t>& unit, bool keyFrame) {
  return WriteVideo(unit, keyFrame, pictures * frameTicks, pictures * frameTicks);
}

bool LMediaFileWriter::WriteVideo(const std::vector<uint8_t>& unit, bool keyFrame, int64_t pts, int64_t dts) {
  if (!started || finished) return Fail("not writing");
  // Decoding times must rise strictly and no picture may be shown before it is decoded; both are
  // checked before the packet is copied.
  if (pictures > 0 && dts <= lastDecodeTime) return Fail("a picture whose decoding time is not after the one before");
  if (pts < dts) return Fail("a picture shown before it is decoded");
  LMediaPacket packet;
  if (unit.size() > size_t(INT32_MAX) || !packet.data.SetArraySizeLarge(unit.size()))
    return Fail("a picture too large to hold");
  if (!unit.empty()) std::memcpy(packet.data.array, unit.data(), unit.size());
  packet.size = int32_t(unit.size());
  // A BDAV stream needs each picture to begin with an access unit delimiter, which can make the
  // packet larger.
  if (container == kBDAV && !LEnsureAccessUnitDelimiter(packet)) return Fail("a picture too large to hold");
  packet.pts = pts;
  packet.dts = dts;
  packet.timeBase = timeBase;
  packet.flags = keyFrame ? LMediaPacket::kFlagKeyFrame : 0;
  const uint64_t bytes = uint64_t(packet.size);
  if (!multiplexer->TakePacket(std::move(packet), videoStream)) return FailWriting();
  ++pictures;
  lastDecodeTime = dts;
  // Pictures with reordering come in decoding order, so the end is the furthest presentation time
  // plus one frame, not the last one's.
  endTime = std::max(endTime, pts + frameTicks);
  videoBytes += bytes;
  // The sound is fed up to the end of the pictures written so far, so neither stream runs ahead of
  // the other.
  return !soundEncoder || FeedSound(endTime);
}

// Hands over every packet the encoder has finished, which may be none after a block it is still
// filling.
bool LMediaFileWriter::WriteSoundPackets() {
  LMediaPacket packet;
  while (soundEncoder->GetNextPacket(packet)) {
    // AAC's packet of priming lies before the start: MP4 and MOV say so in an edit list.
    if (aac) packet.pts -= LSoundEncoderQuickTimeAAC::kPrimingFrames;
    soundBytes += uint64_t(packet.size);
    if (!multiplexer->WritePacket(packet, soundStream)) return FailWriting();
  }
  return true;
}

// Reads the source up to `end`, rounded down to whole sound frames, in blocks of at most
// kSoundBlockFrames: an end of 3 at 1/25 and 48000 Hz is 5760 frames, read as 4096 then 1664.
bool LMediaFileWriter::FeedSound(int64_t end) {
  // The source's frames up to the end of the last picture; past its end the source reads silence.
  int64_t target = LRescaleRational(end, timeBase, LRational{1, sound->sampleRate}, kLRoundDown);
  while (soundFramesRead < target) {
    int count = int(std::min<int64_t>(kSoundBlockFrames, target - soundFramesRead));
    sound->Read(soundBlock.data(), count);
    if (!soundEncoder->Encode(soundBlock.data(), count)) return Fail("the sound encoder refused a block");
    soundFramesRead += count;
    if (!WriteSoundPackets()) return false;
  }
  return true;
}

// Flushes the sound, gives up on any earlier error, ends the multiplexer, then renames the
// outputs; a second call only says whether no error was met.
bool LMediaFileWriter::Finish() {
  if (finished) return errorText.empty();
  if (!started) {
    Abandon();
    return Fail("nothing was written");
  }
  // The encoder's last packets are only written when nothing has failed before.
  if (soundEncoder && errorText.empty() && !(soundEncoder->Flush() && WriteSoundPackets()))
    Fail("the sound could not be ended");
  if (!errorText.empty()) {
    Abandon();
    return false;
  }
  finished = true;
  if (!multiplexer->Finish()) {
    FailWriting();
    // Once the multiplexer has failed to finish, its temporary outputs are dropped rather than
    // committed.
    file.reset();  // the temporary files go
    clipFile.reset();
    return false;
  }
  // Without a temporary file the stream was written in place, which only BDAV allows, so a clip
  // file is there; with both, they are committed together.
  bool committed = !file            ? clipFile->Commit()
                   : clipFile ? LCommitTogether({file.get(), clipFile.get()})
                              : file->Commit();
  if (!committed) return Fail("cannot rename the file to " + path + ": " + std::strerror(errno));
  return true;
}

// The output's system error, when it has one, says more than the multiplexer's text, so it comes
// first.
bool LMediaFileWriter::FailWriting() {
  if (output && output->HasError()) return Fail(path + ": " + std::strerror(output->Error()));
  return Fail(multiplexer->ErrorText());
}

std::vector<std::string> LMediaFileWriter::Warnings() const {
  return multiplexer ? multiplexer->Warnings() : std::vector<std::string>();
}

void LMediaFileWriter::Abandon() {
  finished = true;
  if (multiplexer) multiplexer->Abandon();
  file.reset();
  clipFile.reset();
}

// One line per stream: the video's length comes from the end of its last picture; carried sound
// counts no frames; encoded sound counts the source frames read, silence past the source's end
// included.
std::vector<LMediaFileWriter::StreamReport> LMediaFileWriter::Reports() const {
  std::vector<StreamReport> reports;
  double seconds = double(endTime) * timeBase.num / timeBase.den;
  reports.push_back({"video h264", pictures, seconds, videoBytes});
  if (soundCarried) reports.push_back({soundCodec == kMP3 ? "sound mp3" : "sound aac", 0, carriedSeconds, soundBytes});
  if (soundEncoder) {
    const char* codec = soundCodec == kLPCM ? "sound lpcm" : soundCodec == kMP3 ? "sound mp3" : "sound aac";
    reports.push_back({codec, soundFramesRead, double(soundFramesRead) / sound->sampleRate, soundBytes});
  }
  return reports;
}
