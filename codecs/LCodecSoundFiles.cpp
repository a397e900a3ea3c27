/*
 * Registers the GSM and MP3 WAVE codecs and the bare .mp3 file opener with the sound library; the
 * static flag makes every later call return at once.
 */
#include "codecs/LCodecSoundFiles.h"

#include "codecs/LGSMWaveFile.h"
#include "codecs/LMP3SoundSource.h"
#include "sound/LSoundFiles.h"
#include "sound/LWaveFile.h"

void LRegisterCodecSoundFiles() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  LWaveFile::RegisterDecoder(LWaveFile::kTagGSM, LGSMWaveOpenSource);
  LWaveFile::RegisterSink(LWaveFile::kTagGSM, LGSMWaveOpenSink);
  LWaveFile::RegisterDecoder(LWaveFile::kTagMP3, LMP3WaveOpenSource);
  LRegisterSoundFileOpener(".mp3", "MPEG audio layer III", "mp3", LMP3FileOpenSource);
}
