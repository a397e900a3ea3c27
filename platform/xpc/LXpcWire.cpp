/*
 * Turns a dictionary into a frame body and back, and writes and checks the 24-byte frame header.
 * The Encoder walks the dictionary depth-first and appends little-endian fields to the caller's
 * body. It duplicates each descriptor it sends into the caller's fds, and with a splice list it
 * lists large data bytes there instead of copying them. The Decoder moves a cursor through the
 * body, checks every read against the bytes left, and claims each descriptor by its index once.
 * Decode then requires that the body is fully consumed and every descriptor is named, and on
 * failure it closes whatever no value took.
 */
#include "platform/xpc/LXpcWire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/xpc/LXpcSealedMemory.h"
#include "platform/xpc/LXpcSharedMemory.h"

namespace {

// Every multi-byte field is little-endian, lowest byte first: PutU16(out, 0x0102) writes 02 01.
void PutU16(uint8_t* out, uint16_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}
void PutU64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* in) { return uint16_t(in[0] | in[1] << 8); }
uint32_t GetU32(const uint8_t* in) {
  uint32_t v = 0;
  // Builds the value from the highest byte down, so the bytes 01 00 00 00 read as 1, mirroring
  // PutU32.
  for (int i = 3; i >= 0; --i) v = v << 8 | in[i];
  return v;
}
uint64_t GetU64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

// One Encoder encodes one top-level dictionary; its values count and splicedBytes run across every
// nesting level, so the limits apply to the frame as a whole.
class Encoder {
 public:
  Encoder(std::vector<uint8_t>& out, std::vector<int>& descriptors, std::vector<LXpcSplice>* largeValues)
      : body(out), fds(descriptors), splices(largeValues), start(out.size()) {}

  bool Dictionary(xpc_object_t dictionary, int depth) {
    if (depth > kLXpcMaxDepth) return Fail("dictionaries nest too deeply");
    // Counted before any entry is written, so a frame with too many values fails without encoding
    // the rest.
    values += dictionary->entries.size();
    if (values > kLXpcMaxValues) return Fail("more values than a frame may hold");
    U32(uint32_t(dictionary->entries.size()));
    for (const auto& [key, value] : dictionary->entries) {
      // The key's length includes its terminating zero, which the decoder's Text requires as the
      // last and only zero byte.
      U32(uint32_t(key.size() + 1));
      Bytes(key.c_str(), key.size() + 1);
      if (!Value(value, depth)) return false;
    }
    // Only bytes appended since start are counted, plus everything sent beside the body, so a 200
    // MiB body with a 100 MiB shared value is refused.
    if (body.size() - start + splicedBytes > kLXpcMaxBody) return Fail("message larger than 256 MiB");
    return true;
  }

  std::string error;

 private:
  size_t values = 0;

  bool Value(xpc_object_t value, int depth) {
    switch (value->type) {
      // Each case appends through comma expressions and then yields true; only Fail returns false.
      case XPC_TYPE_BOOL: return Tag(kLXpcTagBool), Byte(value->integer ? 1 : 0), true;
      case XPC_TYPE_INT64: return Tag(kLXpcTagInt64), U64(uint64_t(value->integer)), true;
      case XPC_TYPE_UINT64: return Tag(kLXpcTagUInt64), U64(value->unsignedInteger), true;
      case XPC_TYPE_DATE: return Tag(kLXpcTagDate), U64(uint64_t(value->integer)), true;
      case XPC_TYPE_DOUBLE: {
        uint64_t bits;
        // The double travels as its bit pattern, copied with memcpy, and the decoder restores it
        // the same way, so NaN payloads and -0.0 survive.
        std::memcpy(&bits, &value->real, 8);
        return Tag(kLXpcTagDouble), U64(bits), true;
      }
      case XPC_TYPE_DATA: {
        size_t length = value->DataLength();
        // Checked here because the length is written as a 32-bit field below.
        if (length > kLXpcMaxBody) return Fail("message larger than 256 MiB");
        // A sealed value goes as a descriptor only while fewer than kLXpcMaxDescriptors are
        // queued; otherwise it falls through and is sent as a shared value or as inline bytes. The
        // duplicate is the caller's to close, and the value keeps its own descriptor.
        if (value->sealedFd >= 0 && fds.size() < kLXpcMaxDescriptors) {
          int copy = fcntl(value->sealedFd, F_DUPFD_CLOEXEC, 0);
          if (copy < 0) return Fail("descriptor cannot be duplicated");
          // The index written is the slot the duplicate is about to take in fds, which is how the
          // decoder pairs body and descriptor.
          Tag(kLXpcTagSealedData), U32(uint32_t(fds.size())), U32(uint32_t(length));
          fds.push_back(copy);
          splicedBytes += length;  // toward the frame's limit
          return true;
        }
        if (value->sharedFile && fds.size() < kLXpcMaxDescriptors) {
          int copy = fcntl(value->sharedFile->Descriptor(), F_DUPFD_CLOEXEC, 0);
          if (copy < 0) return Fail("descriptor cannot be duplicated");
          // The offset is a full 64-bit field, while the length stays 32-bit because it was
          // already bounded by kLXpcMaxBody.
          Tag(kLXpcTagSharedData), U32(uint32_t(fds.size())), U64(value->sharedFileOffset), U32(uint32_t(length));
          fds.push_back(copy);
          splicedBytes += length;
          return true;
        }
        // The tag and length are always in the body. With splices, the bytes are left out and the
        // splice records body.size(), the position right after the length where the writer must
        // insert them.
        Tag(kLXpcTagData), U32(uint32_t(length));
        if (splices && length >= kLXpcLargeValue && splices->size() < kMaxSplices) {
          // The splice points into the value's own bytes, so the dictionary must stay alive until
          // the frame has been written.
          splices->push_back({body.size(), value->DataBytes(), length});
          splicedBytes += length;
          return true;
        }
        return Bytes(value->DataBytes(), length), true;
      }
      case XPC_TYPE_UUID: return Tag(kLXpcTagUUID), Bytes(value->bytes.data(), 16), true;
      case XPC_TYPE_STRING:
        if (value->bytes.size() > kLXpcMaxBody) return Fail("message larger than 256 MiB");
        // The string's stored bytes are written as they are, with the length counting all of them;
        // the decoder requires the last byte to be the only zero.
        Tag(kLXpcTagString), U32(uint32_t(value->bytes.size()));
        return Bytes(value->bytes.data(), value->bytes.size()), true;
      case XPC_TYPE_FD: {
        // Unlike data values, a plain descriptor has no inline fallback, so a 65th one fails the
        // whole encoding.
        if (fds.size() >= kLXpcMaxDescriptors) return Fail("more than 64 descriptors");
        int copy = fcntl(value->fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return Fail("descriptor cannot be duplicated");
        Tag(kLXpcTagFd), U32(uint32_t(fds.size()));
        fds.push_back(copy);
        return true;
      }
      case XPC_TYPE_DICTIONARY: return Tag(kLXpcTagDictionary), Dictionary(value, depth + 1);
      default: return Fail("value of a kind that does not travel");
    }
  }
  // Keeps the first reason only, so the false returns that unwind through the enclosing
  // dictionaries do not overwrite it.
  bool Fail(const char* reason) {
    if (error.empty()) error = reason;
    return false;
  }
  void Tag(LXpcValueTag tag) { body.push_back(tag); }
  void Byte(uint8_t b) { body.push_back(b); }
  void U32(uint32_t v) {
    size_t at = body.size();
    body.resize(at + 4);
    PutU32(&body[at], v);
  }
  void U64(uint64_t v) {
    size_t at = body.size();
    body.resize(at + 8);
    PutU64(&body[at], v);
  }
  void Bytes(const void* bytes, size_t count) {
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    body.insert(body.end(), from, from + count);
  }

  static constexpr size_t kMaxSplices = 64;

  std::vector<uint8_t>& body;
  std::vector<int>& fds;
  std::vector<LXpcSplice>* splices;
  size_t start;
  size_t splicedBytes = 0;
};

// Reads one body through the cursor at. storage is set only when the body is shared, and used
// marks which received descriptors a value has taken.
class Decoder {
 public:
  Decoder(const uint8_t* body, size_t length, const int* descriptors, size_t descriptorCount,
          std::shared_ptr<const uint8_t[]> sharedBody)
      : at(body), end(body + length), fds(descriptors), used(descriptorCount, false), storage(std::move(sharedBody)) {}

  xpc_object_t Dictionary(int depth) {
    if (depth > kLXpcMaxDepth) return Fail("dictionaries nest too deeply");
    uint32_t count;
    if (!U32(count)) return nullptr;
    // Each entry takes at least 7 bytes (key length, a one-character key, a tag and a byte).
    if (count > size_t(end - at) / 7) return Fail("more entries than bytes");
    xpc_object_t dictionary = xpc_dictionary_create();
    for (uint32_t i = 0; i < count; ++i) {
      std::string key;
      xpc_object_t value = nullptr;
      // On failure the failing value was never added; releasing the dictionary frees the entries
      // already in it, with any descriptors they took.
      if (!Text(key, "key") || !(value = Value(depth))) {
        xpc_release(dictionary);
        return nullptr;
      }
      if (dictionary->entries.count(key)) {
        // The duplicate's value is released rather than leaked, which also disposes of a
        // descriptor it may have claimed.
        xpc_release(value);
        xpc_release(dictionary);
        return Fail("key appears twice");
      }
      dictionary->entries.emplace(std::move(key), value);
    }
    return dictionary;
  }

  bool AtEnd() const { return at == end; }
  bool AllDescriptorsUsed() const {
    for (bool u : used)
      if (!u) return false;
    return true;
  }
  // Descriptors not yet handed to a value.
  void CloseUnused() {
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) close(fds[i]);
  }
  std::string error;
  size_t fileBytes = 0;  // of the values read or mapped from memory files

 private:
  size_t values = 0;

  xpc_object_t Value(int depth) {
    // Each decoded value costs a few hundred bytes however small its encoding: their number is
    // bounded so that a frame cannot make its receiver grow many times its own size.
    if (++values > kLXpcMaxValues) return Fail("more values than a frame may hold");
    uint8_t tag;
    if (!Byte(tag)) return nullptr;
    switch (tag) {
      case kLXpcTagBool: {
        uint8_t b;
        if (!Byte(b)) return nullptr;
        // Only 0 and 1 are accepted, so each bool has exactly one encoding.
        if (b > 1) return Fail("bool other than 0 or 1");
        return Scalar(XPC_TYPE_BOOL, b);
      }
      case kLXpcTagInt64:
      case kLXpcTagDate: {
        uint64_t v;
        if (!U64(v)) return nullptr;
        // The unsigned bits are reinterpreted, so a negative int64 round-trips unchanged.
        return Scalar(tag == kLXpcTagInt64 ? XPC_TYPE_INT64 : XPC_TYPE_DATE, int64_t(v));
      }
      case kLXpcTagUInt64: {
        uint64_t v;
        if (!U64(v)) return nullptr;
        auto* object = new LXpcObject(XPC_TYPE_UINT64);
        object->unsignedInteger = v;
        return object;
      }
      case kLXpcTagDouble: {
        uint64_t bits;
        if (!U64(bits)) return nullptr;
        auto* object = new LXpcObject(XPC_TYPE_DOUBLE);
        std::memcpy(&object->real, &bits, 8);
        return object;
      }
      case kLXpcTagData: {
        uint32_t length;
        if (!U32(length)) return nullptr;
        if (length > size_t(end - at)) return Fail("data longer than the frame");
        auto* object = new LXpcObject(XPC_TYPE_DATA);
        // Values of kLXpcLargeValue bytes or more point into the shared body and keep it alive
        // through sharedStorage; smaller ones, or any value in an unshared body, are copied.
        if (storage && length >= kLXpcLargeValue) {
          object->sharedStorage = storage;
          object->sharedBytes = at;
          object->sharedLength = length;
        } else {
          object->bytes.assign(at, at + length);
        }
        at += length;
        return object;
      }
      case kLXpcTagUUID: {
        if (size_t(end - at) < 16) return Fail("truncated UUID");
        auto* object = new LXpcObject(XPC_TYPE_UUID);
        object->bytes.assign(at, at + 16);
        at += 16;
        return object;
      }
      case kLXpcTagString: {
        std::string text;
        if (!Text(text, "string")) return nullptr;
        auto* object = new LXpcObject(XPC_TYPE_STRING);
        // The stored bytes include the terminator, matching what the encoder writes for a string.
        object->bytes.assign(text.c_str(), text.c_str() + text.size() + 1);
        return object;
      }
      case kLXpcTagFd: {
        uint32_t index;
        if (!U32(index) || !Claim(index)) return nullptr;
        auto* object = new LXpcObject(XPC_TYPE_FD);
        // From here the value owns this descriptor; Claim has marked it so that CloseUnused skips
        // it.
        object->fd = fds[index];
        return object;
      }
      case kLXpcTagSealedData: {
        uint32_t index, length;
        if (!U32(index) || !U32(length)) return nullptr;
        // Written as a subtraction because fileBytes never exceeds kLXpcMaxBody, so the sum cannot
        // overflow. The check comes before Claim, so a refused descriptor stays unused and is
        // closed by CloseUnused.
        if (length > kLXpcMaxBody - fileBytes) return Fail("message larger than 256 MiB");
        if (!Claim(index)) return nullptr;
        std::string refused;
        xpc_object_t object = LXpcMapSealedData(fds[index], length, refused);
        // Fail copies the reason into error before refused goes out of scope.
        if (!object) return Fail(refused.c_str());
        fileBytes += length;
        return object;
      }
      case kLXpcTagSharedData: {
        uint32_t index, length;
        uint64_t offset;
        if (!U32(index) || !U64(offset) || !U32(length)) return nullptr;
        if (length > kLXpcMaxBody - fileBytes) return Fail("message larger than 256 MiB");
        if (!Claim(index)) return nullptr;
        std::string refused;
        // LXpcReadSharedData closes the descriptor whether or not it succeeds, and Claim has
        // already marked it used, so it is not closed twice.
        xpc_object_t object = LXpcReadSharedData(fds[index], offset, length, refused);
        if (!object) return Fail(refused.c_str());
        fileBytes += length;
        return object;
      }
      case kLXpcTagDictionary:
        return Dictionary(depth + 1);
      default:
        return Fail("unknown value type");
    }
  }

  // A descriptor named by its index, each once; it belongs to the value from here on.
  bool Claim(uint32_t index) {
    // Each index may be named only once; any index at or beyond the count received is refused.
    if (index >= used.size()) return Fail("descriptor index beyond those sent");
    if (used[index]) return Fail("descriptor named twice");
    used[index] = true;
    return true;
  }

  static xpc_object_t Scalar(xpc_type_t type, int64_t value) {
    auto* object = new LXpcObject(type);
    object->integer = value;
    return object;
  }
  // A length-prefixed text whose last byte, and only that one, is the terminator.
  bool Text(std::string& text, const char* what) {
    uint32_t length;
    if (!U32(length)) return false;
    // The length counts the terminator, so "ab" travels as length 3 followed by 'a', 'b', 0; a
    // length of 0 cannot hold a terminator.
    if (length == 0 || length > size_t(end - at)) return Fail(what, " longer than the frame or empty");
    if (at[length - 1] != 0) return Fail(what, " without terminator");
    if (std::memchr(at, 0, length - 1)) return Fail(what, " with a zero inside");
    text.assign(reinterpret_cast<const char*>(at), length - 1);
    at += length;
    return true;
  }
  bool Byte(uint8_t& v) {
    if (at == end) return Fail("truncated");
    v = *at++;
    return true;
  }
  bool U32(uint32_t& v) {
    // The distance is compared as a pointer difference, so a large length can never wrap past end.
    if (end - at < 4) return Fail("truncated");
    v = GetU32(at);
    at += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    if (end - at < 8) return Fail("truncated");
    v = GetU64(at);
    at += 8;
    return true;
  }
  // Converts to a null value or to false, whichever the failing step returns.
  struct Failure {
    // Lets a single Fail call serve as the return value of both the bool helpers and the
    // object-returning readers.
    operator xpc_object_t() const { return nullptr; }
    operator bool() const { return false; }
  };
  Failure Fail(const char* reason, const char* more = "") {
    if (error.empty()) error = std::string(reason) + more;
    return {};
  }

  const uint8_t* at;
  const uint8_t* end;
  const int* fds;
  std::vector<bool> used;
  std::shared_ptr<const uint8_t[]> storage;  // null when the body is not shared
};

}  // namespace

// The layout is magic at 0, version at 4, kind at 6, id at 8, body length at 16 and descriptor
// count at 20, for 24 bytes in all; the caller's buffer must hold kLXpcHeaderSize bytes.
void LXpcWriteHeader(const LXpcFrameHeader& header, uint8_t* out) {
  PutU32(out, kLXpcMagic);
  PutU16(out + 4, kLXpcVersion);
  PutU16(out + 6, header.kind);
  PutU64(out + 8, header.id);
  PutU32(out + 16, header.bodyLength);
  PutU32(out + 20, header.descriptorCount);
}

bool LXpcReadHeader(const uint8_t* in, LXpcFrameHeader& header, std::string& error) {
  // Magic and version are checked before any other field is interpreted, because the rest of the
  // layout depends on them.
  if (GetU32(in) != kLXpcMagic) return error = "not a frame (bad magic)", false;
  if (GetU16(in + 4) != kLXpcVersion) return error = "unsupported protocol version", false;
  header.kind = GetU16(in + 6);
  header.id = GetU64(in + 8);
  header.bodyLength = GetU32(in + 16);
  header.descriptorCount = GetU32(in + 20);
  // Only kinds 1 to 4 are accepted; the enum's values are contiguous, so a range check covers
  // them.
  if (header.kind < kLXpcFrameMessage || header.kind > kLXpcFrameGoodbye) return error = "unknown frame kind", false;
  if (header.bodyLength > kLXpcMaxBody) return error = "frame larger than 256 MiB", false;
  if (header.descriptorCount > kLXpcMaxDescriptors) return error = "more than 64 descriptors", false;
  // An id of 0 is allowed only for messages and goodbyes, which expect no reply.
  if ((header.kind == kLXpcFrameRequest || header.kind == kLXpcFrameReply) && header.id == 0)
    return error = "request or reply without an id", false;
  return true;
}

bool LXpcEncodeDictionary(xpc_object_t dictionary, std::vector<uint8_t>& body, std::vector<int>& fds,
                          std::string& error, std::vector<LXpcSplice>* splices) {
  Encoder encoder(body, fds, splices);
  if (encoder.Dictionary(dictionary, 0)) return true;
  // Every descriptor in fds is closed and the vector emptied, including any the caller had put
  // there before the call.
  for (int fd : fds) close(fd);
  fds.clear();
  error = encoder.error;
  return false;
}

namespace {

// The checks run in order: the dictionary must decode, the body must be fully consumed, and every
// descriptor must be used. fileBytes is added to only on success.
xpc_object_t Decode(const uint8_t* body, size_t length, const int* fds, size_t fdCount, std::string& error,
                    std::shared_ptr<const uint8_t[]> storage, size_t* fileBytes) {
  Decoder decoder(body, length, fds, fdCount, std::move(storage));
  xpc_object_t dictionary = decoder.Dictionary(0);
  if (dictionary && !decoder.AtEnd()) error = "bytes after the dictionary";
  else if (dictionary && !decoder.AllDescriptorsUsed()) error = "descriptor count does not match";
  else if (dictionary) {
    if (fileBytes) *fileBytes += decoder.fileBytes;
    return dictionary;
  }
  else error = decoder.error;
  decoder.CloseUnused();
  xpc_release(dictionary);  // closes the descriptors its values took
  return nullptr;
}

}  // namespace

xpc_object_t LXpcDecodeDictionary(const uint8_t* body, size_t length, const int* fds, size_t fdCount,
                                  std::string& error, size_t* fileBytes) {
  // Without shared storage every data value is copied out of the body.
  return Decode(body, length, fds, fdCount, error, nullptr, fileBytes);
}

xpc_object_t LXpcDecodeDictionary(const std::shared_ptr<const uint8_t[]>& body, size_t length, const int* fds,
                                  size_t fdCount, std::string& error, size_t* fileBytes) {
  // The body's shared pointer doubles as the storage that large data values hold, so the body
  // outlives the buffer it came from for as long as such a value exists.
  return Decode(body.get(), length, fds, fdCount, error, body, fileBytes);
}
