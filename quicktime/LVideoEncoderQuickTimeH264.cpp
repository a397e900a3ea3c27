// The H.264 configuration record of the session and the conversion of its length-prefixed frames
// to Annex-B.

#include <cstring>
#include <vector>

#include "quicktime/LAVCConfiguration.h"
#include "quicktime/LVideoEncoderQuickTime.h"

namespace {

// Takes the H.264 configuration record from the media's sample description and converts
// length-prefixed frames to Annex-B. Each encoded frame is added to the media until an avcC
// extension appears; SetConfigurationRecord then sends and keeps it and, for Annex-B output,
// parses the length size, SPS and PPS that ConvertFrameToBSF needs, so frames must not be
// converted before the record is set.
const unsigned char arStartCode3Bytes[3] = {0, 0, 1};

}  // namespace

bool LVideoEncoderQuickTime::GetAVCDecoderConfigurationRecord(LVideoEncoderQuickTime* encoder,
                                                              ICMEncodedFrameRef frame) {
  if (AddMediaSampleFromEncodedFrame(encoder->media, frame, nullptr) != noErr) return false;
  Handle description = NewHandle(0);
  GetMediaSampleDescription(encoder->media, 1, description);
  Handle extension = nullptr;
  OSStatus status = GetImageDescriptionExtension(description, &extension, LFourCC("avcC"), 1);
  DisposeHandle(description);
  if (status != noErr) return false;
  // False comes only from a failed add or lookup; an empty extension still returns true.
  if (!extension || GetHandleSize(extension) == 0) {  // nothing yet: the next frame tries again
    DisposeHandle(extension);
    return true;
  }
  // Media edits end only once a record exists, so until then each frame is added again.
  EndMediaEdits(encoder->media);
  encoder->SetConfigurationRecord(GetHandleData(extension), GetHandleSize(extension));
  DisposeHandle(extension);
  return true;
}

void LVideoEncoderQuickTime::SetConfigurationRecord(const unsigned char* record, size_t size) {
  LList<LXPCDataListable> values;
  // The record is sent before it is stored, and stored as a copy, so the caller's buffer need not
  // outlive the call.
  values.AddBottom(CreateXPCData("ENCODE_EXTRA_DATA", LXPCDataTypeData, long(record), size));
  Send(values);
  extraData.SetArraySize(size);
  std::memcpy(extraData.array, record, size);
  extraDataSize = size;
  if (!keepLengthPrefixedNALs) LParseAVCConfiguration(record, size, nalLengthSize, spsAnnexB, ppsAnnexB);
}

unsigned long LVideoEncoderQuickTime::ConvertFrameToBSF(LVector<unsigned char>& out, LVideoEncoderQuickTime* encoder,
                                                       const unsigned char* data, unsigned long size, bool isIFrame) {
  std::vector<unsigned char> converted;
  if (isIFrame) {
    converted = encoder->spsAnnexB;
    converted.insert(converted.end(), encoder->ppsAnnexB.begin(), encoder->ppsAnnexB.end());
  }
  LAppendAnnexBUnits(converted, data, size, encoder->nalLengthSize, arStartCode3Bytes, sizeof arStartCode3Bytes);
  out.SetSize(0);
  out.SetSize(converted.size());
  if (!converted.empty()) std::memcpy(out.array, converted.data(), converted.size());
  return converted.size();
}
