#pragma once
// Sample-rate conversion: a polyphase windowed-sinc filter of 63 taps in 16.16 fixed point (a
// Kaiser window), its table built once per conversion from the two rates. The input is kept in a
// block normalised to 16 bits, one plane per channel; the two half-sums of a window are exact in
// 64 bits, which loud material needs.
//
// Every tap but the two nearest the window's centre (31 and 32) has |x| >= 1 and so a coefficient
// within 16 bits (at most 65536/π); those two are held apart at 32 bits. The 16-bit taps of a row
// are summed with 16-bit multiply-adds into 32-bit sums (SSE2, AVX2 or AVX-512, as LVectorPath.h
// chooses), which are exact whenever the magnitudes of a half-row's 16-bit taps add up to at most
// 65535 (the inputs are within 16 bits): the table checks this once, and a table that fails it is
// converted by the portable loop, which sums in 64 bits. The two centre products are added in 64
// bits.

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
  static constexpr int kRowStride = 64;  // 16-bit taps per stored row: the 63 (centre two zero) and a zero
  // The largest table the exact ratio may take (131,072 phases of 136 bytes, 17 MiB); beyond it
  // the approximate ratio is used (at most 255 phases).
  static constexpr int64_t kMaxPhases = 131072;

  // numTaps is 63 here; any other count is refused (IsValid false), and so are rates outside
  // kLMinSampleRate … kLMaxSampleRate.
  LConvertRateBase(int32_t inRate, int32_t outRate, int numTaps, bool narrow, bool approximate);

  // False when a rate was out of bounds, the cut-off came out at or below zero, or the table
  // could not be allocated.
  bool IsValid() const { return taps != nullptr; }
  // Whether the exact ratio's table has at most kMaxPhases.
  static bool ExactTableFits(int32_t inRate, int32_t outRate);
  // A phase's 64 16-bit taps (32-byte aligned), taps 31 and 32 zero there, and those two taps.
  const int16_t* Row(int64_t phase) const { return taps.get() + size_t(phase) * kRowStride; }
  const int32_t* Centre(int64_t phase) const { return centres.get() + size_t(phase) * 2; }
  int32_t Tap(int64_t phase, int tap) const {
    return tap == 31 || tap == 32 ? Centre(phase)[tap - 31] : Row(phase)[tap];
  }
  // Whether the 32-bit sums of 16-bit multiply-adds are exact for every row (see above).
  bool VectorSumsExact() const { return vectorSumsExact; }

  // Four consecutive outputs from a phase, worked out once so that a loop computing four at a
  // time looks them up instead of stepping phase by phase.
  struct Group {
    int32_t centreTaps[8];  // their taps 31 and 32, output by output (one vector load)
    uint32_t row[4];        // offsets of their rows in the table, in taps (phase × kRowStride)
    uint32_t frame[4];      // their windows' first frames after the first output's
    uint32_t nextPhase;     // the phase of the output after them
    uint32_t advance;       // frames from the first output's window to that output's
  };
  static constexpr int32_t kMaxGroupPhases = 16384;  // at most 1.1 MiB of groups
  // The group of each phase, or null when the table has more than kMaxGroupPhases.
  const Group* Groups() const { return groups.empty() ? nullptr : groups.data(); }

  // Sixteen consecutive outputs from a phase with their taps laid out across the lanes of 512-bit
  // vectors, for the AVX-512 loop: lane j of vector k holds output j's taps 2k and 2k + 1 (taps
  // 31 and 32 zero, as in the rows), so that one multiply-add per vector serves all sixteen.
  struct alignas(64) WideGroup {
    int16_t taps[32][32];
    int32_t centre31[16];  // the outputs' taps 31 and 32
    int32_t centre32[16];
    // Lane j: the window's first frame after the first output's (and that + 1), as 16-bit indices
    // into 32 frames read from where the first output's window starts.
    int16_t window[32];
    uint32_t nextPhase;  // the phase of the output after them
    uint32_t advance;    // frames from the first output's window to that output's
    uint32_t lastFrame;  // the last output's window's first frame after the first output's
  };
  static constexpr int kWideOutputs = 16;
  static constexpr int32_t kMaxWidePhases = 1024;  // at most 2.3 MiB of wide groups
  // The wide group of each phase, or null: they are made where the processor has AVX-512, for
  // tables of at most kMaxWidePhases whose sixteen outputs' windows start within 30 frames.
  const WideGroup* WideGroups() const { return wideGroups.empty() ? nullptr : wideGroups.data(); }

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
  struct FreeDeleter {
    void operator()(void* memory) const;
  };
  std::unique_ptr<int16_t[], FreeDeleter> taps;  // numPhases rows of kRowStride
  std::unique_ptr<int32_t[]> centres;            // numPhases pairs: taps 31 and 32
  std::vector<Group> groups;                      // numPhases, or none
  std::vector<WideGroup> wideGroups;              // numPhases, or none
  bool vectorSumsExact = false;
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
  // The output frames, with the window sums of one of the loops below.
  template <class Window>
  void Produce(int32_t* buffer, int frames);
  void ProducePortable(int32_t* buffer, int frames);
  void ProduceSSE2(int32_t* buffer, int frames);
  void ProduceAVX2(int32_t* buffer, int frames);
  void ProduceAVX512(int32_t* buffer, int frames);
  // Moves the window on, reading and normalising the next part of the source.
  void ReadBuffer();
  // Reads frames of the source, interleaved, into `scratch`; silence where the source has only
  // silence left is not read but counted in `skipped`.
  void ReadSource(int frames);
  int16_t* Plane(int channel) { return block.data() + size_t(channel) * kPlaneFrames; }

  static constexpr int kPlaneFrames = kBlockFrames + kCarried;
  // The AVX-512 loop reads 96 frames from the first of its windows' starts, up to 32 past the
  // last frame its windows use, so the block has that many more after its last plane.
  static constexpr int kOverread = 32;
  static constexpr int kReadFrames = 8192;

  LConvertRateBase filter;
  int64_t pos = 32;       // the block frame where the next output's window starts
  int64_t phaseAcc = 0;   // in 1/numPhases of an input frame
  int64_t filled = 0;     // frames read into the block after its 63 carried ones
  int64_t skipped = 0;    // source frames since the last seek taken as silence without reading
  std::vector<int16_t> block;     // one normalised plane per channel
  std::vector<int32_t> carried;   // the window carried into a refill, interleaved at full scale
  std::vector<int32_t> scratch;   // interleaved source frames of one refill, before normalising
  bool carriedUnscaled = false;   // after a seek the carried frames wait in `carried` as read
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
