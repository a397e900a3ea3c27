/*
 * Converts between the program's value lists and platform dictionaries, with each direction
 * steered by a declared key table rather than by the values. Writing looks up each value's key by
 * exact name and uses the key's type. Reading walks the keys, fetches each present entry with the
 * declared type and records beside it the kind the sender used. Numbers are narrowed to 32 bits on
 * both paths by SignExtended and TruncateDouble.
 */
#include "xpc/LXPCData.h"

#include <cmath>
#include <cstring>

#include "platform/xpc/LXpcObject.h"

namespace {

// The search is linear and case-sensitive, and the first declared key with the name wins, so a
// later duplicate is never used.
const LXPCDictionaryKeyListable* FindKey(const LList<LXPCDictionaryKeyListable>& keys, const char* name) {
  for (auto it = keys.Begin(); it; ++it)
    if (std::strcmp(it->szName, name) == 0) return it.Get();
  return nullptr;
}

// Keeps the low 32 bits as a signed number: 4294967295 gives -1, 2147483648 gives -2147483648, and
// higher bits are dropped.
int64_t SignExtended(long value) { return int64_t(int32_t(uint32_t(value))); }

// The double truncated toward zero; values outside the 32-bit range (and NaN) give the most
// negative number, as the processor's conversion does.
long TruncateDouble(double value) {
  // The negated test also catches NaN, whose comparisons are all false. For example, 3.9 gives 3,
  // -3.9 gives -3, and 3e9 gives INT32_MIN.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return long(int32_t(value));
}

// The kind of a received value, and its number in all 64 bits where it has one.
LXPCDataType SentType(xpc_object_t value, int64_t& number) {
  switch (xpc_get_type(value)) {
    case XPC_TYPE_BOOL: number = value->integer; return LXPCDataTypeBool;
    case XPC_TYPE_INT64: number = value->integer; return LXPCDataTypeInt64;
    case XPC_TYPE_UINT64: number = int64_t(value->unsignedInteger); return LXPCDataTypeUInt64;
    // Double, data, UUID, string and descriptor values leave number as the caller had it.
    case XPC_TYPE_DOUBLE: return LXPCDataTypeDouble;
    case XPC_TYPE_DATE: number = value->integer; return LXPCDataTypeDate;
    case XPC_TYPE_DATA: return LXPCDataTypeData;
    case XPC_TYPE_UUID: return LXPCDataTypeUUID;
    case XPC_TYPE_STRING: return LXPCDataTypeString;
    case XPC_TYPE_FD: return LXPCDataTypeFileDescriptor;
    default: return LXPCDataTypeNone;
  }
}

}  // namespace

LXPCDataListable* CreateXPCData(const char* name, LXPCDataType type, long value, unsigned long size) {
  auto* data = new LXPCDataListable;
  data->SetName(name);
  data->eType = type;
  data->nValue = value;
  data->nSize = uint32_t(size);
  return data;
}

LXPCDataListable* CreateXPCData(const LXPCDictionaryKeyListable& key, long value, unsigned long size) {
  return CreateXPCData(key.szName, key.eType, value, size);
}

void SetXPCDictionary(void* dictionary, LList<LXPCDictionaryKeyListable>& keys, const LList<LXPCDataListable>& values) {
  auto* target = static_cast<xpc_object_t>(dictionary);
  for (auto it = values.Begin(); it; ++it) {
    const LXPCDictionaryKeyListable* key = FindKey(keys, it->szName);
    if (!key) continue;
    const char* name = it->szName;
    const void* address = reinterpret_cast<const void*>(it->nValue);
    // The key's declared type decides the form, not the value's own eType, so a value under a Bool
    // key goes out as a bool whatever it was built as.
    switch (key->eType) {
      case LXPCDataTypeBool: xpc_dictionary_set_bool(target, name, it->nValue != 0); break;
      case LXPCDataTypeInt64: xpc_dictionary_set_int64(target, name, SignExtended(it->nValue)); break;
      // nValue 4294967295 is sign-extended to -1 and then written as 18446744073709551615.
      case LXPCDataTypeUInt64: xpc_dictionary_set_uint64(target, name, uint64_t(SignExtended(it->nValue))); break;
      case LXPCDataTypeDate: xpc_dictionary_set_date(target, name, SignExtended(it->nValue)); break;
      // Only the low 32 bits go out, as a whole-number double: nValue 7 is written as 7.0.
      case LXPCDataTypeDouble: xpc_dictionary_set_double(target, name, double(int32_t(uint32_t(it->nValue)))); break;
      case LXPCDataTypeData:
        // A value made beforehand takes precedence over the bytes at nValue and nSize.
        if (it->pValue)
          xpc_dictionary_set_value(target, name, static_cast<xpc_object_t>(it->pValue));
        else
          xpc_dictionary_set_data(target, name, address, it->nSize);
        break;
      case LXPCDataTypeUUID: xpc_dictionary_set_uuid(target, name, static_cast<const unsigned char*>(address)); break;
      case LXPCDataTypeString: xpc_dictionary_set_string(target, name, static_cast<const char*>(address)); break;
      case LXPCDataTypeFileDescriptor: xpc_dictionary_set_fd(target, name, int(it->nValue)); break;
      default: break;
    }
  }
}

void GetXPCDictionary(void* dictionary, LList<LXPCDictionaryKeyListable>& keys, LList<LXPCDataListable>& values) {
  auto* source = static_cast<xpc_object_t>(dictionary);
  for (auto it = keys.Begin(); it; ++it) {
    const char* name = it->szName;
    xpc_object_t present = xpc_dictionary_get_value(source, name);
    // Absent keys add no record. Keys typed outside Bool through FileDescriptor also add none,
    // such as a table's empty-named None entry.
    if (!present || it->eType < LXPCDataTypeBool || it->eType > LXPCDataTypeFileDescriptor) continue;
    long value = 0;
    unsigned long size = 0;
    switch (it->eType) {
      case LXPCDataTypeBool: value = xpc_dictionary_get_bool(source, name) ? 1 : 0; break;
      case LXPCDataTypeInt64: value = SignExtended(long(xpc_dictionary_get_int64(source, name))); break;
      // An unsigned 4294967295 arrives here as -1, and its full value survives only in nSentValue.
      case LXPCDataTypeUInt64: value = SignExtended(long(xpc_dictionary_get_uint64(source, name))); break;
      case LXPCDataTypeDate: value = SignExtended(long(xpc_dictionary_get_date(source, name))); break;
      case LXPCDataTypeDouble: value = TruncateDouble(xpc_dictionary_get_double(source, name)); break;
      case LXPCDataTypeData: {
        size_t length = 0;
        value = reinterpret_cast<long>(xpc_dictionary_get_data(source, name, &length));
        size = length;
        break;
      }
      case LXPCDataTypeUUID: value = reinterpret_cast<long>(xpc_dictionary_get_uuid(source, name)); break;
      case LXPCDataTypeString: value = reinterpret_cast<long>(xpc_dictionary_get_string(source, name)); break;
      case LXPCDataTypeFileDescriptor: value = xpc_dictionary_dup_fd(source, name); break;
      default: break;
    }
    LXPCDataListable* record = CreateXPCData(*it, value, size);
    record->eSentType = SentType(present, record->nSentValue);
    // pValue is set only when bytes were found, and it points at the dictionary's own entry that
    // holds them.
    if (it->eType == LXPCDataTypeData && value) record->pValue = present;
    values.AddTop(record);
  }
}
