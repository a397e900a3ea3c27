// The pool of memory files an encoder's frames travel in: a file is written again only once the
// helper has answered the frame it carried, also when frames in between travelled in the message.

#include "client/LFramePool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <vector>

#include "platform/xpc/xpc.h"

namespace {

constexpr size_t kFrameSize = 1u << 20;  // large enough for a memory file

// Where a frame's bytes lie: a file of the pool, or (in the message) memory of the value's own.
const void* BytesOf(xpc_object_t value) { return static_cast<LXpcObject*>(value)->DataBytes(); }

// No file can grow while it lives, so no memory file can be given its pages (fallocate fails with
// EFBIG, and SIGXFSZ is ignored meanwhile). A limit on descriptors would do too, but the
// sanitizers' runtime needs descriptors of its own.
class NoFileGrows {
 public:
  NoFileGrows() : savedSignal(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~NoFileGrows() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);
  }

 private:
  struct rlimit saved;
  void (*savedSignal)(int);
};

TEST(LFramePool, AFileIsReusedOnlyAfterTheAnswerToItsOwnFrame) {
  LFramePool pool(kFrameSize);
  std::vector<uint8_t> pixels(kFrameSize, 9);
  xpc_object_t inMessage;
  {
    NoFileGrows full;
    inMessage = pool.SendCopy(pixels.data());
  }
  ASSERT_NE(inMessage, nullptr);
  xpc_object_t inFile = pool.SendCopy(pixels.data());
  ASSERT_NE(inFile, nullptr);
  const void* file = BytesOf(inFile);

  // The answer to the frame in the message: the file's frame may not have been read yet.
  pool.Answered();
  xpc_object_t next = pool.SendCopy(pixels.data());
  EXPECT_NE(BytesOf(next), file);

  // The answer to the file's frame frees it for the frame after.
  pool.Answered();
  xpc_object_t after = pool.SendCopy(pixels.data());
  EXPECT_EQ(BytesOf(after), file);
  for (xpc_object_t value : {inMessage, inFile, next, after}) xpc_release(value);
}

TEST(LFramePool, TheAnswerToAFlushFreesEveryFile) {
  LFramePool pool(kFrameSize);
  std::vector<uint8_t> pixels(kFrameSize, 3);
  xpc_object_t first = pool.SendCopy(pixels.data()), second = pool.SendCopy(pixels.data());
  pool.AllAnswered();
  xpc_object_t third = pool.SendCopy(pixels.data()), fourth = pool.SendCopy(pixels.data());
  EXPECT_TRUE((BytesOf(third) == BytesOf(first) && BytesOf(fourth) == BytesOf(second)) ||
              (BytesOf(third) == BytesOf(second) && BytesOf(fourth) == BytesOf(first)));
  for (xpc_object_t value : {first, second, third, fourth}) xpc_release(value);
}

}  // namespace
