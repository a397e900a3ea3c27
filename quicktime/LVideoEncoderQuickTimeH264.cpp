// The H.264 configuration record of the session and the conversion of its length-prefixed frames
// to Annex-B.

#include <cstring>
#include <vector>

#include "quicktime/LVideoEncoderQuickTime.h"

namespace {

const unsigned char arStartCode3Bytes[3] = {0, 0, 1};
const unsigned char kStartCode4Bytes[4] = {0, 0, 0, 1};

// Appends every non-empty parameter set of a count-prefixed list in the record; false when the
// record ends before the list does.
bool ReadParameterSets(const unsigned char* record, size_t size, size_t& at, unsigned count,
                       std::vector<unsigned char>& out) {
  for (unsigned i = 0; i < count; ++i) {
    if (at + 2 > size) return false;
    size_t length = size_t(record[at]) << 8 | record[at + 1];
    at += 2;
    if (length > size - at) return false;
    if (length) {
      out.insert(out.end(), kStartCode4Bytes, kStartCode4Bytes + 4);
      out.insert(out.end(), record + at, record + at + length);
    }
    at += length;
  }
  return true;
}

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
  if (!extension || GetHandleSize(extension) == 0) {  // nothing yet: the next frame tries again
    DisposeHandle(extension);
    return true;
  }
  EndMediaEdits(encoder->media);
  encoder->SetConfigurationRecord(GetHandleData(extension), GetHandleSize(extension));
  DisposeHandle(extension);
  return true;
}

void LVideoEncoderQuickTime::SetConfigurationRecord(const unsigned char* record, size_t size) {
  if (CanSend()) {
    LList<LXPCDataListable> values;
    auto* item = new LXPCDataListable;
    item->SetName("ENCODE_EXTRA_DATA");
    item->eType = LXPCDataTypeData;
    item->nValue = long(record);
    item->nSize = uint32_t(size);
    values.AddBottom(item);
    server->SendMessage(connection, values, false);
  }
  extraData.SetArraySize(size);
  std::memcpy(extraData.array, record, size);
  extraDataSize = size;
  if (keepLengthPrefixedNALs || size < 6) return;
  // The fields are read only within the record.
  nalLengthSize = uint8_t((record[4] & 3) + 1);
  size_t at = 6;
  if (!ReadParameterSets(record, size, at, record[5] & 31u, spsAnnexB) || at >= size) return;
  unsigned pictureSets = record[at++];
  ReadParameterSets(record, size, at, pictureSets, ppsAnnexB);
}

unsigned long LVideoEncoderQuickTime::ConvertFrameToBSF(LVector<unsigned char>& out, LVideoEncoderQuickTime* encoder,
                                                       const unsigned char* data, unsigned long size, bool isIFrame) {
  const unsigned lengthSize = encoder->nalLengthSize;
  std::vector<unsigned char> converted;
  if (isIFrame) {
    converted = encoder->spsAnnexB;
    converted.insert(converted.end(), encoder->ppsAnnexB.begin(), encoder->ppsAnnexB.end());
  }
  if (lengthSize >= 1 && lengthSize <= 4) {
    uint64_t consumed = 0;
    while (consumed + lengthSize <= size) {
      uint64_t length = 0;
      for (unsigned i = 0; i < lengthSize; ++i) length = length << 8 | data[consumed + i];
      if (consumed + lengthSize + length > size) break;  // a truncated last unit is dropped
      const unsigned char* unit = data + consumed + lengthSize;
      converted.insert(converted.end(), arStartCode3Bytes, arStartCode3Bytes + 3);
      converted.insert(converted.end(), unit, unit + length);
      consumed += lengthSize + length;
    }
  }
  out.SetSize(0);
  out.SetSize(converted.size());
  if (!converted.empty()) std::memcpy(out.array, converted.data(), converted.size());
  return converted.size();
}
