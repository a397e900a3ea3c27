#pragma once
// Codec numbers as they are stored in settings and carried in the codec data block. They follow
// the AVCodecID numbering of the FFmpeg release the settings format was fixed with; the system's
// libavcodec numbers some video codecs differently, so the FFmpeg binding translates them. Audio
// numbers agree with libavcodec.

enum LCodecID : int {
  kCodecNone = 0,
  kCodecMPEG2Video = 2,
  kCodecH263 = 5,
  kCodecRV20 = 7,
  kCodecMPEG4 = 13,
  kCodecWMV2 = 19,
  kCodecFLV1 = 22,
  kCodecDVVideo = 25,
  kCodecHuffYUV = 26,
  kCodecH264 = 28,
  kCodecTheora = 31,
  kCodecVP8 = 141,
  kCodecPCMS16LE = 0x10000,
  kCodecPCMBluray = 0x10018,
  kCodecAMRNB = 0x12000,
  kCodecRA144 = 0x13000,
  kCodecMP2 = 0x15000,
  kCodecMP3 = 0x15001,
  kCodecAAC = 0x15002,
  kCodecAC3 = 0x15003,
  kCodecVorbis = 0x15005,
  kCodecWMAV2 = 0x15008,
};
