// The codec parameter block derived from an output settings record, its wire image, and the
// FFmpeg container the record stands for.

#include <cstring>

#include "foundation/LByteOrder.h"
#include "settings/LVideoOutputSettings.h"

using Settings = LVideoOutputSettings;

// Samples per audio frame: MP3 at 22050 Hz gives 576 and at 44100 Hz gives 1152; codecs not listed
// give 0.
int LVideoOutputSettings::tagCodecData::GetSoundFrameSize() const {
  switch (audioCodec) {
    case kCodecAMRNB:
      return 160;
    case kCodecMP3:
      return sampleRate < 32000 ? 576 : 1152;
    case kCodecAAC:
      return 1024;
    case kCodecAC3:
      return 256;
    default:
      return 0;
  }
}

bool LVideoOutputSettings::GetFFMPEGCodecData(tagCodecData& data) const {
  // Zeroing first means any field a case does not set stays 0; for example MPG leaves channels at
  // 0, and M2TS leaves audioBitrate at 0.
  std::memset(&data, 0, sizeof data);
  switch (type) {
    case kOutputAVI: {
      // Only AVI type 0 maps to FFmpeg codecs; any other AVI type returns false.
      if (avi.type != 0) return false;
      static const int kVideoByFFmpegType[] = {kCodecMPEG4, kCodecHuffYUV, kCodecH264};
      // ffmpegType 0, 1 and 2 give MPEG-4, HuffYUV and H.264; an ffmpegType outside that range
      // leaves videoCodec at 0 but still returns true.
      if (avi.ffmpegType >= 0 && avi.ffmpegType <= 2) data.videoCodec = kVideoByFFmpegType[avi.ffmpegType];
      data.audioCodec = kCodecMP3;
      // crf is copied only for H.264 (ffmpegType 2).
      if (avi.ffmpegType == 2) data.crf = avi.crf;
      data.audioBitrate = avi.audioBitrate;
      data.sampleRate = avi.samplerate;
      data.channels = avi.channels;
      data.qtv = avi.qtv;
      return true;
    }
    case kOutputWindowsMedia:
      data.videoCodec = kCodecWMV2;
      data.audioCodec = kCodecWMAV2;
      data.audioBitrate = windowsMedia.audioBitrate;
      data.sampleRate = 48000;
      data.channels = 2;
      return true;
    case kOutputMPG:
      data.videoCodec = mpg.videoCodec;
      data.audioCodec = kCodecMP2;
      data.audioBitrate = mpg.audioBitrate;
      data.sampleRate = mpg.samplerate;
      return true;
    case kOutput3GP:
      data.videoCodec = threeGP.videoCodec;
      data.audioCodec = threeGP.soundCodec;
      data.audioBitrate = threeGP.audioBitrate;
      // globalHeader is set for 3GP, MP4, M4V, MOV, FLV and MKV only.
      data.globalHeader = true;
      return true;
    case kOutputMP4:
    case kOutputM4V: {
      const MP4Block& block = type == kOutputMP4 ? mp4 : m4v;
      data.videoCodec = block.videoCodec;
      data.audioCodec = kCodecAAC;
      data.crf = block.crf;
      data.audioBitrate = block.audioBitrate;
      // 24000 Hz applies only to a PSP muxer whose codec is not H.264: PSP with MPEG-4 gives
      // 24000, PSP with H.264 gives 0.
      data.sampleRate = block.pspMuxer && block.videoCodec != kCodecH264 ? 24000 : 0;
      data.globalHeader = true;
      data.qtv = block.qtv;
      return true;
    }
    case kOutputMOV:
      data.videoCodec = mov.videoCodec;
      data.audioCodec = kCodecAAC;
      if (mov.videoCodec == kCodecH264) data.crf = mov.crf;
      data.audioBitrate = mov.audioBitrate;
      data.globalHeader = true;
      data.qtv = mov.qtv;
      return true;
    case kOutputFLV:
      data.videoCodec = flv.videoCodec;
      if (flv.videoCodec == kCodecH264) {
        data.audioCodec = kCodecAAC;
        data.sampleRate = 44100;
        data.crf = flv.crf;
      } else if (flv.videoCodec == kCodecFLV1) {
        data.audioCodec = kCodecMP3;
        data.sampleRate = 22050;
        data.channels = 1;
      }
      data.audioBitrate = flv.audioBitrate;
      data.globalHeader = true;
      data.qtv = flv.qtv;
      return true;
    case kOutputSWF:
      data.videoCodec = kCodecFLV1;
      data.audioCodec = kCodecMP3;
      data.audioBitrate = swf.audioBitrate;
      return true;
    case kOutputRM:
      data.videoCodec = kCodecRV20;
      data.audioCodec = kCodecRA144;
      data.audioBitrate = rm.audioBitrate;
      data.sampleRate = 8000;
      data.channels = 1;
      return true;
    case kOutputDV:
      data.videoCodec = kCodecDVVideo;
      data.audioCodec = kCodecPCMS16LE;
      data.sampleRate = 48000;
      data.channels = 2;
      return true;
    case kOutputM2TS:
      data.videoCodec = m2ts.videoCodec;
      data.audioCodec = m2ts.audioCodec;
      data.crf = m2ts.crf;
      data.sampleRate = 96000;
      data.channels = 2;
      data.qtv = m2ts.qtv;
      return true;
    case kOutputHLS:
      data.videoCodec = hls.videoCodec;
      data.audioCodec = hls.audioCodec;
      data.sampleRate = hls.samplerate;
      return true;
    case kOutputMKV:
      data.videoCodec = mkv.videoCodec;
      data.audioCodec = mkv.audioCodec;
      if (mkv.videoCodec == kCodecH264) data.crf = mkv.crf;
      data.audioBitrate = mkv.audioBitrate;
      data.globalHeader = true;
      data.qtv = mkv.qtv;
      return true;
    case kOutputOGG:
      data.videoCodec = ogg.videoCodec;
      data.audioCodec = ogg.audioCodec;
      data.videoQuality = ogg.videoQuality;
      data.audioQuality = ogg.audioQuality;
      return true;
    case kOutputWEBM:
      data.videoCodec = webm.videoCodec;
      data.audioCodec = webm.audioCodec;
      // WEBM is the only type that sets videoBitrate.
      data.videoBitrate = webm.videoBitRate;
      data.videoQuality = webm.videoQuality;
      data.audioQuality = webm.audioQuality;
      return true;
    // Every type not named above, including values outside the enumeration, reports that no codec
    // data exists.
    default:  // 7, DPG, GIF and anything out of range
      return false;
  }
}

const char* LVideoOutputSettings::GetFFMPEGContainerName() const {
  switch (type) {
    case kOutputAVI:
      // Null means the output is not written through an FFmpeg container; AVI gets one only for
      // type 0 with H.264.
      return avi.type == 0 && avi.ffmpegType == 2 ? "avi" : nullptr;
    case kOutputMP4:
      // The PSP muxer is checked before the iPod muxer, which is checked before the codec, so with
      // both muxers set the result is "psp".
      if (mp4.pspMuxer) return "psp";
      if (mp4.iPodMuxer) return "ipod";
      return mp4.videoCodec == kCodecH264 ? "mp4" : nullptr;
    case kOutputMOV:
      return "mov";
    case kOutputFLV:
      return flv.videoCodec == kCodecH264 ? "flv" : nullptr;
    case kOutputMKV:
      return mkv.videoCodec == kCodecH264 ? "matroska" : nullptr;
    case kOutputOGG:
      return ogg.videoCodec == kCodecTheora ? "ogg" : nullptr;
    case kOutputWEBM:
      return webm.videoCodec == kCodecVP8 ? "webm" : nullptr;
    case kOutputM4V:
      return "ipod";
    default:
      return nullptr;
  }
}

// ---- wire images ----

void LQTVToWire(const Settings::tagQTV& qtv, uint8_t* out) {
  // The whole image is zeroed first so the padding bytes (5–7, 13–15, 21–23) are always zero;
  // flags take one byte, and integers take four little-endian bytes at offsets that are multiples
  // of four.
  std::memset(out, 0, Settings::tagQTV::kWireSize);
  LPutLE32(out + 0, qtv.codecType);
  out[4] = qtv.typeFlag ? 1 : 0;
  LPutLE32(out + 8, uint32_t(qtv.quality));
  out[12] = qtv.useAverageBitrate ? 1 : 0;
  LPutLE32(out + 16, uint32_t(qtv.averageBitrate));
  out[20] = qtv.useKeyFrameInterval ? 1 : 0;
  LPutLE32(out + 24, uint32_t(qtv.maxKeyFrameInterval));
}

Settings::tagQTV LQTVFromWire(const uint8_t* in) {
  Settings::tagQTV qtv;
  qtv.codecType = LGetLE32(in + 0);
  // Any nonzero flag byte reads as true.
  qtv.typeFlag = in[4] != 0;
  // Signed values survive the round trip through uint32_t; for example, a quality of -1 is written
  // as FFFFFFFF and read back as -1.
  qtv.quality = int32_t(LGetLE32(in + 8));
  qtv.useAverageBitrate = in[12] != 0;
  qtv.averageBitrate = int32_t(LGetLE32(in + 16));
  qtv.useKeyFrameInterval = in[20] != 0;
  qtv.maxKeyFrameInterval = int32_t(LGetLE32(in + 24));
  return qtv;
}

void LCodecDataToWire(const Settings::tagCodecData& data, uint8_t* out) {
  // The layout has to match LCodecDataFromWire exactly: crf is a little-endian double at 8,
  // channels is one byte at 36, globalHeader is at 37, bytes 38–39 stay zero, and the QTV block
  // starts at 40.
  std::memset(out, 0, Settings::tagCodecData::kWireSize);
  LPutLE32(out + 0, uint32_t(data.videoCodec));
  LPutLE32(out + 4, uint32_t(data.audioCodec));
  LPutLEDouble(out + 8, data.crf);
  LPutLE32(out + 16, uint32_t(data.videoQuality));
  LPutLE32(out + 20, uint32_t(data.audioQuality));
  LPutLE32(out + 24, uint32_t(data.videoBitrate));
  LPutLE32(out + 28, uint32_t(data.audioBitrate));
  LPutLE32(out + 32, uint32_t(data.sampleRate));
  // Only the low byte of channels is stored, so only values 0–255 round-trip.
  out[36] = data.channels;
  out[37] = data.globalHeader ? 1 : 0;
  LQTVToWire(data.qtv, out + 40);
}

// This mirrors LCodecDataToWire offset for offset, and the padding bytes are never read.
Settings::tagCodecData LCodecDataFromWire(const uint8_t* in) {
  Settings::tagCodecData data;
  data.videoCodec = int32_t(LGetLE32(in + 0));
  data.audioCodec = int32_t(LGetLE32(in + 4));
  data.crf = LGetLEDouble(in + 8);
  data.videoQuality = int32_t(LGetLE32(in + 16));
  data.audioQuality = int32_t(LGetLE32(in + 20));
  data.videoBitrate = int32_t(LGetLE32(in + 24));
  data.audioBitrate = int32_t(LGetLE32(in + 28));
  data.sampleRate = int32_t(LGetLE32(in + 32));
  data.channels = in[36];
  data.globalHeader = in[37] != 0;
  data.qtv = LQTVFromWire(in + 40);
  return data;
}
