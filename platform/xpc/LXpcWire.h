#pragma once
// The frame format of the message channel (docs/protocol.md): a 24-byte header followed by one
// encoded dictionary; file descriptors travel beside the header as SCM_RIGHTS ancillary data.
// Decoding trusts nothing: every length is checked against what is left, and a frame that breaks a
// rule is refused as a whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/LXpcObject.h"

constexpr uint32_t kLXpcMagic = 0x50584856;  // "VHXP" in little-endian byte order
constexpr uint16_t kLXpcVersion = 1;
constexpr size_t kLXpcHeaderSize = 24;
constexpr uint32_t kLXpcMaxBody = 256u << 20;
constexpr uint32_t kLXpcMaxDescriptors = 64;
constexpr int kLXpcMaxDepth = 16;
// Values in one frame, at every level together.
constexpr size_t kLXpcMaxValues = 65536;

enum LXpcFrameKind : uint16_t {
  kLXpcFrameMessage = 1,  // no reply wanted
  kLXpcFrameRequest = 2,  // wants a reply carrying the same id
  kLXpcFrameReply = 3,
  kLXpcFrameGoodbye = 4,  // the service is ending; the body is an empty dictionary
};

enum LXpcValueTag : uint8_t {
  kLXpcTagBool = 1,
  kLXpcTagInt64 = 2,
  kLXpcTagUInt64 = 3,
  kLXpcTagDouble = 4,
  kLXpcTagDate = 5,
  kLXpcTagData = 6,
  kLXpcTagUUID = 7,
  kLXpcTagString = 8,
  kLXpcTagFd = 9,
  kLXpcTagDictionary = 10,
  kLXpcTagSealedData = 11,  // a data value in a sealed memory file sent as a descriptor
  kLXpcTagSharedData = 12,  // a data value read from a range of a memory file sent as a descriptor
};

struct LXpcFrameHeader {
  uint16_t kind = 0;
  uint64_t id = 0;
  uint32_t bodyLength = 0;
  uint32_t descriptorCount = 0;
};

void LXpcWriteHeader(const LXpcFrameHeader& header, uint8_t* out);
// False (with a reason) for a header that breaks a rule.
bool LXpcReadHeader(const uint8_t* in, LXpcFrameHeader& header, std::string& error);

// Bytes of a large data value that a sender writes straight from the message instead of copying
// them into the frame: they belong at offset `at` of the frame's bytes.
struct LXpcSplice {
  size_t at;
  const uint8_t* bytes;
  size_t length;
};

// Data values from this size on are spliced (when the caller takes splices) and, when decoded,
// share the frame's storage instead of being copied.
constexpr size_t kLXpcLargeValue = 64u << 10;

// Appends the encoding of dictionary to body and duplicates its descriptors into fds (owned by the
// caller), in the order the body refers to them; data values in sealed or shared memory files go
// as their files' descriptors while there is room for them (otherwise as their bytes). With
// splices, large data values are left out of body and listed there instead (they stay owned by the
// dictionary). False when it holds too many descriptors, nests too deeply or does not fit a frame
// (the values in memory files count toward the frame's 256 MiB).
bool LXpcEncodeDictionary(xpc_object_t dictionary, std::vector<uint8_t>& body, std::vector<int>& fds,
                          std::string& error, std::vector<LXpcSplice>* splices = nullptr);

// Decodes a body. The descriptors are taken over: on success each belongs to the value that names
// it, on failure all are closed. Every descriptor must be named exactly once. A sealed data value's
// descriptor must be a memory file sealed against writing, shrinking and growing, of the stated
// length (LXpcMapSealedData); its bytes are the file mapped read-only. A shared data value's
// descriptor must be a memory file holding the stated range, which is read into the value here
// and closed (LXpcReadSharedData). The bytes of all of a frame's values in memory files are added
// to *fileBytes when given.
xpc_object_t LXpcDecodeDictionary(const uint8_t* body, size_t length, const int* fds, size_t fdCount,
                                  std::string& error, size_t* fileBytes = nullptr);
// The same for a body in shared storage, which large data values then refer to instead of copying.
xpc_object_t LXpcDecodeDictionary(const std::shared_ptr<const uint8_t[]>& body, size_t length, const int* fds,
                                  size_t fdCount, std::string& error, size_t* fileBytes = nullptr);
