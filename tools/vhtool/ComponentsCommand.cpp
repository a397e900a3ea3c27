/*
 * Runs the components subcommand: install asks LComponentInstall to link each of the three
 * components into the component folder, and status checks, without loading anything, whether each
 * component's files pass the loader's trust check and define the functions its binder looks up.
 * RunComponentsCommand takes the verb and an optional folder, and sets the folder before either
 * path runs, since both read it afterwards. Status gets the folder and hands each component to
 * ReportComponent, which calls CheckFile once per file and then counts symbols against the FFmpeg
 * manager's bindings or the LAME and GSM function tables. Both paths return 1 when any component
 * fails and 0 otherwise.
 */
#include "tools/vhtool/ComponentsCommand.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/LFFMPEGManager.h"
#include "codecs/LGSMDLL.h"
#include "codecs/LLameDLL.h"
#include "platform/components/LComponents.h"
#include "platform/folders/LFolders.h"
#include "platform/loader/LLibraryTrust.h"
#include "tools/common/LCommandLine.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool components status [FOLDER]\n"
    "       vhtool components install [FOLDER]\n"
    "\n"
    "The codec libraries are bound at run time from the component folder (FOLDER, or\n"
    "$XDG_DATA_HOME/videohelper/Quillfern Soft/Components): ffmpeg17/ holds the five FFmpeg\n"
    "libraries, mp3el.dylib is LAME, gsm610.dylib is libgsm (GSM 6.10). install links the\n"
    "system's libraries there (the Debian packages libavcodec59, libavformat59, libavutil57,\n"
    "libswscale6, libswresample4, libmp3lame0 and libgsm1 provide them, found in the system's\n"
    "library folders only, whatever LD_LIBRARY_PATH says); the programs also do it on demand.\n"
    "status shows what each file would load and whether it may: it reads the files and loads\n"
    "none of them.\n"
    "\n"
    "A library is loaded only when the component folder and every folder above it belong to you\n"
    "or root and no one else can write to them, its file leads to a root-owned library in the\n"
    "system's library folders, and that library's SONAME is the version this program was built\n"
    "for (docs/codecs.md says how to fix each refusal).\n"
    "\n"
    "Exit status: 0 done, 1 failed (status: a library is missing or refused), 2 wrong usage,\n"
    "128 + signal when stopped.\n";

// Both install and status go through the components in this order. The first is a folder of
// several files and the other two are one file each; ReportComponent tells them apart by these
// names.
constexpr const char* kComponents[] = {"ffmpeg17", "mp3el.dylib", "gsm610.dylib"};

// Every component is tried even after one fails, so a single run reports all problems. The exit
// status is 1 if any component failed.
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

// What a component file would load, by the loader's rules, without loading it.
struct FileReport {
  // The result of LCheckLibraryTrust; the symbol counts in ReportComponent rely on it.
  bool trusted = false;
  // What the trust check resolved the file to: the target file and its parsed ELF, whose SONAME
  // and symbol table the report reads.
  LTrustedLibrary library;
  // The refusal reason; ReportComponent treats an empty problem as no refusal.
  std::string problem;
};

// Joins the folder and the file name and runs the trust check with the system library name the
// file must lead to. It then prints one line: the resolved file with its SONAME, or the refusal.
FileReport CheckFile(const std::string& folder, const LComponentFile& file) {
  FileReport report;
  std::string path = folder + "/" + file.name;
  report.trusted = LCheckLibraryTrust(path, file.systemName, report.library, report.problem);
  // The temporary string from either branch lives until the end of the printf call, so its c_str
  // stays valid while it is printed.
  std::printf("  %-22s %s\n", file.name.c_str(),
              report.trusted ? (report.library.file + " (" + report.library.elf.Soname() + ")").c_str()
                             : ("refused: " + report.problem).c_str());
  return report;
}

// One component: each file checked, then the functions the binder would look up, counted in the
// files' symbol tables. True when everything the binder needs is there.
bool ReportComponent(const char* component, const std::string& componentFolder) {
  std::string path;
  // Without a path the component counts as not installed, and none of its files are checked.
  if (!LComponentGetPath(component, path)) {
    std::printf("%s: not installed (vhtool components install)\n", component);
    return false;
  }
  std::string folder = LComponentFolderOf(componentFolder, component);
  std::vector<LComponentFile> files = LComponentFiles(component);
  std::vector<FileReport> reports;
  for (const LComponentFile& file : files) reports.push_back(CheckFile(folder, file));
  int found = 0, wanted = 0;
  std::string refused;
  // For FFmpeg the first refused file's problem stands for the whole component, and each binding
  // is looked up in the file of the library it names.
  if (std::string(component) == "ffmpeg17") {
    for (const FileReport& report : reports)
      if (!report.trusted && refused.empty()) refused = report.problem;
    auto defines = [&](LFFMPEGManager::Library library, const char* name) {
      const std::string& file = LFFMPEGManager::kLibraryFiles[library];
      for (size_t i = 0; i < files.size(); ++i)
        if (files[i].name == file) return reports[i].trusted && reports[i].library.elf.Defines(name);
      return false;
    };
    // A binding whose library is kLibraryCount counts as found without looking at any file. Every
    // other binding must be defined by its own library's file, and that file must be trusted.
    for (const LFFMPEGManager::Binding& binding : LFFMPEGManager::kBindings)
      found += binding.library == LFFMPEGManager::kLibraryCount || defines(binding.library, binding.name);
    wanted = LFFMPEGManager::kEntryCount;
  } else {
    // A single-file component: LAME or libgsm.
    bool lame = std::string(component) == "mp3el.dylib";
    // The single file's problem; if it is empty, the component is not reported as refused below.
    refused = reports[0].problem;
    const char* const* names = lame ? LLameDLLInterface::kFunctionNames : LGSMDLLInterface::kFunctionNames;
    wanted = lame ? LLameDLLInterface::kFunctionCount : LGSMDLLInterface::kFunctionCount;
    for (int i = 0; i < wanted; ++i) found += reports[0].library.elf.Defines(names[i]);
  }
  if (!refused.empty()) {
    std::printf("%s: refused: %s\n", component, refused.c_str());
    return false;
  }
  std::printf("%s: trusted, %d of %d functions\n", component, found, wanted);
  // A trusted component with functions missing still fails. For example, "40 of 42 functions" is
  // printed and false is returned.
  return found == wanted;
}

int Status() {
  std::string folder, problem;
  if (!LComponentGetFolder(folder, &problem)) {
    std::fprintf(stderr, "vhtool components: %s\n", problem.c_str());
    return 1;
  }
  std::printf("component folder: %s\n", folder.c_str());
  LHomeFolder home = LGetHomeFolder();
  // The home folder line appears only when the folder comes with a note.
  if (!home.note.empty()) std::printf("home folder: %s (%s)\n", home.path.c_str(), home.note.c_str());
  int status = 0;
  for (const char* component : kComponents)
    if (!ReportComponent(component, folder)) status = 1;
  return status;
}

}  // namespace

// When Operands fails, it supplies the status to return.
int RunComponentsCommand(int argc, char** argv) {
  LCommandLine line("vhtool components", kUsage, argc, argv);
  std::vector<std::string> words;
  int status;
  if (!line.Operands(words, status, "status or install")) return status;
  const std::string& verb = words[0];
  // Only the verb and at most one folder are allowed; anything more is a usage error, exit 2.
  if ((verb != "status" && verb != "install") || words.size() > 2)
    return line.UsageError("unknown command or extra arguments");
  // The folder is set before Install or Status runs, so both look in it.
  if (words.size() == 2) LComponentSetFolder(words[1]);
  return verb == "install" ? Install() : Status();
}
