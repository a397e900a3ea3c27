/*
 * Builds the MP3 or AAC encoder, opens the output file, then sends each Write's samples through
 * Encode and WritePackets into the gathered buffer, which Put writes out every kWriteBytes. The
 * sink's error starts as kFailed and becomes kNoError only once both the encoder and the file are
 * ready, so Write does nothing on a sink that never opened. Finish comes last: it flushes the
 * encoder, writes the rest, and for MP3 overwrites the tag frame at offset 0.
 */
#include "tools/vhtool/EncodedSoundFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "codecs/LMp3EncodeSettings.h"
#include "mux/LADTS.h"
#include "platform/files/LAtomicFile.h"

LEncodedSoundFile::LEncodedSoundFile(Kind kind, const std::string& path, int32_t sampleRate, uint8_t channels,
                                     int bitRateKbps)
    : LSoundSinkBase(sampleRate, channels), kind(kind) {
  error = kFailed;
  if (kind == kMP3) {
    bool failed = true;
    mp3 = std::make_unique<LSoundEncoderMP3>(sampleRate, channels, bitRateKbps, LMp3EncodeSettings::AtBitRate(bitRateKbps),
                                             failed);
    if (failed) {
      problem = mp3->Problem();
      return;
    }
    encoder = mp3.get();
  } else {
    // With no bit rate, AAC gets 64 kbit/s per channel; stereo therefore gets 128.
    aac = std::make_unique<LSoundEncoderAAC>(sampleRate, channels, bitRateKbps > 0 ? bitRateKbps : 64 * channels, false);
    if (aac->InitFailed()) {
      problem = "AAC cannot be encoded at " + std::to_string(sampleRate) + " Hz with " + std::to_string(channels) +
                " channels (1 to 6 or 8 channels at 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, "
                "12000, 11025, 8000 or 7350 Hz; --rate " +
                std::to_string(LSoundEncoderQuickTimeAAC::NearestSamplingFrequency(sampleRate)) + " converts)";
      return;
    }
    encoder = aac.get();
  }
  // The file is opened, and any existing file truncated, only after the encoder was made, so an
  // unsupported rate or channel count leaves no file behind.
  descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    problem = path + ": cannot be written";
    return;
  }
  error = kNoError;
}

LEncodedSoundFile::~LEncodedSoundFile() {
  if (descriptor >= 0) ::close(descriptor);
}

bool LEncodedSoundFile::Put(const uint8_t* bytes, size_t length) {
  gathered.insert(gathered.end(), bytes, bytes + length);
  // Bytes are written only once the buffer holds kWriteBytes. For example, three puts of 30000
  // bytes write all 90000 bytes on the third put.
  return gathered.size() < kWriteBytes || WriteGathered();
}

bool LEncodedSoundFile::WriteGathered() {
  // The buffer is cleared even when the write fails; callers turn the false result into the sink's
  // error.
  bool written = gathered.empty() || LWriteFully(descriptor, gathered.data(), gathered.size());
  gathered.clear();
  return written;
}

bool LEncodedSoundFile::WritePackets() {
  LMediaPacket packet;
  while (encoder->GetNextPacket(packet)) {
    // The tag frame is written once, the first time the encoder has one, ahead of the packet that
    // comes with it.
    if (mp3 && infoFrameSize == 0 && !mp3->InfoFrame().empty()) {
      // LAME's tag frame comes first; it is written again, finished, at the end.
      infoFrameSize = mp3->InfoFrame().size();
      if (!Put(mp3->InfoFrame().data(), infoFrameSize)) return false;
    }
    if (kind == kAAC) {
      uint8_t header[kADTSHeaderSize];
      // Each AAC packet gets an ADTS header built from the encoder's configuration and that
      // packet's size.
      if (!LWriteADTSHeader(header, aac->GetExtraData(), size_t(packet.size)) || !Put(header, kADTSHeaderSize))
        return false;
    }
    if (!Put(packet.data.array, size_t(packet.size))) return false;
  }
  return true;
}

void LEncodedSoundFile::Write(const int32_t* buffer, int frames) {
  // After any failure, or for an empty buffer, nothing more is encoded.
  if (error || frames < 1) return;
  if (!encoder->Encode(buffer, frames) || !WritePackets()) error = kFailed;
  else framesWritten += frames;
}

bool LEncodedSoundFile::Finish() {
  // Everything gathered reaches the file before the tag frame is written over its start.
  if (!error && !finished && !(encoder->Flush() && WritePackets() && WriteGathered())) error = kFailed;
  // The tag frame is rewritten only if it keeps the size first written, so pwrite at offset 0
  // covers exactly those bytes and none of the first audio frame.
  if (!error && !finished && mp3 && infoFrameSize > 0 && mp3->InfoFrame().size() == infoFrameSize &&
      ::pwrite(descriptor, mp3->InfoFrame().data(), infoFrameSize, 0) != ssize_t(infoFrameSize))
    error = kFailed;
  // finished is set even on failure, so a second Finish does not flush the encoder again.
  finished = true;
  return !error;
}
