// Large data values in a reusable memory file: they travel as a descriptor and a range, and the
// receiver reads the range into memory of its own while decoding, so the sender may write the next
// value into the same pages afterwards. A hostile sender's descriptor (not a memory file, a range
// past its end or overflowing, too many of them) is refused with every descriptor closed.

#include "platform/xpc/LXpcSharedMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/xpc/LXpcWire.h"
#include "tests/platform/xpc/MemoryFileFrames.h"

namespace {

constexpr size_t kLength = (3u << 20) + 12345;

void Fill(uint8_t* bytes, size_t length, uint8_t seed) {
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(i * 7 + (i >> 11) + seed);
}

// A message of the values "big" and "small", encoded: its body and its descriptors.
void Encode(xpc_object_t big, xpc_object_t small, std::vector<uint8_t>& body, std::vector<int>& fds) {
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_value(message, "big", big);
  xpc_dictionary_set_value(message, "small", small);
  std::string error;
  EXPECT_TRUE(LXpcEncodeDictionary(message, body, fds, error)) << error;
  xpc_release(message);
}

TEST(LXpcSharedMemory, ValuesAreCopiesTheSenderCanOverwriteAfterDecoding) {
  std::shared_ptr<LXpcSharedBuffer> buffer = LXpcSharedBuffer::Create(kLength + 100);
  ASSERT_NE(buffer, nullptr);
  uint8_t* bytes = buffer->Bytes();
  for (uint8_t round = 0; round < 3; ++round) {  // the same pages, a new value each time
    Fill(bytes, buffer->Length(), round);
    std::vector<uint8_t> expected(bytes, bytes + buffer->Length());
    xpc_object_t big = LXpcSharedDataCreate(buffer, 100, kLength);
    xpc_object_t small = LXpcSharedDataCreate(buffer, 7, 1000);  // below the size kept in blocks
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(big->DataBytes(), bytes + 100) << "the sender's value is the range itself";
    std::vector<uint8_t> body;
    std::vector<int> fds;
    Encode(big, small, body, fds);
    xpc_release(big);
    xpc_release(small);
    ASSERT_EQ(fds.size(), 2u);
    EXPECT_LT(body.size(), 100u) << "the bytes travel in the file, not the frame";
    size_t inFiles = 0;
    std::string error;
    xpc_object_t decoded = LXpcDecodeDictionary(body.data(), body.size(), fds.data(), fds.size(), error, &inFiles);
    ASSERT_NE(decoded, nullptr) << error;
    EXPECT_EQ(inFiles, kLength + 1000);
    for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << "the receiver keeps a copy, not the descriptor";
    // The sender writes the next value at once: what was decoded does not change.
    std::memset(bytes, 0xEE, buffer->Length());
    size_t length = 0;
    const auto* received = static_cast<const uint8_t*>(xpc_dictionary_get_data(decoded, "big", &length));
    ASSERT_EQ(length, kLength);
    EXPECT_EQ(std::memcmp(received, expected.data() + 100, kLength), 0) << "round " << int(round);
    received = static_cast<const uint8_t*>(xpc_dictionary_get_data(decoded, "small", &length));
    ASSERT_EQ(length, 1000u);
    EXPECT_EQ(std::memcmp(received, expected.data() + 7, 1000), 0);
    xpc_release(decoded);
  }
  EXPECT_EQ(LXpcSharedDataCreate(buffer, kLength, 101), nullptr) << "a range past the end";
  EXPECT_EQ(LXpcSharedDataCreate(buffer, SIZE_MAX, 2), nullptr) << "a range that overflows";
  EXPECT_EQ(LXpcSharedDataCreate(nullptr, 0, 0), nullptr);
}

// A frame has room for 64 descriptors: shared values beyond them travel as their bytes.
TEST(LXpcSharedMemory, ValuesBeyondTheDescriptorLimitTravelInTheFrame) {
  std::shared_ptr<LXpcSharedBuffer> buffer = LXpcSharedBuffer::Create(4096);
  ASSERT_NE(buffer, nullptr);
  Fill(buffer->Bytes(), 4096, 3);
  xpc_object_t message = xpc_dictionary_create();
  for (uint32_t i = 0; i <= kLXpcMaxDescriptors; ++i) {
    xpc_object_t value = LXpcSharedDataCreate(buffer, i, 100);
    xpc_dictionary_set_value(message, std::to_string(1000 + i).c_str(), value);
    xpc_release(value);
  }
  std::vector<uint8_t> body;
  std::vector<int> fds;
  std::string error;
  ASSERT_TRUE(LXpcEncodeDictionary(message, body, fds, error)) << error;
  xpc_release(message);
  ASSERT_EQ(fds.size(), kLXpcMaxDescriptors);
  xpc_object_t decoded = LXpcDecodeDictionary(body.data(), body.size(), fds.data(), fds.size(), error);
  ASSERT_NE(decoded, nullptr) << error;
  for (uint32_t i = 0; i <= kLXpcMaxDescriptors; ++i) {
    size_t length = 0;
    const void* got = xpc_dictionary_get_data(decoded, std::to_string(1000 + i).c_str(), &length);
    ASSERT_EQ(length, 100u);
    EXPECT_EQ(std::memcmp(got, buffer->Bytes() + i, 100), 0) << i;
  }
  xpc_release(decoded);
  // A header announcing more descriptors than that is refused before anything is read.
  uint8_t header[kLXpcHeaderSize];
  LXpcFrameHeader announced;
  announced.kind = kLXpcFrameMessage;
  announced.descriptorCount = kLXpcMaxDescriptors + 1;
  LXpcWriteHeader(announced, header);
  EXPECT_FALSE(LXpcReadHeader(header, announced, error));
  EXPECT_EQ(error, "more than 64 descriptors");
}

TEST(LXpcSharedMemory, AHostileSendersDescriptorsAreRefused) {
  char regularPath[] = "/tmp/vh-shared-XXXXXX";
  int regular = mkostemp(regularPath, O_CLOEXEC);
  ASSERT_GE(regular, 0);
  unlink(regularPath);
  ASSERT_EQ(write(regular, "0123456789", 10), 10);
  int pipeEnds[2], sockets[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  close(pipeEnds[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  close(sockets[1]);
  auto memoryFile = [](size_t length) {
    int fd = memfd_create("test", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(fd, off_t(length)), 0);
    return fd;
  };
  struct Case {
    const char* what;
    int fd;
    uint64_t offset;
    uint32_t length;
    const char* reason;
  } cases[] = {
      {"a regular file", regular, 0, 10, "not a memory file"},
      {"a pipe", pipeEnds[0], 0, 1, "not a memory file"},
      {"a socket", sockets[0], 0, 1, "not a memory file"},
      {"a device", open("/dev/zero", O_RDONLY | O_CLOEXEC), 0, 4096, "not a memory file"},
      {"a length past the end", memoryFile(8192), 0, 8193, "past the end"},
      {"an offset past the end", memoryFile(8192), 8192, 1, "past the end"},
      {"an offset far past the end", memoryFile(8192), uint64_t(1) << 40, 1, "past the end"},
      {"an offset and length that overflow", memoryFile(8192), UINT64_MAX - 10, 100, "overflow"},
      {"an offset beyond any file", memoryFile(8192), uint64_t(INT64_MAX) + 1, 0, "overflow"},
      {"more than a frame may carry", memoryFile(16), 0, kLXpcMaxBody + 1, "larger than 256 MiB"},
  };
  for (Case& c : cases) {
    ASSERT_GE(c.fd, 0) << c.what;
    std::vector<uint8_t> body = SharedBody(c.offset, c.length);
    std::string error;
    EXPECT_EQ(LXpcDecodeDictionary(body.data(), body.size(), &c.fd, 1, error), nullptr) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(IsOpen(c.fd)) << c.what << ": descriptor leaked";
  }
  // Without a descriptor the value names none that was sent.
  std::vector<uint8_t> body = SharedBody(0, 1);
  std::string error;
  EXPECT_EQ(LXpcDecodeDictionary(body.data(), body.size(), nullptr, 0, error), nullptr);
  EXPECT_EQ(error, "descriptor index beyond those sent");
  // A range that ends exactly at the end of the file is whole.
  int fd = memoryFile(8192);
  body = SharedBody(4096, 4096);
  xpc_object_t decoded = LXpcDecodeDictionary(body.data(), body.size(), &fd, 1, error);
  ASSERT_NE(decoded, nullptr) << error;
  size_t length = 0;
  EXPECT_NE(xpc_dictionary_get_data(decoded, "v", &length), nullptr);
  EXPECT_EQ(length, 4096u);
  xpc_release(decoded);
}

TEST(LXpcSharedMemory, APipeEndsTheConnectionThatSentIt) {
  int memory = memfd_create("test", MFD_CLOEXEC), pipeEnds[2];
  ASSERT_EQ(ftruncate(memory, off_t(kLength)), 0);
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  Delivery delivery = DeliverFrames({{FrameOf(SharedBody(0, kLength)), memory}, {FrameOf(SharedBody(0, 1)), pipeEnds[0]}});
  EXPECT_EQ(delivery.dictionaries, 1);
  EXPECT_EQ(delivery.lastLength, kLength);
  EXPECT_EQ(delivery.errors, 1);
  EXPECT_TRUE(delivery.closed);
  for (int fd : {memory, pipeEnds[0], pipeEnds[1]}) close(fd);
}

}  // namespace
