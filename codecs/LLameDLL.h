#pragma once
// The run-time binding of LAME: the library of the component "mp3el.dylib" (a link to the system's
// libmp3lame) and its 33 functions, and the MP3 encoder object that turns encoder parameters into
// LAME calls. Every parameter method gives LAME's failure value (-1, or false) instead of calling
// LAME without a state; a constant bit rate of 0 or less is refused.

#include <lame/lame.h>

#include <string>

#include "platform/loader/LDynamicLoader.h"

struct LLameDLLInterface {
  static constexpr int kFunctionCount = 33;
  static const char* const kFunctionNames[kFunctionCount];

  // Loads the library image; true when it was found.
  bool LoadLibrary(const char* path);
  // Looks the functions up in order; false at the first missing one (those before it stay filled).
  bool LoadFunctions();

  decltype(&::lame_init) lame_init = nullptr;
  decltype(&::lame_close) lame_close = nullptr;
  decltype(&::lame_set_num_channels) lame_set_num_channels = nullptr;
  decltype(&::lame_get_num_channels) lame_get_num_channels = nullptr;
  decltype(&::lame_set_mode) lame_set_mode = nullptr;
  decltype(&::lame_get_mode) lame_get_mode = nullptr;
  decltype(&::lame_set_force_ms) lame_set_force_ms = nullptr;
  decltype(&::lame_get_force_ms) lame_get_force_ms = nullptr;
  decltype(&::lame_set_error_protection) lame_set_error_protection = nullptr;
  decltype(&::lame_get_error_protection) lame_get_error_protection = nullptr;
  decltype(&::lame_set_compression_ratio) lame_set_compression_ratio = nullptr;
  decltype(&::lame_get_compression_ratio) lame_get_compression_ratio = nullptr;
  decltype(&::lame_set_brate) lame_set_brate = nullptr;
  decltype(&::lame_get_brate) lame_get_brate = nullptr;
  decltype(&::lame_set_quality) lame_set_quality = nullptr;
  decltype(&::lame_get_quality) lame_get_quality = nullptr;
  decltype(&::lame_set_VBR) lame_set_VBR = nullptr;
  decltype(&::lame_get_VBR) lame_get_VBR = nullptr;
  decltype(&::lame_set_VBR_min_bitrate_kbps) lame_set_VBR_min_bitrate_kbps = nullptr;
  decltype(&::lame_get_VBR_min_bitrate_kbps) lame_get_VBR_min_bitrate_kbps = nullptr;
  decltype(&::lame_set_VBR_max_bitrate_kbps) lame_set_VBR_max_bitrate_kbps = nullptr;
  decltype(&::lame_get_VBR_max_bitrate_kbps) lame_get_VBR_max_bitrate_kbps = nullptr;
  decltype(&::lame_set_VBR_q) lame_set_VBR_q = nullptr;
  decltype(&::lame_get_VBR_q) lame_get_VBR_q = nullptr;
  decltype(&::lame_set_VBR_mean_bitrate_kbps) lame_set_VBR_mean_bitrate_kbps = nullptr;
  decltype(&::lame_get_VBR_mean_bitrate_kbps) lame_get_VBR_mean_bitrate_kbps = nullptr;
  decltype(&::lame_set_in_samplerate) lame_set_in_samplerate = nullptr;
  decltype(&::lame_get_in_samplerate) lame_get_in_samplerate = nullptr;
  decltype(&::lame_set_out_samplerate) lame_set_out_samplerate = nullptr;
  decltype(&::lame_get_out_samplerate) lame_get_out_samplerate = nullptr;
  decltype(&::lame_init_params) lame_init_params = nullptr;
  decltype(&::lame_encode_flush) lame_encode_flush = nullptr;
  decltype(&::lame_encode_buffer_interleaved_ieee_float) lame_encode_buffer_interleaved_ieee_float = nullptr;

  NSImage libraryImage = nullptr;
};

class LLameDLLMP3Encoder {
 public:
  // Loads "mp3el.dylib" from the component folder (installing the component on demand).
  LLameDLLMP3Encoder() : LLameDLLMP3Encoder("") {}
  // Loads the LAME library at path ("": the component's).
  explicit LLameDLLMP3Encoder(const std::string& path);
  // Closes a state that was not closed.
  ~LLameDLLMP3Encoder();
  LLameDLLMP3Encoder(const LLameDLLMP3Encoder&) = delete;
  LLameDLLMP3Encoder& operator=(const LLameDLLMP3Encoder&) = delete;

  bool IsLoaded() const { return isLoaded; }
  // Why the library is not loaded ("" when it is).
  const std::string& Problem() const { return problem; }
  bool Init();
  bool HasState() const { return lameState != nullptr; }

  int Close();
  int SetChannelCount(int count);
  int GetChannelCount();
  int SetChannelMode(int mode);
  int GetChannelMode();
  int SetChannelModeForcedMSStereo(bool forced);
  bool GetChannelModeForcedMSStereo();
  int SetErrorProtection(bool on);
  bool GetErrorProtection();
  int SetCompressionRatio(float ratio);
  float GetCompressionRatio();
  // Compression ratio 1411.2 / b, then bit rate b; -1 for b ≤ 0.
  int SetConstantBitrate(int kbps);
  int GetConstantBitrate();
  int SetConstantBitrateQuality(int quality);
  int GetConstantBitrateQuality();
  int SetUseVariableBitrate(bool on);
  bool GetUseVariableBitrate();
  int SetVariableBitrateMin(int kbps);
  int GetVariableBitrateMin();
  int SetVariableBitrateMax(int kbps);
  int GetVariableBitrateMax();
  int SetAverageBitrateMin(int kbps) { return SetVariableBitrateMin(kbps); }
  int GetAverageBitrateMin() { return GetVariableBitrateMin(); }
  int SetAverageBitrateMax(int kbps) { return SetVariableBitrateMax(kbps); }
  int GetAverageBitrateMax() { return GetVariableBitrateMax(); }
  int SetVariableBitrateQuality(int quality);
  int GetVariableBitrateQuality();
  int SetUseAverageBitrate(bool on);
  bool GetUseAverageBitrate();
  int SetAverageBitrate(int kbps);
  int GetAverageBitrate();
  int SetSampleRateInput(int rate);
  int GetSampleRateInput();
  int SetSampleRateOutput(int rate);
  int GetSampleRateOutput();
  int InitParamsBeforeEncode();
  int Flush(unsigned char* out, int size);
  int EncodeFloatIEEEInterleaved(const float* samples, int frames, unsigned char* out, int size);
  // LAME's tag frame (the "Info"/"Xing" frame with the frame and byte counts, the seek table and
  // the encoder delay and padding) after Flush, looked up at the call: the bytes copied, the size
  // needed when `size` is too small, 0 when LAME writes no tag or the library lacks the function.
  size_t GetLameTagFrame(unsigned char* buffer, size_t size);

 private:
  void Load(const std::string& path);

  bool isLoaded = false;
  LLameDLLInterface lame;
  lame_global_flags* lameState = nullptr;
  std::string problem;
};
