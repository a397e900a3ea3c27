/*
 * The echo service and its clients each pass this one table to AddKeys for both directions, so
 * names and types match on both sides.
 */
#pragma once
// The keys the test echo service reads and writes.

#include "xpc/LXPCData.h"

// The empty-named entry ends the table.
inline const LXPCDictionaryKey kEchoKeys[] = {
    {"BOOL", LXPCDataTypeBool},       {"INT64", LXPCDataTypeInt64},   {"UINT64", LXPCDataTypeUInt64},
    {"DOUBLE", LXPCDataTypeDouble},   {"DATE", LXPCDataTypeDate},     {"DATA", LXPCDataTypeData},
    {"UUID", LXPCDataTypeUUID},       {"STRING", LXPCDataTypeString}, {"FD", LXPCDataTypeFileDescriptor},
    {"FD_CONTENT", LXPCDataTypeData}, {"PID", LXPCDataTypeInt64},     {"INVALID_SEEN", LXPCDataTypeInt64},
    {"ANSWER_AS_MESSAGE", LXPCDataTypeBool},   {"EXIT", LXPCDataTypeBool},     {"", LXPCDataTypeNone},
};
