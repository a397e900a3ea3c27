#pragma once
// The audio converter the sound encoders call, backed by libavcodec's native AAC encoder. It keeps
// the contract the encoders rely on: input is pulled through a callback that hands over 16-bit
// interleaved PCM (answering 1 when it has nothing yet, and 0 packets at the end of the stream),
// one packet is produced per call, and the properties below are read and set by four-character
// identifiers.
//
// Encode bit rates applicable to AAC (kAudioConverterApplicableEncodeBitRates), in bit/s per
// channel pair, each a range of one value: 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000,
// 128000, 160000, 192000, 224000, 256000, 288000, 320000 — scaled by channels / 2 for other channel
// counts and kept below 6144 bit/s per channel and 1024 frames (the format's limit).

#include <cstdint>

using OSStatus = int32_t;
using AudioFormatID = uint32_t;
using AudioFormatFlags = uint32_t;
using AudioConverterPropertyID = uint32_t;

constexpr uint32_t LAudioFourCC(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}

constexpr AudioFormatID kAudioFormatLinearPCM = LAudioFourCC("lpcm");
constexpr AudioFormatID kAudioFormatMPEG4AAC = LAudioFourCC("aac ");
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 4;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 8;

constexpr AudioConverterPropertyID kAudioConverterInputChannelLayout = LAudioFourCC("icl ");
constexpr AudioConverterPropertyID kAudioConverterCodecQuality = LAudioFourCC("cdqu");
constexpr AudioConverterPropertyID kAudioCodecPropertyBitRateControlMode = LAudioFourCC("acbf");
constexpr AudioConverterPropertyID kAudioConverterApplicableEncodeBitRates = LAudioFourCC("aebr");
constexpr AudioConverterPropertyID kAudioConverterEncodeBitRate = LAudioFourCC("brat");
constexpr AudioConverterPropertyID kAudioConverterCurrentOutputStreamDescription = LAudioFourCC("acod");
constexpr AudioConverterPropertyID kAudioConverterPropertyMaximumOutputPacketSize = LAudioFourCC("xops");

constexpr OSStatus kAudioConverterErr_FormatNotSupported = LAudioFourCC("fmt?");
constexpr OSStatus kAudioConverterErr_PropertyNotSupported = LAudioFourCC("prop");
constexpr OSStatus kAudioConverterErr_InvalidInputSize = LAudioFourCC("insz");
constexpr OSStatus kAudioConverterErr_BadPropertySizeError = LAudioFourCC("!siz");
constexpr OSStatus kAudioConverterErr_OperationNotSupported = 0x6F703F3F;  // 'op??'
constexpr OSStatus kAudio_ParamError = -50;

// Channel layout tags the converter accepts as input layouts (their low 16 bits are the count).
constexpr uint32_t kAudioChannelLayoutTag_Mono = 0x640001;
constexpr uint32_t kAudioChannelLayoutTag_Stereo = 0x650002;
constexpr uint32_t kAudioChannelLayoutTag_MPEG_3_0_A = 0x710003;
constexpr uint32_t kAudioChannelLayoutTag_MPEG_4_0_A = 0x730004;
constexpr uint32_t kAudioChannelLayoutTag_MPEG_5_0_A = 0x750005;
constexpr uint32_t kAudioChannelLayoutTag_MPEG_5_1_A = 0x790006;
constexpr uint32_t kAudioChannelLayoutTag_MPEG_6_1_A = 0x7D0007;
constexpr uint32_t kAudioChannelLayoutTag_MPEG_7_1_A = 0x7E0008;

struct AudioStreamBasicDescription {  // 40 bytes
  double mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};

struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

struct AudioStreamPacketDescription {
  int64_t mStartOffset;
  uint32_t mVariableFramesInPacket;
  uint32_t mDataByteSize;
};

struct AudioValueRange {
  double mMinimum;
  double mMaximum;
};

struct AudioChannelLayout {  // without channel descriptions: 12 bytes of header, padded to 32
  uint32_t mChannelLayoutTag;
  uint32_t mChannelBitmap;
  uint32_t mNumberChannelDescriptions;
  uint32_t mReserved[5];
};

struct OpaqueAudioConverter;
using AudioConverterRef = OpaqueAudioConverter*;

using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef converter, uint32_t* ioNumberDataPackets,
                                                        AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

// 16-bit packed PCM in, AAC out (the output's object type in mFormatFlags: 2 LC is what the
// encoder makes; others are refused), 1 to 8 channels, the input's rate.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat, AudioConverterRef* outAudioConverter);
OSStatus AudioConverterDispose(AudioConverterRef converter);
OSStatus AudioConverterGetPropertyInfo(AudioConverterRef converter, AudioConverterPropertyID property,
                                       uint32_t* outSize, bool* outWritable);
OSStatus AudioConverterGetProperty(AudioConverterRef converter, AudioConverterPropertyID property, uint32_t* ioSize,
                                   void* outData);
// Properties are taken before the first packet is asked for; later they are refused.
OSStatus AudioConverterSetProperty(AudioConverterRef converter, AudioConverterPropertyID property, uint32_t size,
                                   const void* data);
// Produces one packet into the buffer (ioOutputDataPacketSize 1 in, 1 or 0 out). Returns what the
// input callback answered when it stopped early (1: no input yet; the frames it gave are kept), 0
// otherwise; 0 with no packet at the end of the stream.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc inputProc,
                                         void* inUserData, uint32_t* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
