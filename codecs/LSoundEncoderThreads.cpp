/*
 * Adapts the two encoders to the FFmpeg writer. The AAC one encodes on the caller's thread in
 * WriteSound and signals packetsMade. Its own thread then pulls packets and writes them, and it
 * exits after a pass that started with the stream already ended. The MP3 one encodes and drains
 * packets to the writer inside each call, and its thread does nothing.
 */
#include "codecs/LSoundEncoderThreads.h"

#include <cstring>

#include "sound/LSampleFormats.h"

LSoundEncoderThreadFFMPEGAAC::LSoundEncoderThreadFFMPEGAAC(LSoundPacketWriter& writer, int sampleRate,
                                                           uint8_t channels, int bitRateKbps)
    : writer(writer), encoder(kAACLowComplexity, sampleRate, channels, bitRateKbps, 0, -1, true) {}

LSoundEncoderThreadFFMPEGAAC::~LSoundEncoderThreadFFMPEGAAC() { StopThreadAndWait(); }

bool LSoundEncoderThreadFFMPEGAAC::WriteSound(const void* data, unsigned long bytes) {
  bool taken = encoder.EncodeLSF16(data, bytes);
  if (encoder.PacketsWaiting() > 0) packetsMade.Signal();
  return taken;
}

bool LSoundEncoderThreadFFMPEGAAC::EndOfStream() {
  bool flushed = encoder.Flush();
  // ended is set only after Flush returns, so once the thread sees it, every packet already
  // exists; the signal wakes the thread for its last pass.
  ended = true;
  packetsMade.Signal();
  return flushed;
}

void LSoundEncoderThreadFFMPEGAAC::GetExtraInfo(LArray<unsigned char>& out) const {
  out.SetArraySize(size_t(encoder.GetExtraDataSize()));
  if (encoder.GetExtraDataSize() > 0) std::memcpy(out.array, encoder.GetExtraData(), 2);
}

void LSoundEncoderThreadFFMPEGAAC::ThreadFunction() {
  while (!IsToStop()) {
    // Reset before pulling: a packet made after the pull signals again.
    packetsMade.Reset();
    // ended is read before pulling. If it was already set, this pull takes every remaining packet
    // and the thread may stop. If it is set during the pull, the loop waits and runs once more.
    bool endedBefore = ended.load();
    LMediaPacket packet;
    while (encoder.GetNextPacket(packet)) writer.WriteSoundPacket(packet);
    if (endedBefore) {
      finished = true;
      return;
    }
    ProcessWaitSignal(packetsMade, kLWaitForever);
  }
}

LSoundEncoderThreadFFMPEGMP3::LSoundEncoderThreadFFMPEGMP3(LSoundPacketWriter& writer, int sampleRate,
                                                           uint8_t channels, int bitRateKbps,
                                                           const LMp3EncodeSettings& settings)
    : writer(writer), channels(channels), encoder(sampleRate, channels, bitRateKbps, settings, failed) {}

bool LSoundEncoderThreadFFMPEGMP3::Drain() {
  LMediaPacket packet;
  bool written = true;
  while (encoder.GetNextPacket(packet)) written = writer.WriteSoundPacket(packet) && written;
  return written;
}

bool LSoundEncoderThreadFFMPEGMP3::WriteSound(const void* data, unsigned long bytes) {
  if (failed || channels == 0) return false;
  // Each 16-bit value takes 2 bytes, so 4096 stereo bytes are 2048 values, or 1024 frames.
  size_t values = bytes / 2;
  scratch.SetArraySize(values);
  ConvertSamplesIn<LSF16>(scratch.array, static_cast<const int16_t*>(data), values);
  return encoder.Encode(scratch.array, int(values / channels)) && Drain();
}

bool LSoundEncoderThreadFFMPEGMP3::EndOfStream() {
  // finished is set even when flushing or writing fails.
  bool flushed = !failed && encoder.Flush() && Drain();
  finished = true;
  return flushed;
}
