#pragma once
// Sample-rate conversion: a polyphase windowed-sinc filter of 63 taps in 16.16 fixed point (a
// Kaiser window), its table built once per conversion from the two rates. The input is kept in a
// block normalised to 16 bits; the two half-sums of a window are exact in 64 bits, which loud
// material needs. Each coefficient is stored as a high and a low byte part so that the products
// are formed with 16-bit multiply-adds: Σ v·c = 256·Σ v·high + Σ v·low, both sums exact in 32 bits.

#include <cstdint>
#include <memory>
#include <vector>

#include "sound/LSoundProcess.h"
#include "sound/LSoundSource.h"

// The rates converted from and to: 1 Hz to 768 kHz.
constexpr int32_t kLMinSampleRate = 1;
constexpr int32_t kLMaxSampleRate = 768000;

class LConvertRateBase {
 public:
  static constexpr int kTaps = 63;
  static constexpr int kRowStride = 64;  // taps per stored row: the 63 and a zero
  // The largest table the exact ratio may take (131,072 phases of 256 bytes); beyond it the
  // approximate ratio is used (at most 255 phases).
  static constexpr int64_t kMaxTableBytes = 32 << 20;

  // numTaps is 63 here; any other count is refused (IsValid false), and so are rates outside
  // kLMinSampleRate … kLMaxSampleRate.
  LConvertRateBase(int32_t inRate, int32_t outRate, int numTaps, bool narrow, bool approximate);

  // False when a rate was out of bounds, the cut-off came out at or below zero, or the table
  // could not be allocated.
  bool IsValid() const { return taps != nullptr; }
  // Whether the exact ratio's table fits within kMaxTableBytes.
  static bool ExactTableFits(int32_t inRate, int32_t outRate);
  // A phase's 64 high parts (coefficient >> 8) followed by its 64 low parts (coefficient & 255).
  const int16_t* Row(int64_t phase) const { return taps.get() + size_t(phase) * 2 * kRowStride; }
  int32_t Tap(int64_t phase, int tap) const { return Row(phase)[tap] * 256 + Row(phase)[kRowStride + tap]; }

  // Phases and step for the two rates, without building a table.
  static void FindPhases(int32_t inRate, int32_t outRate, bool approximate, int32_t& numPhases, int32_t& step);
  // The filter's cut-off (relative to the input's Nyquist frequency) and Kaiser β.
  static void FilterShape(int32_t inRate, int32_t outRate, bool narrow, long double& cutOff, long double& beta);
  // The coefficient of one tap of one phase, as stored.
  static int32_t Coefficient(long double cutOff, long double beta, int32_t numPhases, int32_t phase, int tap);
  // The same with the gain (cut-off × 65536 / I0(β)) computed once by the caller.
  static int32_t CoefficientWithGain(long double cutOff, long double beta, long double gain, int32_t numPhases,
                                     int32_t phase, int tap);

  int32_t numPhases = 1;
  int32_t step = 1;  // input advance per output, in 1/numPhases of an input frame
  bool approximate = false;  // asked for, or taken because the exact table would not fit

 private:
  std::unique_ptr<int16_t[]> taps;  // numPhases rows of 2 × kRowStride
};

class LSRCConvertRate : public LSoundProcessBase {
 public:
  static constexpr int kBlockFrames = 32768;
  static constexpr int kCarried = 63;  // frames kept from one block to the next: one window

  LSRCConvertRate(const LSoundSource& source, int32_t targetRate, bool narrow, bool approximate);

  void Read(int32_t* buffer, int frames) override;
  // Output frames; the source is positioned so that the next Read gives what a straight read
  // gives at that frame.
  void Seek(int64_t frame) override;
  int64_t GetPositionSample() const override;
  int64_t GetEndSample() const override;
  // Past the source's silence, once the filter has rung out.
  int64_t GetSilentFrom() const override;
  // 3: seek the source to *value; 2: *value = the source's position; others go to the source.
  bool ControlMessage(int message, long* value) override;

  const LConvertRateBase& Filter() const { return filter; }

 private:
  // The output frames, with the window sums of the scalar or the AVX2 form.
  template <class Window>
  void Produce(int32_t* buffer, int frames);
  void ProduceScalar(int32_t* buffer, int frames);
  void ProduceAVX2(int32_t* buffer, int frames);
  // Moves the window on, reading and normalising the next part of the source.
  void ReadBuffer();
  // Reads frames of the source into `unscaled` from frame `at` on, one channel after another;
  // silence where the source has only silence left is not read but counted in `skipped`.
  void ReadSource(int frames, int at);
  int16_t* Plane(int channel) { return block.data() + size_t(channel) * kPlaneFrames; }
  int32_t* Unscaled(int channel) { return unscaled.data() + size_t(channel) * kWorkFrames; }

  static constexpr int kPlaneFrames = kBlockFrames + kCarried;
  static constexpr int kWorkFrames = 8192 + kCarried;

  LConvertRateBase filter;
  int64_t pos = 32;       // the block frame where the next output's window starts
  int64_t phaseAcc = 0;   // in 1/numPhases of an input frame
  int64_t filled = 0;     // frames read into the block after its 63 carried ones
  int64_t skipped = 0;    // source frames since the last seek taken as silence without reading
  std::vector<int16_t> block;     // one normalised plane per channel
  std::vector<int32_t> unscaled;  // the carried and new frames of one refill, before normalising
  std::vector<int32_t> scratch;   // interleaved source frames on their way into `unscaled`
  bool carriedUnscaled = false;   // after a seek the carried frames wait in `unscaled` as read
  uint8_t blockShift = 0;
  int outShift = 15;
  int64_t roundAdd = 1 << 14;
};

// One stage of a conversion: its output rate and whether it uses the approximate ratio.
struct LRateStage {
  int32_t rate;
  bool approximate;
};

class LSPConvertRate : public LSoundProcess {
 public:
  static constexpr int kType = 2;
  explicit LSPConvertRate(int32_t rate, bool approximate = false) : rate(rate), approximate(approximate) {}

  // One stage when the target is at least a quarter of the source's rate, otherwise two (through
  // twice the target); where a stage would need a cut-off at or below zero, stages of at most 4:1.
  // A rise of more than 4 times whose exact table would not fit goes up in steps of about 4 times.
  // A rate outside kLMinSampleRate … kLMaxSampleRate gives an error source.
  void OpenSource(LSoundSource& source) const override;
  // The stages from sourceRate; a stage approximates when asked to or when its exact table would
  // not fit.
  std::vector<LRateStage> Plan(int32_t sourceRate) const;
  // How far the ratio the plan converts with lies from the exact one ((achieved / exact) − 1).
  double RatioError(int32_t sourceRate) const;
  void GetName(char* name) const override;
  int GetSoundProcessType() const override { return kType; }
  LSoundProcess* GetNewCopy() const override { return new LSPConvertRate(rate, approximate); }
  bool IsValid() const override { return rate > 0; }

  int32_t rate;
  bool approximate;
};
