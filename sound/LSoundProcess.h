#pragma once
// Effects that can be configured and applied to a source, and the gain effect.

#include <cstdint>

#include "sound/LSoundSource.h"

struct LSoundProcessParameter {
  const char* name;
  double value;
  double minimum;
  double maximum;
};

class LSoundProcess {
 public:
  virtual ~LSoundProcess() = default;
  // Wraps the source in the effect's source.
  virtual void OpenSource(LSoundSource& source) const = 0;
  // Writes the effect's name (at most 63 characters) into name.
  virtual void GetName(char* name) const;
  virtual int GetSoundProcessType() const = 0;
  virtual LSoundProcess* GetNewCopy() const = 0;
  virtual bool IsValid() const { return true; }
  virtual int GetNumParameters() const { return 0; }
  // value points at a double.
  virtual bool SetParameterByIndex(int /*index*/, const void* /*value*/) { return false; }
  virtual bool GetParameterByIndex(int /*index*/, LSoundProcessParameter* /*parameter*/) const { return false; }
  virtual int GetNumPresets() const { return 0; }
  virtual bool GetPresetsName(int /*index*/, char* /*name*/) const { return false; }
  virtual bool SetPreset(int /*index*/) { return false; }
  // The preset the current settings equal, or -1.
  virtual int GetIndexInPreset() const { return -1; }
};

// The gain source: multiplies by gain / 512 unless it is exactly unity.
class LSRCGain : public LSoundProcessBase {
 public:
  static constexpr int32_t kUnity = 1 << 24;  // the unit of the gains given

  LSRCGain(const LSoundSource& wrapped, int32_t gain);  // gain in units of 1/2^24
  void Read(int32_t* buffer, int frames) override;

 private:
  int32_t storedGain;  // units of 1/512
};

class LSPGain : public LSoundProcess {
 public:
  static constexpr int kType = 1;
  explicit LSPGain(int32_t gain = LSRCGain::kUnity) : gain(gain) {}

  void OpenSource(LSoundSource& source) const override;
  void GetName(char* name) const override;
  int GetSoundProcessType() const override { return kType; }
  LSoundProcess* GetNewCopy() const override { return new LSPGain(gain); }
  bool IsValid() const override { return gain >= 0; }
  int GetNumParameters() const override { return 1; }
  // "Gain Percentage": 100 is unity.
  bool SetParameterByIndex(int index, const void* value) override;
  bool GetParameterByIndex(int index, LSoundProcessParameter* parameter) const override;
  int GetNumPresets() const override;
  bool GetPresetsName(int index, char* name) const override;
  bool SetPreset(int index) override;
  int GetIndexInPreset() const override;

  int32_t gain;  // units of 1/2^24
};
