// vhtool components, run as a user would: install links the system's codec libraries into a
// component folder and status reports each file and its functions from the files alone. And a
// library planted in each way a user's component folder can be reached (a folder others can
// write to, a link out of the system's library folders, a relative HOME, LD_LIBRARY_PATH during
// install) never runs in a conversion to .mp3 or .aac or in status, which say why they refused.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/VhtoolShell.h"

namespace fs = std::filesystem;

TEST(VhtoolComponents, InstallThenStatus) {
  LTempFolder folder("vhtool-components");
  LCommandResult before = Shell(folder, "$VHTOOL components status components");
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.output.find("ffmpeg17: not installed"), std::string::npos) << before.output;

  LCommandResult install = Shell(folder, "$VHTOOL components install components");
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(install.output, "ffmpeg17: installed\nmp3el.dylib: installed\ngsm610.dylib: installed\n");
  EXPECT_EQ(fs::read_symlink(folder / "components/ffmpeg17/libavcodec.55.dylib").filename(), "libavcodec.so.59");
  EXPECT_EQ(fs::read_symlink(folder / "components/mp3el.dylib").filename(), "libmp3lame.so.0");
  EXPECT_EQ(fs::read_symlink(folder / "components/gsm610.dylib").filename(), "libgsm.so.1");
  EXPECT_EQ(fs::status(folder / "components").permissions(), fs::perms(0700));

  LCommandResult status = Shell(folder, "$VHTOOL components status components");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("ffmpeg17: trusted, 71 of 71 functions"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("libavcodec.so.59)"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("mp3el.dylib: trusted, 33 of 33 functions"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("gsm610.dylib: trusted, 5 of 5 functions"), std::string::npos) << status.output;
  // Status reads the files: ld.so opens none of the component libraries the program does not
  // link anyway (libavformat, libswscale).
  LCommandResult traced = Shell(folder, "LD_DEBUG=files $VHTOOL components status components 2>&1 | grep -c "
                                        "\"file=.*lib\\(avformat\\|swscale\\)\"");
  EXPECT_EQ(traced.output, "0\n");

  // The default folder is found in the data folder; status neither makes nor fills it.
  LCommandResult byDefault = Shell(folder, "XDG_DATA_HOME=$PWD/data $VHTOOL components status");
  EXPECT_NE(byDefault.output.find(folder / "data/videohelper/Quillfern Soft/Components"), std::string::npos)
      << byDefault.output;
  EXPECT_FALSE(fs::exists(folder / "data"));
  EXPECT_EQ(Shell(folder, "$VHTOOL components remove").status, 2);
}

namespace {

// A user's folder with a tone to convert, and a library whose constructor, if it ever runs, leaves
// the file "ran" behind.
struct PlantedRoute {
  LTempFolder folder;
  // Every command sees the marker's name, keeps its settings here and installs nothing by itself.
  const std::string environment =
      "export VH_PLANTED_MARKER=$PWD/ran XDG_CONFIG_HOME=$PWD/config VIDEOHELPER_NO_COMPONENT_INSTALL=1; ";

  explicit PlantedRoute(const char* tag) : folder(tag) {
    EXPECT_EQ(Shell(folder, "sox -n -r 44100 -c 2 -b 16 tone.wav synth 1 sine 440 vol 0.5 && mkdir planted && "
                            "cp " VH_PLANTED_LAME " planted/lib.so")
                  .output,
              "");
  }
  // Replaces the component files with links to the planted library, as someone else would.
  void Plant(const std::string& components) const {
    EXPECT_EQ(Shell(folder, "cd \"" + components + "\" && ln -sf $OLDPWD/planted/lib.so mp3el.dylib && "
                            "ln -sf $OLDPWD/planted/lib.so ffmpeg17/libavcodec.55.dylib")
                  .output,
              "");
  }
  // Conversions to .mp3 and .aac, and status: none runs the planted library; the refusals say why
  // (the conversion to .mp3 when `mp3Refused`).
  void Run(const std::string& settings, const std::string& reason, bool mp3Refused = true) const {
    LCommandResult mp3 = Shell(folder, environment + settings + "$VHTOOL sound convert tone.wav out.mp3 --quiet");
    EXPECT_FALSE(fs::exists(folder / "ran")) << "a conversion to .mp3 ran the planted library\n" << mp3.output;
    if (mp3Refused) {
      EXPECT_EQ(mp3.status, 1) << mp3.output;
      EXPECT_NE(mp3.output.find(reason), std::string::npos) << mp3.output;
    }
    LCommandResult aac = Shell(folder, environment + settings + "$VHTOOL sound convert tone.wav out.aac --quiet");
    EXPECT_FALSE(fs::exists(folder / "ran")) << "a conversion to .aac ran the planted library\n" << aac.output;
    EXPECT_EQ(aac.status, 0) << aac.output;
    LCommandResult status = Shell(folder, environment + settings + "$VHTOOL components status");
    EXPECT_FALSE(fs::exists(folder / "ran")) << "status ran the planted library\n" << status.output;
    EXPECT_NE(status.output.find(reason), std::string::npos) << status.output;
  }
};

constexpr const char* kComponents = "data/videohelper/Quillfern Soft/Components";

}  // namespace

TEST(VhtoolComponents, APlantedLibraryInAnOpenComponentFolderNeverRuns) {
  PlantedRoute route("vhtool-planted-open");
  ASSERT_EQ(Shell(route.folder, "XDG_DATA_HOME=$PWD/data $VHTOOL components install").status, 0);
  ASSERT_EQ(Shell(route.folder, "chmod 0777 \"" + std::string(kComponents) + "\"").status, 0);
  route.Plant(kComponents);
  route.Run("export XDG_DATA_HOME=$PWD/data; ", "Components can be written by others (mode 0777)");
}

TEST(VhtoolComponents, APlantedLibraryOutsideTheSystemFoldersNeverRuns) {
  PlantedRoute route("vhtool-planted-outside");
  ASSERT_EQ(Shell(route.folder, "XDG_DATA_HOME=$PWD/data $VHTOOL components install").status, 0);
  route.Plant(kComponents);
  route.Run("export XDG_DATA_HOME=$PWD/data; ", "planted/lib.so, outside the system's library folders");
}

// With HOME relative, the components under it (relative to wherever the program is started) are
// not the user's: the password database's home is used instead, and status says so.
TEST(VhtoolComponents, APlantedLibraryUnderARelativeHomeNeverRuns) {
  PlantedRoute route("vhtool-planted-home");
  std::string components = std::string("home/.local/share/videohelper/Quillfern Soft/Components");
  ASSERT_EQ(Shell(route.folder, "mkdir -p \"" + components + "/ffmpeg17\" && chmod -R go-w home && cd \"" + components +
                                    "\" && for f in libavutil.52 libswscale.2 libavformat.55 libswresample.1; do "
                                    "touch ffmpeg17/$f.dylib; done")
                .status,
            0);
  route.Plant(components);
  // The conversion's outcome depends on what the password database's home holds.
  route.Run("unset XDG_DATA_HOME; export HOME=home; ", "HOME (\"home\") is not an absolute path", false);
}

// Install finds the system's libraries by their sonames in the system's folders only: a folder on
// LD_LIBRARY_PATH that holds libraries of those names is neither loaded nor linked to. (Those the
// program itself links, such as LAME through libavcodec, ld.so would load from there at its start,
// before any of the program's code runs; the libraries planted are ones it does not link.)
TEST(VhtoolComponents, InstallIgnoresLibrariesOnTheLoaderPath) {
  PlantedRoute route("vhtool-planted-path");
  ASSERT_EQ(Shell(route.folder, "$VHTOOL components install clean").status, 0);
  std::string swscale = fs::read_symlink(route.folder / "clean/ffmpeg17/libswscale.2.dylib").filename();
  std::string avformat = fs::read_symlink(route.folder / "clean/ffmpeg17/libavformat.55.dylib").filename();
  ASSERT_EQ(Shell(route.folder, "cp planted/lib.so planted/" + swscale + " && cp planted/lib.so planted/" + avformat)
                .status,
            0);
  LCommandResult install = Shell(route.folder, route.environment +
                                                   "LD_LIBRARY_PATH=$PWD/planted XDG_DATA_HOME=$PWD/data "
                                                   "$VHTOOL components install");
  EXPECT_EQ(install.status, 0) << install.output;
  EXPECT_FALSE(fs::exists(route.folder / "ran")) << "install loaded a library from LD_LIBRARY_PATH";
  for (const char* file : {"ffmpeg17/libswscale.2.dylib", "ffmpeg17/libavformat.55.dylib", "mp3el.dylib"})
    EXPECT_EQ(fs::read_symlink(route.folder.path / kComponents / file), fs::read_symlink(route.folder.path / "clean" / file))
        << file;
  route.Run("export XDG_DATA_HOME=$PWD/data; ", "mp3el.dylib: trusted", false);
}
