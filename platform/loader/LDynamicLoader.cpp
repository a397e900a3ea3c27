#include "platform/loader/LDynamicLoader.h"

#include <dlfcn.h>

#include <cstdio>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/components/LComponents.h"
#include "platform/loader/LLibraryTrust.h"

struct LLoadedImage {
  void* handle;
  std::string path;
};

namespace {

thread_local std::string lastError;

// One record per loaded library, kept for the life of the process (as the library is): loading a
// library again gives the same image.
LLoadedImage* Registered(void* handle, const char* path) {
  static std::mutex lock;
  static auto* images = new std::map<void*, std::unique_ptr<LLoadedImage>>;
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<LLoadedImage>& image = (*images)[handle];
  if (!image) image.reset(new LLoadedImage{handle, path});
  return image.get();
}

}  // namespace

NSImage NSAddImage(const char* path, int) {
  lastError.clear();
  if (!path || !*path) {
    lastError = "no library named";
    return nullptr;
  }
  std::string name = path;
  std::string soname = LComponentSonameOf(name.substr(name.rfind('/') + 1));
  if (soname.empty()) {
    lastError = name + " is not a component library this program knows: it is not loaded";
    return nullptr;
  }
  LTrustedLibrary trusted;
  std::string problem;
  if (!LCheckLibraryTrust(name, soname, trusted, problem)) {
    lastError = problem;
    return nullptr;
  }
  // Loaded by the file the checks were made on (the link may go away or change; the library stays).
  void* handle = ::dlopen(trusted.file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lastError = why ? why : trusted.file + ": not loaded";
    return nullptr;
  }
  return Registered(handle, trusted.file.c_str());
}

NSSymbol NSLookupSymbolInImage(NSImage image, const char* symbolName, int) {
  if (!image || !symbolName) return nullptr;
  if (*symbolName == '_') ++symbolName;
  return ::dlsym(image->handle, symbolName);
}

void* NSAddressOfSymbol(NSSymbol symbol) { return symbol; }

void* LLookUpFunction(NSImage image, const char* name) {
  char symbol[260];
  std::snprintf(symbol, sizeof symbol, "_%s", name ? name : "");
  return NSAddressOfSymbol(NSLookupSymbolInImage(image, symbol, 0));
}

const char* NSLoaderError() { return lastError.c_str(); }

const char* NSImageFilePath(NSImage image) { return image ? image->path.c_str() : ""; }
