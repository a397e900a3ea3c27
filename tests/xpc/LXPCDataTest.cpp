/*
 * These tests check the typed value layer that maps between XPC dictionaries and lists of named
 * values. A base object declares which keys it accepts incoming and which it may send outgoing,
 * and GetXPCDictionary and SetXPCDictionary use those key lists as filters. Values come back in
 * key-table order, and undeclared keys are dropped in both directions. Numbers are carried in a
 * long and keep their 32-bit meaning. Data, strings and UUIDs carry addresses, and descriptors
 * arrive as new descriptors the receiver must close.
 */
#include "xpc/LXPCData.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/xpc/LXpcObject.h"
#include "xpc/LXPCBase.h"
#include "xpc/LXPCKeys.h"

namespace {

// A base that only declares keys (no receiver, no connections).
class KeyHolder : public LXPCBase {
 public:
  // Passing nullptr gives a base with no receiver, so it can only hold the incoming and outgoing
  // key lists the tests need.
  KeyHolder() : LXPCBase(nullptr) {}
};

// Collects the names in list order, so a test can compare the delivery order against a plain
// vector.
std::vector<std::string> Names(const LList<LXPCDataListable>& values) {
  std::vector<std::string> names;
  for (auto it = values.Begin(); it; ++it) names.push_back(it->szName);
  return names;
}

// Linear search that returns the first value with this name, or nullptr when none matches.
const LXPCDataListable* Get(const LList<LXPCDataListable>& values, const char* name) {
  for (auto it = values.Begin(); it; ++it)
    if (std::strcmp(it->szName, name) == 0) return it.Get();
  return nullptr;
}

// Builds a one-off key record and lets CreateXPCData turn it into a list entry; size matters only
// for data values and defaults to 0.
void Add(LList<LXPCDataListable>& values, const char* name, LXPCDataType type, long value, unsigned long size = 0) {
  LXPCDictionaryKeyListable key;
  std::strcpy(key.szName, name);
  key.eType = type;
  values.AddBottom(CreateXPCData(key, value, size));
}

TEST(LXPCData, DefaultsAndNameTruncation) {
  LXPCData data;
  EXPECT_STREQ(data.szName, "");
  EXPECT_EQ(data.eType, LXPCDataTypeNone);
  EXPECT_EQ(data.nValue, -1);
  EXPECT_EQ(data.nSize, 0u);
  std::string longName(300, 'n');
  data.SetName(longName.c_str());
  // A 300-character name keeps only its first 259 characters, whether it is set through SetName or
  // declared through AddKey.
  EXPECT_EQ(std::strlen(data.szName), 259u);
  KeyHolder holder;
  holder.AddKey(longName.c_str(), LXPCDataTypeBool, true);
  EXPECT_EQ(std::strlen(holder.lstIncomingKeys.head->szName), 259u);
}

TEST(LXPCData, KeyTablesAreDeclaredInTableOrderAndReadBackInIt) {
  KeyHolder holder;
  const LXPCDictionaryKey empty[] = {{"", LXPCDataTypeNone}, {"NEVER", LXPCDataTypeBool}};
  // The first entry already has an empty name, which ends the table, so the "NEVER" entry after it
  // is never read and no key is added.
  holder.AddKeys(empty, true);
  EXPECT_TRUE(holder.lstIncomingKeys.IsEmpty());
  holder.AddKeys(arVideoHelperTxKeys, true);
  holder.AddKeys(arVideoHelperRxKeys, false);
  // A key list holds its table in reverse order.
  EXPECT_STREQ(holder.lstIncomingKeys.head->szName, "SHUTDOWN_HELPER");
  EXPECT_STREQ(holder.lstOutgoingKeys.head->szName, "SHUTDOWN_HELPER_REPLY");

  xpc_object_t message = xpc_dictionary_create();
  for (const LXPCDictionaryKey* key = arVideoHelperTxKeys; key->szName[0]; ++key) {
    if (key->eType == LXPCDataTypeData)
      xpc_dictionary_set_data(message, key->szName, "x", 1);
    else if (key->eType == LXPCDataTypeBool)
      xpc_dictionary_set_bool(message, key->szName, true);
    else if (key->eType == LXPCDataTypeUInt64)
      xpc_dictionary_set_uint64(message, key->szName, 1);
    else
      xpc_dictionary_set_int64(message, key->szName, 1);
  }
  // This key is in no key list, so reading the message must skip it.
  xpc_dictionary_set_bool(message, "UNDECLARED", true);
  LList<LXPCDataListable> values;
  // The incoming key list is stored in reverse, yet the values come back in the order of the
  // original table, as the comparison below requires.
  GetXPCDictionary(message, holder.lstIncomingKeys, values);
  std::vector<std::string> expected;
  for (const LXPCDictionaryKey* key = arVideoHelperTxKeys; key->szName[0]; ++key) expected.push_back(key->szName);
  EXPECT_EQ(Names(values), expected);
  EXPECT_EQ(expected.size(), 13u);
  xpc_release(message);
}

TEST(LXPCData, NumbersKeepTheir32BitMeaningBothWays) {
  KeyHolder holder;
  const LXPCDictionaryKey keys[] = {{"I", LXPCDataTypeInt64},  {"U", LXPCDataTypeUInt64}, {"D", LXPCDataTypeDouble},
                                    {"T", LXPCDataTypeDate},   {"B", LXPCDataTypeBool},   {"", LXPCDataTypeNone}};
  holder.AddKeys(keys, true);
  holder.AddKeys(keys, false);

  struct ReadCase {
    const char* what;
    std::function<void(xpc_object_t)> set;
    const char* key;
    long expected;
  };
  // Each case writes one XPC value and reads it back through a declared key. For example, 2^32+5
  // keeps its low 32 bits (5), 0xFFFFFFFF read as signed 32 bits is -1, the date (7<<32)|9 keeps
  // 9, doubles truncate toward zero, and a type mismatch reads as 0.
  const ReadCase reads[] = {
      {"int64 2^32+5 reads as its low 32 bits", [](xpc_object_t m) { xpc_dictionary_set_int64(m, "I", (1ll << 32) + 5); }, "I", 5},
      {"int64 -1", [](xpc_object_t m) { xpc_dictionary_set_int64(m, "I", -1); }, "I", -1},
      {"uint64 2^32-1 reads as -1", [](xpc_object_t m) { xpc_dictionary_set_uint64(m, "U", 0xFFFFFFFFull); }, "U", -1},
      {"double 2.9 truncates to 2", [](xpc_object_t m) { xpc_dictionary_set_double(m, "D", 2.9); }, "D", 2},
      {"double -2.9 truncates to -2", [](xpc_object_t m) { xpc_dictionary_set_double(m, "D", -2.9); }, "D", -2},
      {"double beyond 32 bits", [](xpc_object_t m) { xpc_dictionary_set_double(m, "D", 1e12); }, "D", INT32_MIN},
      {"date low bits", [](xpc_object_t m) { xpc_dictionary_set_date(m, "T", (7ll << 32) | 9); }, "T", 9},
      {"bool", [](xpc_object_t m) { xpc_dictionary_set_bool(m, "B", true); }, "B", 1},
      {"a string under an int64 key reads as 0", [](xpc_object_t m) { xpc_dictionary_set_string(m, "I", "x"); }, "I", 0},
  };
  // Each case gets its own message, so one case's key cannot leak into the next.
  for (const ReadCase& c : reads) {
    xpc_object_t message = xpc_dictionary_create();
    c.set(message);
    LList<LXPCDataListable> values;
    GetXPCDictionary(message, holder.lstIncomingKeys, values);
    const LXPCDataListable* value = Get(values, c.key);
    ASSERT_NE(value, nullptr) << c.what;
    EXPECT_EQ(value->nValue, c.expected) << c.what;
    xpc_release(message);
  }

  // The XPC type written comes from the outgoing key list, not from the type stored in the value.
  LList<LXPCDataListable> outgoing;
  Add(outgoing, "I", LXPCDataTypeInt64, -1);
  Add(outgoing, "U", LXPCDataTypeInt64, -1);      // written with the key's type, uint64
  Add(outgoing, "D", LXPCDataTypeInt64, 3);       // arrives as 3.0
  Add(outgoing, "T", LXPCDataTypeDate, 0x80000000L);  // bit 31 set: sign-extended
  Add(outgoing, "B", LXPCDataTypeBool, 5);
  Add(outgoing, "NOT DECLARED", LXPCDataTypeBool, 1);
  xpc_object_t written = xpc_dictionary_create();
  SetXPCDictionary(written, holder.lstOutgoingKeys, outgoing);
  // Five values are written: "NOT DECLARED" has no outgoing key, so it is skipped.
  EXPECT_EQ(xpc_dictionary_get_count(written), 5u);
  EXPECT_EQ(xpc_dictionary_get_int64(written, "I"), -1);
  EXPECT_EQ(xpc_dictionary_get_uint64(written, "U"), ~0ull);
  EXPECT_EQ(xpc_dictionary_get_double(written, "D"), 3.0);
  // 0x80000000 has bit 31 set, so as a 32-bit value it is -2147483648, and it is widened with its
  // sign.
  EXPECT_EQ(xpc_dictionary_get_date(written, "T"), -2147483648ll);
  EXPECT_TRUE(xpc_dictionary_get_bool(written, "B"));
  xpc_release(written);
}

// The key types that carry more than a number: byte buffers with a size, strings, 16-byte UUIDs
// and file descriptors.
TEST(LXPCData, BytesStringsUUIDsAndDescriptors) {
  KeyHolder holder;
  const LXPCDictionaryKey keys[] = {{"DATA", LXPCDataTypeData},
                                    {"TEXT", LXPCDataTypeString},
                                    {"ID", LXPCDataTypeUUID},
                                    {"FD", LXPCDataTypeFileDescriptor},
                                    {"", LXPCDataTypeNone}};
  holder.AddKeys(keys, true);
  holder.AddKeys(keys, false);
  // Three bytes with an embedded zero, to show that data values go by nSize and not by a
  // terminator.
  const char bytes[] = "a\0b";
  const unsigned char uuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  LList<LXPCDataListable> outgoing;
  Add(outgoing, "DATA", LXPCDataTypeData, reinterpret_cast<long>(bytes), 3);
  Add(outgoing, "TEXT", LXPCDataTypeString, reinterpret_cast<long>("hello"));
  Add(outgoing, "ID", LXPCDataTypeUUID, reinterpret_cast<long>(uuid));
  // Descriptor 0 is sent; the reader gets a different descriptor number back.
  Add(outgoing, "FD", LXPCDataTypeFileDescriptor, 0);
  // A second TEXT entry overwrites the first in the dictionary, so only one TEXT arrives, with the
  // later string.
  Add(outgoing, "TEXT", LXPCDataTypeString, reinterpret_cast<long>("later wins"));
  xpc_object_t message = xpc_dictionary_create();
  SetXPCDictionary(message, holder.lstOutgoingKeys, outgoing);

  LList<LXPCDataListable> values;
  GetXPCDictionary(message, holder.lstIncomingKeys, values);
  // There are four names, not five, and they follow table order rather than the order they were
  // added in.
  EXPECT_EQ(Names(values), (std::vector<std::string>{"DATA", "TEXT", "ID", "FD"}));
  const LXPCDataListable* data = Get(values, "DATA");
  EXPECT_EQ(data->nSize, 3u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(data->nValue), bytes, 3), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(Get(values, "TEXT")->nValue), "later wins");
  // String values carry no size; only data values set nSize.
  EXPECT_EQ(Get(values, "TEXT")->nSize, 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(Get(values, "ID")->nValue), uuid, 16), 0);
  int fd = int(Get(values, "FD")->nValue);
  // The received descriptor is the reader's own, so it is closed here.
  EXPECT_GT(fd, 2);  // a duplicate the receiver owns
  close(fd);
  xpc_release(message);

  // A message holding only undeclared keys reads back as an empty list, not as an error.
  xpc_object_t none = xpc_dictionary_create();
  xpc_dictionary_set_bool(none, "OTHER", true);
  LList<LXPCDataListable> nothing;
  GetXPCDictionary(none, holder.lstIncomingKeys, nothing);
  EXPECT_TRUE(nothing.IsEmpty());
  xpc_release(none);
}

}  // namespace
