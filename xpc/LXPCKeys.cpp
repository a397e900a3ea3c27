/*
 * Defines the four key tables of the encoder service as constant arrays of names and declared
 * types. Each array is sized to hold its keys plus the closing entry with an empty name and type
 * None. The sizes must match the extern declarations in the header.
 */
#include "xpc/LXPCKeys.h"

// Thirteen keys plus the closing entry. ENCODER_ID and VIDEO_FORMAT also appear in the receiving
// table with the same types, so they can travel both ways.
const LXPCDictionaryKey arVideoHelperTxKeys[14] = {
    {"ENCODER_ID", LXPCDataTypeUInt64},
    {"CODEC_SETTINGS_TYPE", LXPCDataTypeInt64},
    {"FFMPEG_CODEC_DATA", LXPCDataTypeData},
    {"VIDEO_FORMAT", LXPCDataTypeData},
    {"IMAGE_FORMAT", LXPCDataTypeData},
    {"IMAGE_BUFFER_DATA", LXPCDataTypeData},
    {"VIDEO_POSITION", LXPCDataTypeInt64},
    {"ENCODE_CREATE", LXPCDataTypeBool},
    {"ENCODE_DESTROY", LXPCDataTypeBool},
    {"ENCODE_FRAME", LXPCDataTypeBool},
    {"ENCODE_FLUSH", LXPCDataTypeBool},
    {"ENCODE_FORCE_KEYFRAME", LXPCDataTypeBool},
    {"SHUTDOWN_HELPER", LXPCDataTypeBool},
    {"", LXPCDataTypeNone},
};

const LXPCDictionaryKey arVideoHelperRxKeys[12] = {
    {"ENCODE_CREATE_REPLY", LXPCDataTypeBool},
    {"ENCODER_ID", LXPCDataTypeUInt64},
    {"VIDEO_FORMAT", LXPCDataTypeData},
    {"ENCODE_DESTROY_REPLY", LXPCDataTypeBool},
    {"ENCODE_FLUSH_REPLY", LXPCDataTypeBool},
    {"ENCODE_FRAME_REPLY", LXPCDataTypeBool},
    {"MEDIA_PACKET", LXPCDataTypeData},
    {"MEDIA_PACKET_DATA", LXPCDataTypeData},
    {"ENCODE_EXTRA_DATA", LXPCDataTypeData},
    {"ENCODE_ERROR", LXPCDataTypeBool},
    {"SHUTDOWN_HELPER_REPLY", LXPCDataTypeBool},
    {"", LXPCDataTypeNone},
};

// Twelve keys. VIDEO_PRESET is the only string; the rest are numbers, which travel with 32-bit
// meaning.
const LXPCDictionaryKey arVideoHelperEncoderTxKeys[13] = {
    {"VIDEO_FRAME_RATE_NUM", LXPCDataTypeInt64},
    {"VIDEO_FRAME_RATE_DEN", LXPCDataTypeInt64},
    {"VIDEO_BITRATE", LXPCDataTypeInt64},
    {"VIDEO_MAX_BITRATE", LXPCDataTypeInt64},
    {"VIDEO_BUFFER_SIZE", LXPCDataTypeInt64},
    {"VIDEO_MAX_LEVEL", LXPCDataTypeInt64},
    {"VIDEO_PRESET", LXPCDataTypeString},
    {"VIDEO_BFRAMES", LXPCDataTypeInt64},
    {"VIDEO_COLOR_PRIMARIES", LXPCDataTypeInt64},
    {"VIDEO_COLOR_TRANSFER", LXPCDataTypeInt64},
    {"VIDEO_COLOR_MATRIX", LXPCDataTypeInt64},
    {"VIDEO_COLOR_RANGE", LXPCDataTypeInt64},
    {"", LXPCDataTypeNone},
};

// Two string keys and the closing entry.
const LXPCDictionaryKey arVideoHelperEncoderRxKeys[3] = {
    {"ERROR_REASON", LXPCDataTypeString},
    {"ENCODE_NOTES", LXPCDataTypeString},
    {"", LXPCDataTypeNone},
};
