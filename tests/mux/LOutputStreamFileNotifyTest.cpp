// The buffered output stream: order of bytes, the progress notification, and failures that stick.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/LThreadRunOnMainThread.h"
#include "mux/LOutputStreamFileNotify.h"
#include "platform/mainqueue/LMainQueue.h"
#include "tests/mux/TSFile.h"
#include "tests/support/LTestFolders.h"

namespace {

// Gathers the running totals the stream posts: each notification carries one 8-byte count, kept in
// arrival order for the step check below.
struct ProgressRecorder : LQueuedNotifyDataHandler {
  std::vector<uint64_t> totals;
  ~ProgressRecorder() override { ThreadRunOnMainThreadDestroy(); }
  void EvQueuedNotifyData(unsigned int code, const void* data, unsigned long size) override {
    EXPECT_EQ(code, LOutputStreamFileNotify::kNotifyBytesWritten);
    // Asserting the size first keeps the copy below from reading past a shorter payload, and
    // memcpy reads the total without relying on the alignment of data.
    ASSERT_EQ(size, 8u);
    uint64_t total;
    std::memcpy(&total, data, 8);
    totals.push_back(total);
  }
};

}  // namespace

TEST(LOutputStreamFileNotify, BytesArriveInOrderAndProgressIsPostedPerMiB) {
  LThreadRunOnMainThread::Init();
  LTempFolder folder("output-stream");
  std::string path = folder / "out";
  ProgressRecorder recorder;
  std::vector<uint8_t> expected;
  {
    LOutputStreamFileNotify output(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), &recorder);
    uint32_t seed = 1;
    // Sizes that fill the buffer unevenly, meet it exactly and pass it by themselves.
    constexpr size_t kBuffer = LOutputStreamFileNotify::kBufferSize;
    std::vector<size_t> sizes = {192, 1, 65535, 65536, 70000, 192, kBuffer - 1, kBuffer, kBuffer + 70000, 192, 3000000, 188, 7};
    sizes.insert(sizes.end(), 12000, 192);  // one notification per call at most: these give more
    for (size_t size : sizes) {
      std::vector<uint8_t> block(size);
      // A linear congruential sequence from a fixed seed, so every run writes the same bytes; bits
      // 16 to 23 of each state become one byte.
      for (auto& byte : block) byte = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
      EXPECT_EQ(output.Write(block.data(), block.size()), size);
      expected.insert(expected.end(), block.begin(), block.end());
    }
    EXPECT_EQ(output.BytesWritten(), expected.size());
    EXPECT_TRUE(output.Close());
  }
  // The file is read only after Close and the end of the stream's scope.
  EXPECT_EQ(ReadWholeFile(path), expected);
  // Notifications are queued rather than delivered inside Write, so the main queue is run until
  // RunOnce returns false before the totals are counted.
  while (LMainQueue::Main().RunOnce(0)) {
  }
  LThreadRunOnMainThread::Destroy();
  ASSERT_EQ(recorder.totals.size(), 6u) << "8.7 MB written: the 3 MB block posts once, then every MiB";
  uint64_t previous = 0;
  for (uint64_t total : recorder.totals) {
    // The first total is measured from zero, so every notification, the first included, must
    // follow at least kNotifyStep more bytes.
    EXPECT_GE(total - previous, LOutputStreamFileNotify::kNotifyStep);
    previous = total;
  }
}

TEST(LOutputStreamFileNotify, AFailureSticksAndIsReported) {
  std::vector<uint8_t> block(4096, 0x47);
  {
    LOutputStreamFileNotify full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    // More than the buffer holds: the failure shows once it is written.
    const unsigned long blocks = LOutputStreamFileNotify::kBufferSize / 4096 + 40;
    unsigned long taken = 0;
    for (unsigned long i = 0; i < blocks; ++i) taken += full.Write(block.data(), block.size());
    EXPECT_LT(taken, blocks * 4096) << "writes stop being taken once the disk is full";
    EXPECT_EQ(full.Error(), ENOSPC);
    // Once the failure is recorded, even a one-byte write is refused, and Close reports it too.
    EXPECT_EQ(full.Write(block.data(), 1), 0u);
    EXPECT_FALSE(full.Close());
  }
  // A stream made without a descriptor fails every write with EBADF.
  LOutputStreamFileNotify none;
  EXPECT_EQ(none.Write(block.data(), 10), 0u);
  EXPECT_EQ(none.Error(), EBADF);
  EXPECT_FALSE(none.Close());

  // A file size limit cuts a write short, then refuses the rest: both are noticed.
  LTempFolder folder("output-limit");
  std::string path = folder / "limited";
  EXPECT_TRUE(LRunInChildProcesses(1, [&](int) {
    // Ignoring SIGXFSZ turns a write past the limit into an EFBIG failure instead of ending the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // The file may not grow past 100000 bytes, the exact size the last check expects it to reach.
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    LOutputStreamFileNotify output(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    for (size_t i = 0; i < LOutputStreamFileNotify::kBufferSize / 4096 + 60; ++i) output.Write(block.data(), block.size());
    return output.Error() == EFBIG && !output.Close();
  }));
  EXPECT_EQ(ReadWholeFile(path).size(), 100000u);
}
