#pragma once
// Reference-counted message values: dictionaries of named values (bool, int64, uint64, double, date,
// data, UUID, string, file descriptor), errors and connections. The functions keep the names the
// message layer calls; getters of a missing key or of a value of another kind give the platform's
// mismatch results (false, 0, no address, -1 for a descriptor).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum xpc_type_t {
  XPC_TYPE_DICTIONARY = 1,
  XPC_TYPE_BOOL,
  XPC_TYPE_INT64,
  XPC_TYPE_UINT64,
  XPC_TYPE_DOUBLE,
  XPC_TYPE_DATE,
  XPC_TYPE_DATA,
  XPC_TYPE_UUID,
  XPC_TYPE_STRING,
  XPC_TYPE_FD,
  XPC_TYPE_ERROR,
  XPC_TYPE_CONNECTION,
};

enum LXpcErrorKind { kLXpcConnectionInvalid = 1, kLXpcConnectionInterrupted = 2, kLXpcTerminationImminent = 3 };

class LXpcConnectionState;
class LXpcSharedBuffer;

struct LXpcObject {
  explicit LXpcObject(xpc_type_t kind) : type(kind) {}
  LXpcObject(const LXpcObject&) = delete;
  LXpcObject& operator=(const LXpcObject&) = delete;
  ~LXpcObject();

  std::atomic<int> references{1};
  const xpc_type_t type;
  int64_t integer = 0;          // bool (0/1), int64, date (nanoseconds since 1970), error kind
  uint64_t unsignedInteger = 0;
  double real = 0;
  std::vector<uint8_t> bytes;   // data; UUID (16 bytes); string (with its terminator)
  // A large data value received in a frame: its bytes inside the frame's storage, kept alive here.
  std::shared_ptr<const uint8_t[]> sharedStorage;
  const uint8_t* sharedBytes = nullptr;
  size_t sharedLength = 0;

  // A data value in a sealed memory file (LXpcSealedMemory.h): the file, owned, which the value
  // travels as; its bytes are the file mapped read-only (sharedStorage).
  int sealedFd = -1;
  // A data value naming a range of a reusable memory file (LXpcSharedMemory.h), which it travels
  // as; its bytes are the range in the file's mapping (sharedStorage).
  std::shared_ptr<LXpcSharedBuffer> sharedFile;
  uint64_t sharedFileOffset = 0;

  const uint8_t* DataBytes() const { return sharedStorage ? sharedBytes : bytes.data(); }
  size_t DataLength() const { return sharedStorage ? sharedLength : bytes.size(); }
  int fd = -1;                  // owned descriptor
  std::map<std::string, LXpcObject*> entries;  // dictionary; each value owned (retained)

  // A received dictionary: the connection it came on (retained) and, for a request that wants a
  // reply, its request number. A reply dictionary: the number of the request it answers.
  LXpcObject* remoteConnection = nullptr;
  uint64_t requestId = 0;
  uint64_t replyTo = 0;

  std::shared_ptr<LXpcConnectionState> connection;  // a connection object's state
};

using xpc_object_t = LXpcObject*;
using xpc_connection_t = LXpcObject*;

// The three connection errors; never freed.
extern xpc_object_t const XPC_ERROR_CONNECTION_INVALID;
extern xpc_object_t const XPC_ERROR_CONNECTION_INTERRUPTED;
extern xpc_object_t const XPC_ERROR_TERMINATION_IMMINENT;

xpc_object_t xpc_retain(xpc_object_t object);
void xpc_release(xpc_object_t object);
xpc_type_t xpc_get_type(xpc_object_t object);

xpc_object_t xpc_dictionary_create();
// A reply to a received request, or null when the dictionary is not a request that wants one.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original);
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t dictionary);
size_t xpc_dictionary_get_count(xpc_object_t dictionary);

// Takes its own reference to value; a null value removes the key.
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);

void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, int64_t value);
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value);
void xpc_dictionary_set_double(xpc_object_t dictionary, const char* key, double value);
void xpc_dictionary_set_date(xpc_object_t dictionary, const char* key, int64_t value);
// Setters copy what they are given; null bytes (with a length), a null UUID or a null string
// store nothing.
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length);
void xpc_dictionary_set_uuid(xpc_object_t dictionary, const char* key, const unsigned char* uuid);
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* text);
// Stores a duplicate of fd; an invalid descriptor stores nothing.
void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd);

bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key);
uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key);
double xpc_dictionary_get_double(xpc_object_t dictionary, const char* key);
int64_t xpc_dictionary_get_date(xpc_object_t dictionary, const char* key);
// The bytes stay valid while the dictionary holds the value.
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length);
const uint8_t* xpc_dictionary_get_uuid(xpc_object_t dictionary, const char* key);
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);
// A new descriptor (close-on-exec) the caller owns, or -1.
int xpc_dictionary_dup_fd(xpc_object_t dictionary, const char* key);
