// Movies, tracks and media reduced to what the encoder uses them for: adding its first encoded
// frame to a media and reading the 'avcC' extension of that sample's description.
//
// A sample description handle holds the description's extensions one after another, each as a
// 4-byte big-endian type, a 4-byte big-endian length and the bytes.

#include <cstring>
#include <vector>

#include "platform/quicktime/LEncodedFrame.h"
#include "platform/quicktime/QuickTime.h"

// A handle is only its bytes; GetHandleSize and GetHandleData read this vector, and PtrToHand and
// NewHandle fill it.
struct LHandle {
  std::vector<uint8_t> bytes;
};
struct LMovie {};
struct LTrack {
  Movie movie;
};
// The editing flag gates AddMediaSampleFromEncodedFrame. The descriptions are kept in the order
// they were added, and GetMediaSampleDescription numbers them from 1.
struct LMedia {
  bool editing = false;
  std::vector<std::vector<uint8_t>> descriptions;
};

namespace {

// Appends the most significant byte first: 0x00000010 becomes 00 00 00 10.
void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint32_t GetBigEndian32(const uint8_t* in) { return uint32_t(in[0]) << 24 | in[1] << 16 | in[2] << 8 | in[3]; }

}  // namespace

// These thread and library setup calls do nothing and return noErr.
OSStatus EnterMoviesOnThread(uint32_t) { return noErr; }
OSStatus ExitMoviesOnThread() { return noErr; }
OSStatus EnterMovies() { return noErr; }

Movie NewMovie(int32_t) { return new LMovie; }

// A track keeps only its movie. A missing movie, or a width or height of zero or below, gives
// nullptr.
Track NewMovieTrack(Movie movie, Fixed width, Fixed height, int16_t) {
  if (!movie || width <= 0 || height <= 0) return nullptr;
  return new LTrack{movie};
}

Handle NewHandle(size_t size) { return new LHandle{std::vector<uint8_t>(size)}; }

OSStatus PtrToHand(const void* source, Handle* handleOut, size_t size) {
  if (!source || !handleOut) return paramErr;
  const auto* bytes = static_cast<const uint8_t*>(source);
  *handleOut = new LHandle{std::vector<uint8_t>(bytes, bytes + size)};
  return noErr;
}

size_t GetHandleSize(Handle handle) { return handle ? handle->bytes.size() : 0; }
// An empty handle yields nullptr, not a pointer into an empty vector.
const uint8_t* GetHandleData(Handle handle) { return handle && !handle->bytes.empty() ? handle->bytes.data() : nullptr; }

Media NewTrackMedia(Track track, OSType mediaType, TimeScale, Handle dataRef, OSType) {
  // Only 'vide' media with a data reference is made; other media types give nullptr.
  if (!track || !dataRef || mediaType != LFourCC("vide")) return nullptr;
  return new LMedia;
}

OSStatus BeginMediaEdits(Media media) {
  if (!media) return paramErr;
  media->editing = true;
  return noErr;
}

OSStatus EndMediaEdits(Media media) {
  if (!media) return paramErr;
  media->editing = false;
  return noErr;
}

OSStatus AddMediaSampleFromEncodedFrame(Media media, ICMEncodedFrameRef frame, TimeValue64* decodeTimeOut) {
  // BeginMediaEdits must come first; without it the sample is refused with paramErr.
  if (!media || !frame || !media->editing) return paramErr;
  const std::vector<uint8_t>& record = LEncodedFrameConfigurationRecord(frame);
  std::vector<uint8_t> description;
  // With no configuration record, the description is empty, with no extensions.
  if (!record.empty()) {
    PutBigEndian32(description, LFourCC("avcC"));
    PutBigEndian32(description, uint32_t(record.size()));
    description.insert(description.end(), record.begin(), record.end());
  }
  // A frame whose description equals the last one adds none. Frames from one session therefore
  // leave a single description at index 1.
  if (media->descriptions.empty() || media->descriptions.back() != description)
    media->descriptions.push_back(std::move(description));
  if (decodeTimeOut) *decodeTimeOut = ICMEncodedFrameGetDecodeTimeStamp(frame);
  return noErr;
}

OSStatus GetMediaSampleDescription(Media media, long index, Handle description) {
  if (!media || !description || index < 1 || size_t(index) > media->descriptions.size()) return paramErr;
  description->bytes = media->descriptions[size_t(index - 1)];
  return noErr;
}

OSStatus GetImageDescriptionExtension(Handle description, Handle* extensionOut, OSType type, long index) {
  if (!description || !extensionOut || index < 1) return paramErr;
  *extensionOut = nullptr;
  const std::vector<uint8_t>& bytes = description->bytes;
  long found = 0;
  // Each step needs a full 8-byte header. For example, an entry of length 5 at offset 0 moves the
  // walk to offset 13.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    uint32_t kind = GetBigEndian32(&bytes[at]);
    size_t length = GetBigEndian32(&bytes[at + 4]);
    // A length running past the end stops the walk, and the call reports that no such extension
    // exists.
    if (length > bytes.size() - at - 8) break;
    // The index counts only extensions of the asked type, so index 2 is the second 'avcC'.
    if (kind == type && ++found == index) {
      *extensionOut = new LHandle{std::vector<uint8_t>(bytes.begin() + long(at + 8), bytes.begin() + long(at + 8 + length))};
      return noErr;
    }
    at += 8 + length;
  }
  return -2026;  // no such extension
}

void DisposeHandle(Handle handle) { delete handle; }
void DisposeTrackMedia(Media media) { delete media; }
void DisposeMovieTrack(Track track) { delete track; }
void DisposeMovie(Movie movie) { delete movie; }
