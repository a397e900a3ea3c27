// Opens arbitrary bytes as a WAVE file and reads it: every value stays within the source's range,
// and a seek then read gives what the straight read gave there (GSM 6.10, whose codec state runs
// on from block to block and is pre-rolled after a seek, only within the range; MP3 only while the
// decoder refused no frame, as a refused frame leaves its state behind). Every kind is
// read, the codec libraries' too (GSM 6.10 and MP3, bound from a component folder of the
// fuzzer's own).

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/LCodecSoundFiles.h"
#include "codecs/LGSMWaveFile.h"
#include "codecs/LMP3SoundSource.h"
#include "sound/LWaveFile.h"

namespace {

constexpr int64_t kMaxFrames = 1 << 16;

int MemoryFile() {
  static int descriptor = memfd_create("wave-fuzz", 0);
  return descriptor;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string data = "/tmp/videohelper-fuzz-" + std::to_string(::getuid());
  ::mkdir(data.c_str(), 0700);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  LRegisterCodecSoundFiles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int file = MemoryFile();
  if (file < 0 || ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != ssize_t(size)) std::abort();
  std::string path = "/proc/self/fd/" + std::to_string(file);
  LSoundSource source = LWaveFile::OpenSource(path.c_str());
  if (source->error) return 0;
  int64_t frames = std::min(source->GetEndSample(), kMaxFrames);
  if (frames <= 0) return 0;
  size_t channels = source->channels;
  std::vector<int32_t> all(size_t(frames) * channels);
  source->Read(all.data(), int(frames));
  for (int32_t value : all)
    if (value > source->range || value < -source->range - 16) std::abort();
  int64_t at = size > 0 ? int64_t(data[size - 1]) * frames / 256 : 0;
  int count = int(std::min<int64_t>(frames - at, 300));
  std::vector<int32_t> again(size_t(count) * channels);
  source->Seek(at);
  source->Read(again.data(), count);
  for (int32_t value : again)
    if (value > source->range || value < -source->range - 16) std::abort();
  auto* mp3 = dynamic_cast<LMP3SoundSource*>(source.Get());
  bool exactSeeks = !dynamic_cast<LGSMSoundSource*>(source.Get()) && !(mp3 && mp3->RefusedFrames() > 0);
  if (exactSeeks && !std::equal(again.begin(), again.end(), all.begin() + at * int64_t(channels))) std::abort();
  return 0;
}
