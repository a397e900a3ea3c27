/*
 * Builds reference-counted values and dictionaries of them. Each setter makes a new value with one
 * reference, stores it with xpc_dictionary_set_value (which retains it) and drops the creator's
 * reference, so the dictionary becomes its only owner. Getters return a value only when the key
 * exists with the expected type, and otherwise fall back to zero, false, null or -1. Descriptors
 * are duplicated close-on-exec both when stored and when taken out, so the object and each caller
 * close their own copies. A reply carries its request's id and a retained reference to its remote
 * connection.
 */
#include "platform/xpc/LXpcObject.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

// Error objects live for the whole process; their count never reaches zero.
LXpcObject* MakeError(LXpcErrorKind kind) {
  auto* error = new LXpcObject(XPC_TYPE_ERROR);
  error->integer = kind;
  // Starting at half of INT_MAX leaves a wide margin both for retains before overflow and for
  // releases before zero.
  error->references = INT_MAX / 2;
  return error;
}

// A missing dictionary, a missing key or a type mismatch all give null, which the getters turn
// into their defaults.
LXpcObject* Find(xpc_object_t dictionary, const char* key, xpc_type_t type) {
  if (!dictionary || dictionary->type != XPC_TYPE_DICTIONARY || !key) return nullptr;
  auto found = dictionary->entries.find(key);
  if (found == dictionary->entries.end() || found->second->type != type) return nullptr;
  return found->second;
}

// Transfers the new value's single reference to the dictionary.
void SetNew(xpc_object_t dictionary, const char* key, LXpcObject* value) {
  xpc_dictionary_set_value(dictionary, key, value);
  xpc_release(value);
}

}  // namespace

xpc_object_t const XPC_ERROR_CONNECTION_INVALID = MakeError(kLXpcConnectionInvalid);
xpc_object_t const XPC_ERROR_CONNECTION_INTERRUPTED = MakeError(kLXpcConnectionInterrupted);
xpc_object_t const XPC_ERROR_TERMINATION_IMMINENT = MakeError(kLXpcTerminationImminent);

// Owned descriptors are closed, and each entry and the remote connection lose the reference this
// object held.
LXpcObject::~LXpcObject() {
  if (fd >= 0) close(fd);
  if (sealedFd >= 0) close(sealedFd);
  for (auto& entry : entries) xpc_release(entry.second);
  xpc_release(remoteConnection);
}

xpc_object_t xpc_retain(xpc_object_t object) {
  // The increment can be relaxed; the acq_rel decrement makes every earlier write visible to the
  // thread that deletes.
  if (object) object->references.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void xpc_release(xpc_object_t object) {
  if (object && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// The object must not be null.
xpc_type_t xpc_get_type(xpc_object_t object) { return object->type; }

xpc_object_t xpc_dictionary_create() { return new LXpcObject(XPC_TYPE_DICTIONARY); }

xpc_object_t xpc_dictionary_create_reply(xpc_object_t original) {
  // Only a received request, with a nonzero requestId, gets a reply; otherwise there is none.
  if (!original || original->type != XPC_TYPE_DICTIONARY || original->requestId == 0) return nullptr;
  xpc_object_t reply = xpc_dictionary_create();
  reply->replyTo = original->requestId;
  reply->remoteConnection = xpc_retain(original->remoteConnection);
  return reply;
}

xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t dictionary) {
  return dictionary && dictionary->type == XPC_TYPE_DICTIONARY ? dictionary->remoteConnection : nullptr;
}

size_t xpc_dictionary_get_count(xpc_object_t dictionary) {
  return dictionary && dictionary->type == XPC_TYPE_DICTIONARY ? dictionary->entries.size() : 0;
}

void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value) {
  // A null value removes an existing key and adds nothing for a new one.
  if (!dictionary || dictionary->type != XPC_TYPE_DICTIONARY || !key) return;
  auto found = dictionary->entries.find(key);
  if (found != dictionary->entries.end()) {
    xpc_release(found->second);
    if (value)
      found->second = xpc_retain(value);
    else
      dictionary->entries.erase(found);
    return;
  }
  if (value) dictionary->entries.emplace(key, xpc_retain(value));
}

xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key) {
  if (!dictionary || dictionary->type != XPC_TYPE_DICTIONARY || !key) return nullptr;
  auto found = dictionary->entries.find(key);
  return found == dictionary->entries.end() ? nullptr : found->second;
}

void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value) {
  auto* object = new LXpcObject(XPC_TYPE_BOOL);
  object->integer = value;
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, int64_t value) {
  auto* object = new LXpcObject(XPC_TYPE_INT64);
  object->integer = value;
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value) {
  auto* object = new LXpcObject(XPC_TYPE_UINT64);
  object->unsignedInteger = value;
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_double(xpc_object_t dictionary, const char* key, double value) {
  auto* object = new LXpcObject(XPC_TYPE_DOUBLE);
  object->real = value;
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_date(xpc_object_t dictionary, const char* key, int64_t value) {
  auto* object = new LXpcObject(XPC_TYPE_DATE);
  object->integer = value;
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length) {
  // Null bytes with a nonzero length store nothing; null with length 0 stores an empty data value.
  if (!bytes && length) return;
  auto* object = new LXpcObject(XPC_TYPE_DATA);
  if (length) object->bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_uuid(xpc_object_t dictionary, const char* key, const unsigned char* uuid) {
  if (!uuid) return;
  auto* object = new LXpcObject(XPC_TYPE_UUID);
  object->bytes.assign(uuid, uuid + 16);
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* text) {
  if (!text) return;
  auto* object = new LXpcObject(XPC_TYPE_STRING);
  // The terminating NUL is stored too, so the getter can return the bytes as a C string.
  object->bytes.assign(text, text + std::strlen(text) + 1);
  SetNew(dictionary, key, object);
}

void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd) {
  // The dictionary holds its own duplicate; when duplication fails, nothing is stored.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  auto* object = new LXpcObject(XPC_TYPE_FD);
  object->fd = copy;
  SetNew(dictionary, key, object);
}

bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_BOOL);
  return value && value->integer != 0;
}

int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_INT64);
  return value ? value->integer : 0;
}

uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_UINT64);
  return value ? value->unsignedInteger : 0;
}

double xpc_dictionary_get_double(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_DOUBLE);
  return value ? value->real : 0;
}

int64_t xpc_dictionary_get_date(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_DATE);
  return value ? value->integer : 0;
}

const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_DATA);
  // Length reads 0 when the value is absent; DataLength and DataBytes supply the size and bytes.
  if (length) *length = value ? value->DataLength() : 0;
  if (!value) return nullptr;
  static const uint8_t empty = 0;  // an empty data value still has an address
  return value->DataLength() == 0 ? &empty : value->DataBytes();
}

const uint8_t* xpc_dictionary_get_uuid(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_UUID);
  // The returned pointers point into the stored value and stay valid only while the dictionary
  // still holds it.
  return value ? value->bytes.data() : nullptr;
}

const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_STRING);
  return value ? reinterpret_cast<const char*>(value->bytes.data()) : nullptr;
}

int xpc_dictionary_dup_fd(xpc_object_t dictionary, const char* key) {
  LXpcObject* value = Find(dictionary, key, XPC_TYPE_FD);
  // The caller owns and must close the returned descriptor; -1 when the key is missing or the
  // duplication fails.
  return value ? fcntl(value->fd, F_DUPFD_CLOEXEC, 0) : -1;
}
