#include "tools/vhtool/ComponentsCommand.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "codecs/LFFMPEGManager.h"
#include "codecs/LGSMDLL.h"
#include "codecs/LLameDLL.h"
#include "platform/components/LComponents.h"
#include "platform/loader/LDynamicLoader.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool components status [FOLDER]\n"
    "       vhtool components install [FOLDER]\n"
    "\n"
    "The codec libraries are bound at run time from the component folder (FOLDER, or\n"
    "$XDG_DATA_HOME/videohelper/Quillfern Soft/Components): ffmpeg17/ holds the five FFmpeg\n"
    "libraries, mp3el.dylib is LAME, gsm610.dylib is libgsm (GSM 6.10). install links the\n"
    "system's libraries there (the Debian packages libavcodec59, libavformat59, libavutil57,\n"
    "libswscale6, libswresample4, libmp3lame0 and libgsm1 provide them); the programs also do it\n"
    "on demand. status shows what is bound from where.\n"
    "\n"
    "Exit status: 0 done (status: everything bound), 1 something is missing, 2 wrong arguments.\n";

constexpr const char* kComponents[] = {"ffmpeg17", "mp3el.dylib", "gsm610.dylib"};

int Install() {
  int status = 0;
  for (const char* component : kComponents) {
    std::string problem;
    if (LComponentInstall(component, problem)) {
      std::printf("%s: installed\n", component);
    } else {
      std::fprintf(stderr, "vhtool components: %s: %s\n", component, problem.c_str());
      status = 1;
    }
  }
  return status;
}

int Status() {
  std::string folder, path;
  if (!LComponentGetFolder(folder)) {
    std::fprintf(stderr, "vhtool components: no component folder (is HOME set?)\n");
    return 1;
  }
  std::printf("component folder: %s\n", folder.c_str());
  int status = 0;
  if (!LComponentGetPath("ffmpeg17", path)) {
    std::printf("ffmpeg17: not installed (vhtool components install)\n");
    status = 1;
  } else {
    LFFMPEGManager manager(path.substr(0, path.rfind('/')));
    for (int library = 0; library < LFFMPEGManager::kLibraryCount; ++library) {
      NSImage image = manager.Image(LFFMPEGManager::Library(library));
      std::printf("  %-22s %s\n", LFFMPEGManager::kLibraryFiles[library],
                  image ? NSImageFilePath(image) : "not bound");
    }
    int bound = 0;
    for (int i = 0; i < LFFMPEGManager::kEntryCount; ++i) bound += manager.Entry(i) != nullptr;
    if (manager.IsBound()) {
      std::printf("ffmpeg17: bound, %d of %d functions\n", bound, LFFMPEGManager::kEntryCount);
    } else {
      std::printf("ffmpeg17: not bound: %s\n", manager.Problem().c_str());
      status = 1;
    }
  }
  if (!LComponentGetPath("gsm610.dylib", path)) {
    std::printf("gsm610.dylib: not installed (vhtool components install)\n");
    status = 1;
  } else {
    LGSMDLLInterface gsm(path);
    if (gsm.IsLoaded()) {
      std::printf("  %-22s %s\ngsm610.dylib: bound, %d functions\n", "gsm610.dylib", NSImageFilePath(gsm.libraryImage),
                  LGSMDLLInterface::kFunctionCount);
    } else {
      std::printf("gsm610.dylib: not bound: %s\n", gsm.Problem().c_str());
      status = 1;
    }
  }
  if (!LComponentGetPath("mp3el.dylib", path)) {
    std::printf("mp3el.dylib: not installed (vhtool components install)\n");
    return 1;
  }
  LLameDLLMP3Encoder lame(path);
  NSImage image = NSAddImage(path.c_str(), 0);
  auto version = reinterpret_cast<const char* (*)()>(LLookUpFunction(image, "get_lame_version"));
  if (lame.IsLoaded()) {
    std::printf("  %-22s %s\nmp3el.dylib: bound, LAME %s, %d functions\n", "mp3el.dylib", NSImageFilePath(image),
                version ? version() : "of unknown version", LLameDLLInterface::kFunctionCount);
  } else {
    std::printf("mp3el.dylib: not bound: %s\n", lame.Problem().c_str());
    status = 1;
  }
  return status;
}

}  // namespace

int RunComponentsCommand(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string verb = argv[1];
  if ((verb != "status" && verb != "install") || argc > 3) {
    std::fprintf(stderr, "vhtool components: unknown command or extra arguments\n%s", kUsage);
    return 2;
  }
  if (argc == 3) LComponentSetFolder(argv[2]);
  return verb == "install" ? Install() : Status();
}
