#pragma once
// Messages inside the program: flat lists of named, typed values. Each side declares once which
// keys it reads and writes, with their types; SetXPCDictionary and GetXPCDictionary translate
// between a value list and a dictionary through those declarations, dropping undeclared keys.
// Numbers travel with 32-bit meaning: written sign-extended from 32 bits, read as the low 32 bits.

#include <cstdint>

#include "foundation/LArray.h"
#include "foundation/LList.h"
#include "foundation/LStringShort.h"

enum LXPCDataType : int32_t {
  LXPCDataTypeNone = 0,
  LXPCDataTypeBool = 1,
  LXPCDataTypeInt64 = 2,
  LXPCDataTypeUInt64 = 3,
  LXPCDataTypeDouble = 4,
  LXPCDataTypeDate = 5,
  LXPCDataTypeData = 6,
  LXPCDataTypeUUID = 7,
  LXPCDataTypeString = 8,
  LXPCDataTypeFileDescriptor = 9,
};

// One named value. nValue holds a signed 32-bit number for bool, integer, date, double and
// descriptor values, and the address of the bytes for data, UUID and string values.
struct LXPCData {
  char szName[kLStringShortSize] = {0};
  LXPCDataType eType = LXPCDataTypeNone;
  long nValue = -1;
  uint32_t nSize = 0;  // data values only
  // Outgoing data values: a value made beforehand (such as a sealed memory value,
  // platform/xpc/LXpcSealedMemory.h), sent as it is instead of the bytes at nValue; the caller
  // keeps its reference until the message is sent. Received data values: the value that holds the
  // bytes at nValue, which a receiver retains (xpc_retain) to keep them after the message is gone.
  void* pValue = nullptr;
  // Received values only: the kind the sender used (None when it is none of the nine), and a
  // number or bool as sent, all 64 bits of it (a uint64's bits), where nValue keeps 32. A receiver
  // that must not guess checks these.
  LXPCDataType eSentType = LXPCDataTypeNone;
  int64_t nSentValue = 0;

  void SetName(const char* name) { LStringCopyTruncated(szName, name, kLStringShortSize - 1); }
};

struct LXPCDataListable : LXPCData {
  LXPCDataListable* next = nullptr;
};

struct LXPCDictionaryKey {
  char szName[kLStringShortSize];
  LXPCDataType eType;
};

struct LXPCDictionaryKeyListable : LXPCDictionaryKey {
  LXPCDictionaryKeyListable* next = nullptr;
};

LXPCDataListable* CreateXPCData(const LXPCDictionaryKeyListable& key, long value, unsigned long size);
// The same by name and type, for building a message (a data value points at bytes the caller keeps
// until the message is sent).
LXPCDataListable* CreateXPCData(const char* name, LXPCDataType type, long value, unsigned long size = 0);

// Writes the values whose names are declared in keys into an existing dictionary, each with its
// key's declared type.
void SetXPCDictionary(void* dictionary, LList<LXPCDictionaryKeyListable>& keys, const LList<LXPCDataListable>& values);

// Adds one record per declared key present in the dictionary to values, in key-table order, each
// read with its key's declared type and carrying the kind and whole value the sender used.
void GetXPCDictionary(void* dictionary, LList<LXPCDictionaryKeyListable>& keys, LList<LXPCDataListable>& values);
