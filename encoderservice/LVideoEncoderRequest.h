#pragma once
// One request of an editor, read from its message and checked before anything acts on it: which
// request it is (chosen by a flag that is true), the fields that request reads, and, when they
// will not do, what is wrong in words an editor can show. Every key is read by its value and its
// type: a flag that is false or not a bool asks for nothing, and a number out of range or a value
// of the wrong type refuses the request instead of being guessed at. Each request has its reader
// in LVideoEncoderRequest.cpp; a new key of a request is read and checked there.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/LImageFormat.h"
#include "foundation/LList.h"
#include "quicktime/LVideoEncoderOptions.h"
#include "settings/LVideoOutputSettings.h"
#include "xpc/LXPCData.h"

enum class LEncoderRequestKind { None, Create, Frame, Flush, Destroy, Shutdown };

// The sizes and frame rates an encoder is made for. The smallest side is the smallest picture
// of a whole macroblock; sides are even since 4:2:0 needs whole chroma samples; the largest picture
// is the largest the H.264 levels allow (8192 × 4320).
constexpr int32_t kLEncoderMinSide = 16;
constexpr int32_t kLEncoderMaxSide = 8192;
constexpr int64_t kLEncoderMaxPixels = int64_t(8192) * 4320;
constexpr double kLEncoderMinFrameRate = 0.001;  // one frame in 1,000 seconds
constexpr double kLEncoderMaxFrameRate = 1000.0;

struct LVideoEncoderRequest {
  LEncoderRequestKind kind = LEncoderRequestKind::None;
  bool shutdown = false;  // SHUTDOWN_HELPER true, whichever request was chosen
  std::string problem;    // why the request is refused; empty when it may go ahead

  uint32_t encoderId = 0;
  int32_t settingsType = -1;
  LVideoOutputSettings::tagCodecData codecData{};
  LVideoFormat videoFormat;  // 30 frames per second and no aspect ratio unless the request says
  LVideoEncoderOptions options;  // a create's optional keys; each one absent keeps its default
  LImageFormat imageFormat;
  const void* pixels = nullptr;  // inside the message: valid while it is handled
  void* pixelValue = nullptr;     // the message's value that holds them (retained to keep them longer)
  size_t pixelBytes = 0;
  int32_t position = 0;
  bool forceKeyFrame = false;

  // The key of the request's answer ("ENCODE_CREATE_REPLY", …); null for no request.
  const char* ReplyKey() const;
};

// Reads a received message. Of several requests in one message the first in the order create,
// frame (with pixels), flush, destroy, shut down is chosen; a frame without pixels gives way to a
// flush, destroy or shut-down request beside it. A message whose chosen request cannot be served
// as it stands carries the problem; one that asks for nothing (kind None) carries why.
LVideoEncoderRequest LReadEncoderRequest(const LList<LXPCDataListable>& values);

// What is wrong with an output settings type for a new encoder (one whose settings hold no
// QuickTime block); empty when nothing.
std::string LEncoderSettingsTypeProblem(int32_t type);

// What is wrong with a video format for a new encoder (its size or frame rate); empty when nothing.
std::string LEncoderVideoFormatProblem(const LVideoFormat& format);

// What is wrong with a frame's format or with its bytes; empty when nothing.
std::string LEncoderFrameProblem(const LImageFormat& format, uint64_t bytes);
