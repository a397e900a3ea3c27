// Temporary outputs, their commit alone or together, what a stop by a signal leaves, and which
// names are one file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/files/LAtomicFile.h"
#include "platform/files/LFileIdentity.h"
#include "platform/files/LStopCleanup.h"
#include "platform/files/LTemporaryOutput.h"
#include "tests/support/LTestFolders.h"

namespace {

// Runs work in a child that installed the stop handlers, signals it once work has said it is ready
// (by writing to the pipe), and returns how the child ended.
int StopChildWhenReady(int signal, const std::function<void(int ready)>& work) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    LInstallStopHandlers();
    work(pipeEnds[1]);
    for (;;) pause();
  }
  close(pipeEnds[1]);
  char ready;
  bool readied = read(pipeEnds[0], &ready, 1) == 1;
  close(pipeEnds[0]);
  kill(child, readied ? signal : SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

void Ready(int ready) {
  if (write(ready, "r", 1) != 1) _exit(3);
}

}  // namespace

TEST(LStopCleanup, AStopRemovesTemporaryFilesAndEndsByTheSignal) {
  LTempFolder folder("stop-cleanup");
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    std::string kept = folder / "kept.txt";
    ASSERT_TRUE(LReplaceFileContents(kept, "old", 3, 0644));
    int status = StopChildWhenReady(signal, [&](int ready) {
      auto* output = new LTemporaryOutput(folder / "out.m2ts");       // still being written
      auto* side = new LTemporaryOutput(folder / "out.clpi");
      (void)output, (void)side;
      Ready(ready);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "the parent sees 128 + " << signal;
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"kept.txt"})) << "signal " << signal;
  }
  // A commit of two files that a stop interrupts after the first rename: neither is left, and the
  // file the first one replaced is gone with it (it was being replaced on purpose).
  int status = StopChildWhenReady(SIGTERM, [&](int ready) {
    auto* stream = new LTemporaryOutput(folder / "a.m2ts");
    auto* clip = new LTemporaryOutput(folder / "a.clpi");
    std::rename(stream->Path().c_str(), (folder / "a.m2ts").c_str());  // the first rename of the commit
    (void)clip;
    Ready(ready);
  });
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"kept.txt"}));
  // A file size limit no longer ends the process: the write fails with EFBIG.
  status = StopChildWhenReady(SIGTERM, [&](int ready) {
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    LTemporaryOutput output(folder / "big.raw");
    int descriptor = output.TakeDescriptor();
    std::string block(8192, 'x');
    bool failed = !LWriteFully(descriptor, block.data(), block.size()) && errno == EFBIG;
    close(descriptor);
    if (!failed) _exit(4);
    Ready(ready);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "EFBIG reported, not SIGXFSZ";
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"kept.txt"}));
}

// A link named as the output stays a link and its target is replaced; the target folder gets the
// temporary file. An existing file keeps its mode; a new one gets 0666 less the umask.
TEST(LTemporaryOutput, WritesThroughLinksAndKeepsTheModeOfWhatItReplaces) {
  LTempFolder folder("temporary-output-kept");
  std::filesystem::create_directory(folder.path / "real");
  WriteWholeFile(folder / "real/target.txt", std::vector<char>{'o', 'l', 'd'});
  ASSERT_EQ(chmod((folder / "real/target.txt").c_str(), 0640), 0);
  std::filesystem::create_symlink("real/target.txt", folder.path / "link.txt");
  {
    LTemporaryOutput output(folder / "link.txt");
    EXPECT_EQ(output.Output(), folder / "real/target.txt");
    int descriptor = output.TakeDescriptor();
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, "new", 3), 3);
    close(descriptor);
    ASSERT_TRUE(output.Commit());
  }
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path / "link.txt"));
  EXPECT_EQ(ReadWholeFile(folder / "link.txt"), (std::vector<uint8_t>{'n', 'e', 'w'}));
  struct stat status {};
  ASSERT_EQ(stat((folder / "real/target.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  mode_t mask = umask(022);
  {
    LTemporaryOutput fresh(folder / "fresh.txt");
    close(fresh.TakeDescriptor());
    ASSERT_TRUE(fresh.Commit());
  }
  umask(mask);
  ASSERT_EQ(stat((folder / "fresh.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST(LTemporaryOutput, CommitsAloneOrTogetherAndLeavesNothingWhenARenameFails) {
  LTempFolder folder("temporary-output");
  {
    LTemporaryOutput one(folder / "one.txt");
    ASSERT_GE(one.TakeDescriptor(), 0);
    EXPECT_EQ(FilesIn(folder).size(), 1u);
    EXPECT_TRUE(one.Commit());
  }
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"one.txt"}));
  {
    LTemporaryOutput stream(folder / "two.m2ts"), clip(folder / "two.clpi");
    EXPECT_TRUE(LCommitTogether({&stream, &clip}));
  }
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"one.txt", "two.clpi", "two.m2ts"}));
  {
    // The second rename fails (its folder went away): the first file is taken back.
    std::filesystem::create_directory(folder.path / "gone");
    LTemporaryOutput stream(folder / "three.m2ts"), clip(folder / "gone/three.clpi");
    std::filesystem::remove_all(folder.path / "gone");
    EXPECT_FALSE(LCommitTogether({&stream, &clip}));
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"one.txt", "two.clpi", "two.m2ts"}));
  // A name the system cannot hold is refused at once; one just within gets a short temporary name.
  LTemporaryOutput tooLong(folder / std::string(256, 'n').c_str());
  EXPECT_LT(tooLong.TakeDescriptor(), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
  LTemporaryOutput atTheLimit(folder / std::string(255, 'n').c_str());
  int descriptor = atTheLimit.TakeDescriptor();
  EXPECT_GE(descriptor, 0);
  close(descriptor);
  EXPECT_TRUE(atTheLimit.Commit());
  EXPECT_TRUE(std::filesystem::exists(folder.path / std::string(255, 'n')));
}

TEST(LFileIdentity, NamesOfOneFileAreOneFile) {
  LTempFolder folder("file-identity");
  ASSERT_TRUE(LReplaceFileContents(folder / "in.h264", "x", 1, 0644));
  ASSERT_EQ(link((folder / "in.h264").c_str(), (folder / "hard.h264").c_str()), 0);
  ASSERT_EQ(symlink("in.h264", (folder / "soft.h264").c_str()), 0);
  std::string dot = folder.path.string() + "/./";
  struct Case {
    std::vector<LFileRole> inputs, outputs;
    std::string clash;
  } cases[] = {
      {{{"the input", folder / "in.h264"}}, {{"the output", folder / "out.m2ts"}, {"the side file", folder / "out.clpi"}}, ""},
      {{{"the input", folder / "in.h264"}}, {{"the side file", folder / "hard.h264"}}, "the side file and the input"},
      {{{"the input", folder / "in.h264"}}, {{"the side file", folder / "soft.h264"}}, "the side file and the input"},
      {{{"the input", folder / "in.h264"}}, {{"the output", dot + "in.h264"}}, "the output and the input"},
      {{}, {{"the output", folder / "new.m2ts"}, {"the side file", dot + "new.m2ts"}}, "the side file and the output"},
      {{{"the input", folder / "missing.h264"}}, {{"the output", folder / "missing.h264"}}, ""},
  };
  for (const Case& c : cases) {
    std::string clash = LFindFileClash(c.inputs, c.outputs);
    if (c.clash.empty()) {
      EXPECT_EQ(clash, "") << c.outputs.back().path;
    } else {
      EXPECT_NE(clash.find(c.clash + " are one file"), std::string::npos) << clash;
    }
  }
}
