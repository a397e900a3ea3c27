#include "platform/loader/LDynamicLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <map>
#include <memory>
#include <mutex>
#include <string>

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
  // Loaded by the file a link points to, so that the loader knows the library by its real name
  // (the link may go away; the library stays).
  char resolved[PATH_MAX];
  if (path && ::realpath(path, resolved)) path = resolved;
  void* handle = path ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!handle) {
    const char* why = ::dlerror();
    lastError = why ? why : "no path";
    return nullptr;
  }
  link_map* map = nullptr;
  char loaded[PATH_MAX];
  bool named = ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && ::realpath(map->l_name, loaded);
  return Registered(handle, named ? loaded : path);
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
