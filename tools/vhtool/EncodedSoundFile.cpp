#include "tools/vhtool/EncodedSoundFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "codecs/LMp3EncodeSettings.h"
#include "mux/LADTS.h"
#include "platform/files/LAtomicFile.h"

LEncodedSoundFile::LEncodedSoundFile(Kind kind, const std::string& path, int32_t sampleRate, uint8_t channels,
                                     int bitRateKbps)
    : LSoundSinkBase(sampleRate, channels), kind(kind), bitRate(bitRateKbps) {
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
    if (bitRate <= 0) bitRate = 64 * channels;
    aac = std::make_unique<LSoundEncoderAAC>(sampleRate, channels, bitRate, false);
    if (aac->InitFailed()) {
      problem = "AAC cannot be encoded at " + std::to_string(sampleRate) + " Hz with " + std::to_string(channels) +
                " channels (7,350 to 96,000 Hz; 1 to 6 or 8 channels)";
      return;
    }
    encoder = aac.get();
  }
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

std::string LEncodedSoundFile::Description() const {
  if (mp3)
    return "MP3, " + std::to_string(mp3->OutputSampleRate()) + " Hz, " + std::to_string(mp3->BitRateKbps()) +
           " kbit/s";
  return "AAC (ADTS), " + std::to_string(sampleRate) + " Hz, " + std::to_string(bitRate) + " kbit/s";
}

bool LEncodedSoundFile::WritePackets() {
  LMediaPacket packet;
  while (encoder->GetNextPacket(packet)) {
    if (kind == kAAC) {
      uint8_t header[kADTSHeaderSize];
      if (!LWriteADTSHeader(header, aac->GetExtraData(), size_t(packet.size)) ||
          !LWriteFully(descriptor, header, kADTSHeaderSize))
        return false;
    }
    if (!LWriteFully(descriptor, packet.data.array, size_t(packet.size))) return false;
  }
  return true;
}

void LEncodedSoundFile::Write(const int32_t* buffer, int frames) {
  if (error || frames < 1) return;
  if (!encoder->Encode(buffer, frames) || !WritePackets()) error = kFailed;
  else framesWritten += frames;
}

bool LEncodedSoundFile::Finish() {
  if (!error && !finished && !(encoder->Flush() && WritePackets())) error = kFailed;
  finished = true;
  return !error;
}
