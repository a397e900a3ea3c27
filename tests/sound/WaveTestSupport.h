#pragma once
// WAVE test helpers: whole decodes through our reader and through sox, and hand-made files.

#include <string>
#include <utility>
#include <vector>

#include "foundation/LByteWriter.h"
#include "sound/LWaveFile.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

// Every sample of a source from its position to its end.
inline std::vector<int32_t> ReadToEnd(LSoundSource& source) {
  int64_t frames = source->GetEndSample() - source->GetPositionSample();
  std::vector<int32_t> out(size_t(std::max<int64_t>(frames, 0)) * source->channels);
  for (size_t done = 0; done < out.size();) {
    int piece = int(std::min<size_t>(4000, (out.size() - done) / source->channels));
    source->Read(out.data() + done, piece);
    done += size_t(piece) * source->channels;
  }
  return out;
}

// sox's decode as 16-bit values times 16, the internal scale of 16-bit samples.
inline std::vector<int32_t> SoxDecode(const std::string& path, const std::string& rawPath) {
  RunCommand("sox -V1 '" + path + "' -t raw -e signed -b 16 -L '" + rawPath + "'");
  std::vector<uint8_t> bytes = ReadWholeFile(rawPath);
  std::vector<int32_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8) * 16;
  return values;
}

// A WAVE file from its format chunk's body and data chunk's body; sizes may be given falsely.
struct WaveParts {
  WaveParts(std::vector<uint8_t> format, std::vector<uint8_t> data, std::vector<uint8_t> before = {},
            int64_t recordedFormatSize = -1, int64_t recordedDataSize = -1)
      : format(std::move(format)), data(std::move(data)), before(std::move(before)),
        recordedFormatSize(recordedFormatSize), recordedDataSize(recordedDataSize) {}
  std::vector<uint8_t> format;
  std::vector<uint8_t> data;
  std::vector<uint8_t> before;  // bytes before the RIFF WAVE form
  int64_t recordedFormatSize;   // -1: the real size
  int64_t recordedDataSize;
};

inline std::vector<uint8_t> FormatBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign,
                                       uint16_t bits) {
  std::vector<uint8_t> body;
  LByteWriter out(body);
  out.PutLE16(tag);
  out.PutLE16(channels);
  out.PutLE32(rate);
  out.PutLE32(rate * blockAlign);
  out.PutLE16(blockAlign);
  out.PutLE16(bits);
  return body;
}

inline std::vector<uint8_t> WaveBytes(const WaveParts& parts) {
  std::vector<uint8_t> bytes = parts.before;
  LByteWriter out(bytes);
  out.PutText("RIFF");
  out.PutLE32(uint32_t(4 + 8 + parts.format.size() + parts.format.size() % 2 + 8 + parts.data.size()));
  out.PutText("WAVE");
  out.PutText("fmt ");
  out.PutLE32(uint32_t(parts.recordedFormatSize >= 0 ? parts.recordedFormatSize : int64_t(parts.format.size())));
  out.PutBytes(parts.format.data(), parts.format.size());
  if (parts.format.size() % 2) out.Put8(0xEE);  // the pad byte
  out.PutText("data");
  out.PutLE32(uint32_t(parts.recordedDataSize >= 0 ? parts.recordedDataSize : int64_t(parts.data.size())));
  out.PutBytes(parts.data.data(), parts.data.size());
  return bytes;
}
