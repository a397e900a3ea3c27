/*
 * Round-trips dictionaries through LXpcEncodeDictionary and LXpcDecodeDictionary, then feeds the
 * decoder and LXpcReadHeader cut-short or hand-made bytes that must be refused. Encoding yields a
 * body plus a separate descriptor list, and decoding takes both back. On refusal, every descriptor
 * handed to the decoder must be closed, so the decoder takes them over once called. Body integers
 * are little-endian: a four-byte entry count, then per entry a four-byte key length counting the
 * terminator, the key, a one-byte tag and the value. The header checks each overwrite one field of
 * a header that LXpcWriteHeader wrote and that parsed.
 */
#include "platform/xpc/LXpcWire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/xpc/LXpcObject.h"

namespace {

// F_GETFD returns -1 on a descriptor that is not open, which is how the tests see whether the
// decoder closed one.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Stores eleven entries of differing kinds, including an empty data value and a nested dictionary,
// with the caller's descriptor under "fd".
xpc_object_t EveryKind(int fd) {
  xpc_object_t message = xpc_dictionary_create();
  const unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  xpc_dictionary_set_bool(message, "bool", true);
  xpc_dictionary_set_int64(message, "int64", -5);
  xpc_dictionary_set_uint64(message, "uint64", ~0ull);
  xpc_dictionary_set_double(message, "double", 2.5);
  xpc_dictionary_set_date(message, "date", 1234567890123456789ll);
  xpc_dictionary_set_data(message, "data", "\0\1\2", 3);
  // A null pointer with length 0 still stores an entry, which the decoded side must report as
  // present with length 0 rather than missing.
  xpc_dictionary_set_data(message, "empty data", nullptr, 0);
  xpc_dictionary_set_uuid(message, "uuid", uuid);
  xpc_dictionary_set_string(message, "string", "h\xC3\xA9llo");
  xpc_dictionary_set_fd(message, "fd", fd);
  xpc_object_t inner = xpc_dictionary_create();
  xpc_dictionary_set_string(inner, "deep", "yes");
  xpc_dictionary_set_value(message, "nested", inner);
  // The outer dictionary holds its own reference to inner, so the local one is dropped here.
  xpc_release(inner);
  return message;
}

TEST(LXpcWire, EveryValueKindSurvivesEncodingAndDecoding) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  xpc_object_t message = EveryKind(ends[1]);
  std::vector<uint8_t> body;
  std::vector<int> fds;
  std::string error;
  // The descriptor travels beside the body rather than in it, so exactly one comes back for the
  // single "fd" entry.
  ASSERT_TRUE(LXpcEncodeDictionary(message, body, fds, error)) << error;
  ASSERT_EQ(fds.size(), 1u);
  xpc_release(message);

  xpc_object_t decoded = LXpcDecodeDictionary(body.data(), body.size(), fds.data(), fds.size(), error);
  ASSERT_NE(decoded, nullptr) << error;
  // Ten entries set directly plus "nested" make 11.
  EXPECT_EQ(xpc_dictionary_get_count(decoded), 11u);
  EXPECT_TRUE(xpc_dictionary_get_bool(decoded, "bool"));
  EXPECT_EQ(xpc_dictionary_get_int64(decoded, "int64"), -5);
  EXPECT_EQ(xpc_dictionary_get_uint64(decoded, "uint64"), ~0ull);
  EXPECT_EQ(xpc_dictionary_get_double(decoded, "double"), 2.5);
  EXPECT_EQ(xpc_dictionary_get_date(decoded, "date"), 1234567890123456789ll);
  size_t length = 0;
  const void* data = xpc_dictionary_get_data(decoded, "data", &length);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(data, "\0\1\2", 3), 0);
  EXPECT_NE(xpc_dictionary_get_data(decoded, "empty data", &length), nullptr);
  EXPECT_EQ(length, 0u);
  // Byte 15 is the last of the 16 UUID bytes, set to 16 above, so a shifted or shortened copy
  // fails.
  EXPECT_EQ(xpc_dictionary_get_uuid(decoded, "uuid")[15], 16);
  EXPECT_STREQ(xpc_dictionary_get_string(decoded, "string"), "h\xC3\xA9llo");
  EXPECT_STREQ(xpc_dictionary_get_string(xpc_dictionary_get_value(decoded, "nested"), "deep"), "yes");
  int fd = xpc_dictionary_dup_fd(decoded, "fd");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);  // the descriptor still reaches the pipe
  char byte = 0;
  ASSERT_EQ(read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(fd);
  xpc_release(decoded);
  close(ends[0]);
  close(ends[1]);
}

TEST(LXpcWire, MismatchedGettersGiveThePlatformResults) {
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_string(message, "text", "abc");
  // 99 is a sentinel: a data getter on a string must reset the length to 0, not leave it.
  size_t length = 99;
  EXPECT_FALSE(xpc_dictionary_get_bool(message, "text"));
  EXPECT_EQ(xpc_dictionary_get_int64(message, "text"), 0);
  EXPECT_EQ(xpc_dictionary_get_uint64(message, "missing"), 0u);
  EXPECT_EQ(xpc_dictionary_get_double(message, "text"), 0.0);
  EXPECT_EQ(xpc_dictionary_get_data(message, "text", &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(xpc_dictionary_get_uuid(message, "text"), nullptr);
  EXPECT_EQ(xpc_dictionary_get_string(message, "missing"), nullptr);
  EXPECT_EQ(xpc_dictionary_dup_fd(message, "text"), -1);
  EXPECT_EQ(xpc_dictionary_create_reply(message), nullptr);  // not a request
  xpc_dictionary_set_int64(message, "text", 7);               // replaces
  EXPECT_EQ(xpc_dictionary_get_int64(message, "text"), 7);
  xpc_dictionary_set_value(message, "text", nullptr);  // removes
  EXPECT_EQ(xpc_dictionary_get_count(message), 0u);
  xpc_release(message);
}

// A valid body with one descriptor, to be broken in the cases below.
struct Encoded {
  std::vector<uint8_t> body;
  std::vector<int> fds;
};

// Uses standard input as the descriptor. The fds it returns stay with the caller, which closes
// them.
Encoded EncodeSmall() {
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_string(message, "name", "value");
  xpc_dictionary_set_fd(message, "fd", 0);
  Encoded encoded;
  std::string error;
  EXPECT_TRUE(LXpcEncodeDictionary(message, encoded.body, encoded.fds, error));
  xpc_release(message);
  return encoded;
}

TEST(LXpcWire, EveryTruncationIsRefusedAndClosesTheDescriptors) {
  Encoded valid = EncodeSmall();
  // Every prefix from zero bytes up to one byte short must fail. Each attempt passes a fresh
  // duplicate of standard input, which the decoder must close even when the cut falls before the
  // descriptor entry.
  for (size_t length = 0; length < valid.body.size(); ++length) {
    int fd = dup(0);
    std::string error;
    EXPECT_EQ(LXpcDecodeDictionary(valid.body.data(), length, &fd, 1, error), nullptr) << "length " << length;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(IsOpen(fd)) << "descriptor leaked at length " << length;
  }
  for (int fd : valid.fds) close(fd);
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(uint8_t(v));
  return bytes;
}

TEST(LXpcWire, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    size_t fdCount;
  };
  // count, then per entry: key length (with terminator), key, tag, value
  const Case cases[] = {
      {"unknown value type", Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 99, 0}), 0},
      {"string without terminator", Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 8, 2, 0, 0, 0, 'a', 'b'}), 0},
      {"string with a zero inside", Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 8, 3, 0, 0, 0, 'a', 0, 0}), 0},
      {"key without terminator", Bytes({1, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 1}), 0},
      {"data longer than the frame", Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 6, 255, 255, 255, 255, 1}), 0},
      {"bool other than 0 or 1", Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 1, 2}), 0},
      {"more entries than bytes", Bytes({255, 255, 255, 255, 2, 0, 0, 0, 'k', 0, 1, 1}), 0},
      {"key appears twice", Bytes({2, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 1, 1, 2, 0, 0, 0, 'k', 0, 1, 0}), 0},
      {"bytes after the dictionary", Bytes({0, 0, 0, 0, 7}), 0},
      {"descriptor index beyond those sent", Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 9, 1, 0, 0, 0}), 1},
      {"descriptor named twice", Bytes({2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 9, 0, 0, 0, 0, 2, 0, 0, 0, 'b', 0, 9, 0, 0, 0, 0}), 1},
      {"descriptor sent but not named", Bytes({0, 0, 0, 0}), 1},
  };
  // Each case gets fdCount fresh duplicates of standard input so the refusal can be checked to
  // close them. In "more entries than bytes", the count bytes 255,255,255,255 read as 4294967295
  // entries, far more than 12 bytes hold. In "descriptor sent but not named", an empty dictionary
  // arrives with one descriptor nothing refers to.
  for (const Case& c : cases) {
    std::vector<int> fds;
    for (size_t i = 0; i < c.fdCount; ++i) fds.push_back(dup(0));
    std::string error;
    EXPECT_EQ(LXpcDecodeDictionary(c.body.data(), c.body.size(), fds.data(), fds.size(), error), nullptr) << c.what;
    for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << c.what << ": descriptor leaked";
  }

  // Dictionaries nested beyond the limit.
  std::vector<uint8_t> deep;
  // level runs from 0 to kLXpcMaxDepth + 1, so kLXpcMaxDepth + 2 single-entry dictionaries, each
  // holding "d" with tag 10, nest in one another, and the empty dictionary appended next closes
  // the innermost.
  for (int level = 0; level <= kLXpcMaxDepth + 1; ++level) {
    std::vector<uint8_t> entry = Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'd', 0, 10});
    deep.insert(deep.end(), entry.begin(), entry.end());
  }
  std::vector<uint8_t> zero = Bytes({0, 0, 0, 0});
  deep.insert(deep.end(), zero.begin(), zero.end());
  std::string error;
  EXPECT_EQ(LXpcDecodeDictionary(deep.data(), deep.size(), nullptr, 0, error), nullptr);
  EXPECT_EQ(error, "dictionaries nest too deeply");
}

TEST(LXpcWire, HeadersBreakingARuleAreRefused) {
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"bad magic", 0, Bytes({'X'})},
      {"unsupported version", 4, Bytes({2, 0})},
      {"unknown kind", 6, Bytes({9, 0})},
      {"larger than 256 MiB", 16, Bytes({1, 0, 0, 16})},
      {"more than 64 descriptors", 20, Bytes({65, 0, 0, 0})},
  };
  // A valid message header with a four-byte body must parse first, so each case below fails only
  // through the field it overwrites.
  LXpcFrameHeader header;
  header.kind = kLXpcFrameMessage;
  header.bodyLength = 4;
  uint8_t valid[kLXpcHeaderSize];
  LXpcWriteHeader(header, valid);
  LXpcFrameHeader parsed;
  std::string error;
  ASSERT_TRUE(LXpcReadHeader(valid, parsed, error));
  // For example, bytes 1,0,0,16 at offset 16 make the body length 0x10000001, one byte over 256
  // MiB, and 65 at offset 20 asks for one descriptor more than 64.
  for (const Case& c : cases) {
    uint8_t broken[kLXpcHeaderSize];
    std::memcpy(broken, valid, sizeof broken);
    std::memcpy(broken + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(LXpcReadHeader(broken, parsed, error)) << c.what;
  }
  header.kind = kLXpcFrameRequest;  // a request needs an id
  LXpcWriteHeader(header, valid);
  EXPECT_FALSE(LXpcReadHeader(valid, parsed, error));
}

}  // namespace

namespace {

// The example frame of docs/protocol.md, byte for byte.
TEST(LXpcWire, TheDocumentedExampleFrameDecodes) {
  // Header: magic in bytes 0–3, version 1, kind 2 (a request), id 1 at offset 8, body length 0x18
  // = 24 at offset 16, 24 header bytes in all. Body: one entry, key length 7 for "NUMBER" and its
  // terminator, tag 2, then 42 in eight little-endian bytes.
  const std::vector<uint8_t> frame = Bytes({0x56, 0x48, 0x58, 0x50, 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 0, 0, 0, 0,
                                            1, 0, 0, 0, 7, 0, 0, 0, 'N', 'U', 'M', 'B', 'E', 'R', 0, 2, 0x2A, 0, 0, 0, 0, 0, 0, 0});
  LXpcFrameHeader header;
  std::string error;
  ASSERT_TRUE(LXpcReadHeader(frame.data(), header, error)) << error;
  EXPECT_EQ(header.kind, kLXpcFrameRequest);
  EXPECT_EQ(header.id, 1u);
  ASSERT_EQ(header.bodyLength, frame.size() - kLXpcHeaderSize);
  xpc_object_t message = LXpcDecodeDictionary(frame.data() + kLXpcHeaderSize, header.bodyLength, nullptr, 0, error);
  ASSERT_NE(message, nullptr) << error;
  EXPECT_EQ(xpc_dictionary_get_int64(message, "NUMBER"), 42);
  xpc_release(message);
}

}  // namespace
