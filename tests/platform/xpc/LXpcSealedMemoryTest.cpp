// Large data values in sealed memory files: they travel as descriptors and arrive as read-only
// mappings of the sender's memory; a hostile sender's file (unsealed, half sealed, of another
// length, or not a memory file at all) is refused, with every descriptor closed, and ends the
// connection that sent it.

#include "platform/xpc/LXpcSealedMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/xpc/LXpcConnection.h"
#include "platform/xpc/LXpcWire.h"
#include "tests/platform/xpc/MemoryFileFrames.h"

namespace {

constexpr size_t kLength = kLXpcSealedMinimum + 12345;

std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(i * 7 + (i >> 11));
  return bytes;
}

// A memory file of `length` bytes of the pattern, with the given seals added.
int MemoryFile(size_t length, int seals) {
  int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  std::vector<uint8_t> bytes = Pattern(length);
  EXPECT_EQ(write(fd, bytes.data(), length), ssize_t(length));
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// A message of one value "v", encoded: its body and its descriptors (owned by the caller).
void EncodeValue(xpc_object_t value, std::vector<uint8_t>& body, std::vector<int>& fds) {
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_value(message, "v", value);
  std::string error;
  EXPECT_TRUE(LXpcEncodeDictionary(message, body, fds, error)) << error;
  xpc_release(message);
}

TEST(LXpcSealedMemory, AValueTravelsAsASealedFileThatNobodyCanChange) {
  std::vector<uint8_t> bytes = Pattern(kLength);
  xpc_object_t value = LXpcSealedDataCreate(bytes.data(), bytes.size());
  ASSERT_NE(value, nullptr);
  ASSERT_GE(value->sealedFd, 0);
  ASSERT_EQ(value->DataLength(), kLength);
  EXPECT_EQ(std::memcmp(value->DataBytes(), bytes.data(), kLength), 0);
  // Sealed: not written, resized or mapped for writing by anyone holding the descriptor.
  int fd = value->sealedFd;
  EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(ftruncate(fd, 1), -1);
  EXPECT_EQ(ftruncate(fd, off_t(kLength) * 2), -1);
  EXPECT_EQ(mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);

  std::vector<uint8_t> body;
  std::vector<int> fds;
  EncodeValue(value, body, fds);
  xpc_release(value);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_LT(body.size(), 100u) << "the bytes travel in the file, not the frame";
  size_t sealed = 0;
  std::string error;
  xpc_object_t decoded = LXpcDecodeDictionary(body.data(), body.size(), fds.data(), fds.size(), error, &sealed);
  ASSERT_NE(decoded, nullptr) << error;
  EXPECT_EQ(sealed, kLength);
  EXPECT_FALSE(IsOpen(fds[0])) << "the receiver keeps the mapping, not the descriptor";
  size_t length = 0;
  const void* received = xpc_dictionary_get_data(decoded, "v", &length);
  ASSERT_EQ(length, kLength);
  EXPECT_EQ(std::memcmp(received, bytes.data(), kLength), 0);
  xpc_release(decoded);
}

// A caller builds the value where it will travel: part copied in, part written in place through
// the mapping (as a picture read straight from a file); what it wrote is sealed, and the sender's
// writable mapping is gone, so the caller cannot change the value afterwards either.
TEST(LXpcSealedMemory, AValueBuiltInPlaceIsSealedWithWhatWasWritten) {
  std::vector<uint8_t> bytes = Pattern(kLength);
  LXpcSealedBuffer buffer(kLength);
  ASSERT_TRUE(buffer.IsMemoryFile());
  size_t half = kLength / 2;
  ASSERT_TRUE(buffer.Write(0, bytes.data(), half));
  EXPECT_FALSE(buffer.Write(kLength - 1, bytes.data(), 2)) << "past the end";
  EXPECT_FALSE(buffer.Write(kLength + 1, bytes.data(), 0)) << "an offset past the end";
  uint8_t* inPlace = buffer.Bytes();
  ASSERT_NE(inPlace, nullptr);
  EXPECT_EQ(std::memcmp(inPlace, bytes.data(), half), 0) << "the mapping shows what was copied in";
  std::memcpy(inPlace + half, bytes.data() + half, kLength - half - 1);
  ASSERT_TRUE(buffer.Write(kLength - 1, bytes.data() + kLength - 1, 1));  // through the mapping now
  xpc_object_t value = buffer.Seal();
  ASSERT_NE(value, nullptr);
  EXPECT_FALSE(buffer.IsValid());
  EXPECT_EQ(buffer.Bytes(), nullptr);
  EXPECT_FALSE(buffer.Write(0, bytes.data(), 1));
  ASSERT_EQ(value->DataLength(), kLength);
  EXPECT_EQ(std::memcmp(value->DataBytes(), bytes.data(), kLength), 0);
  EXPECT_EQ(fcntl(value->sealedFd, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  // The sender's own mapping of the value is read-only.
  EXPECT_EQ(mprotect(const_cast<uint8_t*>(value->DataBytes()), 4096, PROT_READ | PROT_WRITE), -1);
  xpc_release(value);
}

TEST(LXpcSealedMemory, SmallValuesAndOrdinaryMemoryTravelInTheFrame) {
  LXpcSealedBuffer small(1000);
  ASSERT_NE(small.Bytes(), nullptr);
  EXPECT_FALSE(small.IsMemoryFile());
  std::memset(small.Bytes(), 5, 1000);
  xpc_object_t value = small.Seal();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(small.Bytes(), nullptr);
  std::vector<uint8_t> body;
  std::vector<int> fds;
  EncodeValue(value, body, fds);
  xpc_release(value);
  EXPECT_TRUE(fds.empty());
  std::string error;
  xpc_object_t decoded = LXpcDecodeDictionary(body.data(), body.size(), nullptr, 0, error);
  ASSERT_NE(decoded, nullptr);
  size_t length = 0;
  const auto* received = static_cast<const uint8_t*>(xpc_dictionary_get_data(decoded, "v", &length));
  ASSERT_EQ(length, 1000u);
  EXPECT_EQ(received[999], 5);
  xpc_release(decoded);
}

TEST(LXpcSealedMemory, AHostileSendersFilesAreRefused) {
  constexpr int kAll = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
  char regularPath[] = "/tmp/vh-sealed-XXXXXX";
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  close(pipeEnds[1]);
  struct Case {
    const char* what;
    int fd;
    uint32_t stated;
    const char* reason;
  } cases[] = {
      {"unsealed memory", MemoryFile(kLength, 0), kLength, "not sealed"},
      {"sealed against writing only", MemoryFile(kLength, F_SEAL_WRITE), kLength, "not sealed"},
      {"writable, fixed in size", MemoryFile(kLength, F_SEAL_SHRINK | F_SEAL_GROW), kLength, "not sealed"},
      {"a length stated short", MemoryFile(kLength, kAll), kLength - 1, "not of the stated length"},
      {"a length stated long", MemoryFile(kLength, kAll), kLength + 4096, "not of the stated length"},
      {"a regular file", mkostemp(regularPath, O_CLOEXEC), 0, "not a memory file"},
      {"a pipe", pipeEnds[0], 0, "not a memory file"},
      {"a device", open("/dev/zero", O_RDONLY | O_CLOEXEC), 4096, "not a memory file"},
      {"a shared memory object without seals", shm_open("/vh-sealed-test", O_RDWR | O_CREAT | O_EXCL, 0600), 0,
       "not sealed"},
  };
  unlink(regularPath);
  shm_unlink("/vh-sealed-test");
  for (Case& c : cases) {
    ASSERT_GE(c.fd, 0) << c.what;
    std::vector<uint8_t> body = SealedBody(c.stated);
    std::string error;
    EXPECT_EQ(LXpcDecodeDictionary(body.data(), body.size(), &c.fd, 1, error), nullptr) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(IsOpen(c.fd)) << c.what << ": descriptor leaked";
  }
  // Sealed values count toward a frame's 256 MiB.
  int fd = MemoryFile(16, kAll);
  std::vector<uint8_t> body = SealedBody(kLXpcMaxBody + 1);
  std::string error;
  EXPECT_EQ(LXpcDecodeDictionary(body.data(), body.size(), &fd, 1, error), nullptr);
  EXPECT_EQ(error, "message larger than 256 MiB");
  EXPECT_FALSE(IsOpen(fd));
}

TEST(LXpcSealedMemory, AnUnsealedFileEndsTheConnectionThatSentIt) {
  int sealed = MemoryFile(kLength, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), unsealed = MemoryFile(kLength, 0);
  Delivery delivery = DeliverFrames({{FrameOf(SealedBody(kLength)), sealed}, {FrameOf(SealedBody(kLength)), unsealed}});
  EXPECT_EQ(delivery.dictionaries, 1);
  EXPECT_EQ(delivery.lastLength, kLength);
  EXPECT_EQ(delivery.errors, 1);
  EXPECT_TRUE(delivery.closed);
  close(sealed);
  close(unsealed);
}

}  // namespace
