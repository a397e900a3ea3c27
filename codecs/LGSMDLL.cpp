/*
 * Binds libgsm at run time as one process-wide table of five function pointers. Get asks the
 * components layer for the library's path once, under std::call_once. The constructor loads the
 * image and looks up every name before storing any pointer, so a library that lacks one name
 * leaves all five null, and Problem says which name was missing.
 */
#include "codecs/LGSMDLL.h"

#include <unistd.h>

#include <mutex>

#include "platform/components/LComponents.h"

// The constructor reads found[] in this order: 0 create, 1 destroy, 2 option, 3 encode, 4 decode.
const char* const LGSMDLLInterface::kFunctionNames[kFunctionCount] = {"gsm_create", "gsm_destroy", "gsm_option",
                                                                      "gsm_encode", "gsm_decode"};

LGSMDLLInterface::LGSMDLLInterface(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) {
    problem = path + ": no such file";
    return;
  }
  libraryImage = NSAddImage(path.c_str(), 0);
  if (!libraryImage) {
    problem = path + ": " + NSLoaderError();
    return;
  }
  void* found[kFunctionCount];
  for (int i = 0; i < kFunctionCount; ++i) {
    if (!(found[i] = LLookUpFunction(libraryImage, kFunctionNames[i]))) {
      problem = path + ": not a GSM 06.10 library (" + kFunctionNames[i] + " is missing)";
      return;
    }
  }
  // All or nothing: IsLoaded looks at one entry.
  gsm_create = reinterpret_cast<decltype(gsm_create)>(found[0]);
  gsm_destroy = reinterpret_cast<decltype(gsm_destroy)>(found[1]);
  gsm_option = reinterpret_cast<decltype(gsm_option)>(found[2]);
  gsm_encode = reinterpret_cast<decltype(gsm_encode)>(found[3]);
  gsm_decode = reinterpret_cast<decltype(gsm_decode)>(found[4]);
}

const LGSMDLLInterface& LGSMDLLInterface::Get() {
  static std::once_flag once;
  static LGSMDLLInterface* binding = nullptr;
  std::call_once(once, [] {
    std::string path, problem;
    if (LComponentGetPathDownload("gsm610.dylib", path, problem)) {
      binding = new LGSMDLLInterface(path);  // never destroyed: the functions stay valid
    } else {
      binding = new LGSMDLLInterface();
      binding->problem = "the GSM 06.10 component is not installed: " + problem;
    }
  });
  return *binding;
}

gsm LGSMDLLInterface::CreateWav49() const {
  if (!IsLoaded()) return nullptr;
  gsm state = gsm_create();
  // gsm_option takes the value by address; the option is set only when a state was made.
  int on = 1;
  if (state) gsm_option(state, GSM_OPT_WAV49, &on);
  return state;
}
