/*
 * Loads LAME at run time and wraps one encoder state behind setters and getters that return ints.
 * LoadFunctions fills the 33 pointers by walking them as one array in the order of kFunctionNames,
 * and the static_assert guards that layout. The encoder constructor loads either the given path or
 * the component's, and only a full set of functions marks it loaded. Init makes the state, and
 * Close or the destructor releases it. Each setter and getter called without a state gives -1
 * (false for the boolean getters) without calling LAME.
 */
#include "codecs/LLameDLL.h"

#include <cstddef>

#include "platform/components/LComponents.h"

// This order must match the order of the pointer fields in LLameDLLInterface, since LoadFunctions
// stores the n-th name's address in the n-th field.
const char* const LLameDLLInterface::kFunctionNames[kFunctionCount] = {
    "lame_init", "lame_close", "lame_set_num_channels", "lame_get_num_channels", "lame_set_mode", "lame_get_mode",
    "lame_set_force_ms", "lame_get_force_ms", "lame_set_error_protection", "lame_get_error_protection",
    "lame_set_compression_ratio", "lame_get_compression_ratio", "lame_set_brate", "lame_get_brate",
    "lame_set_quality", "lame_get_quality", "lame_set_VBR", "lame_get_VBR", "lame_set_VBR_min_bitrate_kbps",
    "lame_get_VBR_min_bitrate_kbps", "lame_set_VBR_max_bitrate_kbps", "lame_get_VBR_max_bitrate_kbps",
    "lame_set_VBR_q", "lame_get_VBR_q", "lame_set_VBR_mean_bitrate_kbps", "lame_get_VBR_mean_bitrate_kbps",
    "lame_set_in_samplerate", "lame_get_in_samplerate", "lame_set_out_samplerate", "lame_get_out_samplerate",
    "lame_init_params", "lame_encode_flush", "lame_encode_buffer_interleaved_ieee_float"};

bool LLameDLLInterface::LoadLibrary(const char* path) {
  libraryImage = NSAddImage(path, 0);
  return libraryImage != nullptr;
}

// LoadFunctions writes through consecutive void* slots starting at lame_init. This check fails the
// build unless the last entry sits exactly 32 pointers after the first, which an added, removed or
// padded field would break.
static_assert(offsetof(LLameDLLInterface, lame_encode_buffer_interleaved_ieee_float) ==
                  offsetof(LLameDLLInterface, lame_init) + (LLameDLLInterface::kFunctionCount - 1) * sizeof(void*),
              "the function entries follow one another without gaps");

bool LLameDLLInterface::LoadFunctions() {
  if (!libraryImage) return false;
  // The entries follow one another in the order of the names.
  void** slot = reinterpret_cast<void**>(&lame_init);
  for (const char* name : kFunctionNames)
    if (!(*slot++ = LLookUpFunction(libraryImage, name))) return false;
  return true;
}

LLameDLLMP3Encoder::LLameDLLMP3Encoder(const std::string& path) {
  std::string component;
  if (!path.empty()) {
    Load(path);
  } else if (LComponentGetPathDownload("mp3el.dylib", component, problem)) {
    Load(component);
  }
}

void LLameDLLMP3Encoder::Load(const std::string& path) {
  if (!lame.LoadLibrary(path.c_str())) {
    problem = NSLoaderError();
    return;
  }
  isLoaded = lame.LoadFunctions();
  // A library whose image loads but lacks any of the 33 names is not used, though the pointers
  // found before the missing one stay set.
  if (!isLoaded) problem = path + ": not a LAME library (a function is missing)";
}

LLameDLLMP3Encoder::~LLameDLLMP3Encoder() { Close(); }

bool LLameDLLMP3Encoder::Init() {
  // Each call makes a fresh state; without the library the state is null and the call returns
  // false.
  lameState = isLoaded ? lame.lame_init() : nullptr;
  return lameState != nullptr;
}

int LLameDLLMP3Encoder::Close() {
  if (!lameState) return -1;
  int result = lame.lame_close(lameState);
  // Nulling the state makes a second Close, or the destructor after Close, return -1 without
  // calling lame_close again.
  lameState = nullptr;
  return result;
}

// Each method calls LAME with the state, or gives the failure value without one.
#define VH_LAME_CALL(call) (lameState ? (call) : -1)

int LLameDLLMP3Encoder::SetChannelCount(int count) { return VH_LAME_CALL(lame.lame_set_num_channels(lameState, count)); }
int LLameDLLMP3Encoder::GetChannelCount() { return VH_LAME_CALL(lame.lame_get_num_channels(lameState)); }
int LLameDLLMP3Encoder::SetChannelMode(int mode) { return VH_LAME_CALL(lame.lame_set_mode(lameState, MPEG_mode(mode))); }
int LLameDLLMP3Encoder::GetChannelMode() { return VH_LAME_CALL(int(lame.lame_get_mode(lameState))); }
int LLameDLLMP3Encoder::SetChannelModeForcedMSStereo(bool forced) {
  return VH_LAME_CALL(lame.lame_set_force_ms(lameState, forced ? 1 : 0));
}
// Only LAME's 1 counts as on; the -1 given without a state reads as false.
bool LLameDLLMP3Encoder::GetChannelModeForcedMSStereo() { return VH_LAME_CALL(lame.lame_get_force_ms(lameState)) == 1; }
int LLameDLLMP3Encoder::SetErrorProtection(bool on) {
  return VH_LAME_CALL(lame.lame_set_error_protection(lameState, on ? 1 : 0));
}
bool LLameDLLMP3Encoder::GetErrorProtection() { return VH_LAME_CALL(lame.lame_get_error_protection(lameState)) == 1; }
int LLameDLLMP3Encoder::SetCompressionRatio(float ratio) {
  return VH_LAME_CALL(lame.lame_set_compression_ratio(lameState, ratio));
}
float LLameDLLMP3Encoder::GetCompressionRatio() { return lameState ? lame.lame_get_compression_ratio(lameState) : -1; }
int LLameDLLMP3Encoder::SetConstantBitrate(int kbps) {
  if (!lameState || kbps <= 0) return -1;
  // The ratio is set alongside the bit rate: 128 kbps gives 1411.2 / 128 = 11.025.
  lame.lame_set_compression_ratio(lameState, float(1411.2 / kbps));
  return lame.lame_set_brate(lameState, kbps);
}
int LLameDLLMP3Encoder::GetConstantBitrate() { return VH_LAME_CALL(lame.lame_get_brate(lameState)); }
int LLameDLLMP3Encoder::SetConstantBitrateQuality(int quality) {
  return VH_LAME_CALL(lame.lame_set_quality(lameState, quality));
}
int LLameDLLMP3Encoder::GetConstantBitrateQuality() { return VH_LAME_CALL(lame.lame_get_quality(lameState)); }
int LLameDLLMP3Encoder::SetUseVariableBitrate(bool on) {
  if (!lameState) return -1;
  // Turning VBR off restores the constant-rate ratio from the bit rate LAME holds. A rate of 0 or
  // less leaves the ratio as it was, but that rate is still passed to lame_set_brate.
  if (!on) {
    int kbps = lame.lame_get_brate(lameState);
    if (kbps > 0) lame.lame_set_compression_ratio(lameState, float(1411.2 / kbps));
    lame.lame_set_brate(lameState, kbps);
  }
  return lame.lame_set_VBR(lameState, on ? vbr_mtrh : vbr_off);
}
// True only for vbr_mtrh; average bit rate (vbr_abr) or any other mode reads as false.
bool LLameDLLMP3Encoder::GetUseVariableBitrate() { return VH_LAME_CALL(int(lame.lame_get_VBR(lameState))) == vbr_mtrh; }
int LLameDLLMP3Encoder::SetVariableBitrateMin(int kbps) {
  return VH_LAME_CALL(lame.lame_set_VBR_min_bitrate_kbps(lameState, kbps));
}
int LLameDLLMP3Encoder::GetVariableBitrateMin() { return VH_LAME_CALL(lame.lame_get_VBR_min_bitrate_kbps(lameState)); }
int LLameDLLMP3Encoder::SetVariableBitrateMax(int kbps) {
  return VH_LAME_CALL(lame.lame_set_VBR_max_bitrate_kbps(lameState, kbps));
}
int LLameDLLMP3Encoder::GetVariableBitrateMax() { return VH_LAME_CALL(lame.lame_get_VBR_max_bitrate_kbps(lameState)); }
int LLameDLLMP3Encoder::SetVariableBitrateQuality(int quality) {
  return VH_LAME_CALL(lame.lame_set_VBR_q(lameState, quality));
}
int LLameDLLMP3Encoder::GetVariableBitrateQuality() { return VH_LAME_CALL(lame.lame_get_VBR_q(lameState)); }
int LLameDLLMP3Encoder::SetUseAverageBitrate(bool on) {
  // Shares LAME's single VBR mode with SetUseVariableBitrate: whichever of the two turns off sets
  // vbr_off, whatever mode was on.
  return VH_LAME_CALL(lame.lame_set_VBR(lameState, on ? vbr_abr : vbr_off));
}
bool LLameDLLMP3Encoder::GetUseAverageBitrate() { return VH_LAME_CALL(int(lame.lame_get_VBR(lameState))) == vbr_abr; }
int LLameDLLMP3Encoder::SetAverageBitrate(int kbps) {
  if (!lameState || kbps <= 0) return -1;
  // As with the constant rate, the ratio follows the mean: 192 kbps gives 1411.2 / 192 = 7.35.
  lame.lame_set_compression_ratio(lameState, float(1411.2 / kbps));
  return lame.lame_set_VBR_mean_bitrate_kbps(lameState, kbps);
}
int LLameDLLMP3Encoder::GetAverageBitrate() { return VH_LAME_CALL(lame.lame_get_VBR_mean_bitrate_kbps(lameState)); }
int LLameDLLMP3Encoder::SetSampleRateInput(int rate) { return VH_LAME_CALL(lame.lame_set_in_samplerate(lameState, rate)); }
int LLameDLLMP3Encoder::GetSampleRateInput() { return VH_LAME_CALL(lame.lame_get_in_samplerate(lameState)); }
int LLameDLLMP3Encoder::SetSampleRateOutput(int rate) {
  return VH_LAME_CALL(lame.lame_set_out_samplerate(lameState, rate));
}
int LLameDLLMP3Encoder::GetSampleRateOutput() { return VH_LAME_CALL(lame.lame_get_out_samplerate(lameState)); }
int LLameDLLMP3Encoder::InitParamsBeforeEncode() { return VH_LAME_CALL(lame.lame_init_params(lameState)); }
int LLameDLLMP3Encoder::Flush(unsigned char* out, int size) {
  return VH_LAME_CALL(lame.lame_encode_flush(lameState, out, size));
}
size_t LLameDLLMP3Encoder::GetLameTagFrame(unsigned char* buffer, size_t size) {
  // Looked up on each call rather than bound with the other 33, so a library without this function
  // still loads and the method just returns 0.
  auto tag = reinterpret_cast<decltype(&::lame_get_lametag_frame)>(LLookUpFunction(lame.libraryImage, "lame_get_lametag_frame"));
  return lameState && tag ? tag(lameState, buffer, size) : 0;
}
int LLameDLLMP3Encoder::EncodeFloatIEEEInterleaved(const float* samples, int frames, unsigned char* out, int size) {
  return VH_LAME_CALL(lame.lame_encode_buffer_interleaved_ieee_float(lameState, samples, frames, out, size));
}

#undef VH_LAME_CALL
