#pragma once
// The run-time binding of the GSM 06.10 library (libgsm): the component "gsm610.dylib" (a link to
// the system's libgsm, platform/components) and the five functions the WAVE codec needs. Bound once
// per process; without the library the GSM source and sink report it and make nothing.

#include <gsm/gsm.h>

#include <string>

#include "platform/loader/LDynamicLoader.h"

struct LGSMDLLInterface {
  static constexpr int kFunctionCount = 5;
  static const char* const kFunctionNames[kFunctionCount];

  // The process's binding, made once (installing the component on demand).
  static const LGSMDLLInterface& Get();
  // Binds the library at path.
  explicit LGSMDLLInterface(const std::string& path);
  LGSMDLLInterface() = default;

  bool IsLoaded() const { return gsm_decode != nullptr; }
  // Why the library is not bound ("" when it is).
  const std::string& Problem() const { return problem; }
  // A coder state in the WAVE (WAV49) framing: two frames of 160 samples in 65 bytes; null
  // without the library.
  gsm CreateWav49() const;

  decltype(&::gsm_create) gsm_create = nullptr;
  decltype(&::gsm_destroy) gsm_destroy = nullptr;
  decltype(&::gsm_option) gsm_option = nullptr;
  decltype(&::gsm_encode) gsm_encode = nullptr;
  decltype(&::gsm_decode) gsm_decode = nullptr;

  NSImage libraryImage = nullptr;
  std::string problem;
};
