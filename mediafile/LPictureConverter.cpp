/*
 * Converts decoded frames of any pixel format, size, matrix and range into 8-bit YUV 4:2:0 at
 * BT.601 limited range, at one even size, through libswscale reached via LFFMPEGManager. The size
 * comes from SetSize, or from the first frame when SetSize was not called. One scaler is kept and
 * is remade, with a new description, only when the source size, format, matrix or range changes.
 * The output buffer is reallocated only when its format or size differs. OutputMatrix tells which
 * H.273 matrix the converted picture should be labelled with.
 */
#include "mediafile/LPictureConverter.h"

namespace {

// Upper bound on either side accepted by SetSize.
constexpr int kLargestSide = 16384;

// The "J" formats count as full range whatever `color_range` says; for any other format,
// `color_range` decides.
bool IsFullRange(const AVFrame* frame) {
  switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return frame->color_range == AVCOL_RANGE_JPEG;
  }
}

// The matrix a picture's YUV values were made with, as libswscale numbers it (which follows
// FFmpeg's colour-space numbers); one that is not stated is taken as the output's own, BT.601.
int MatrixOf(const AVFrame* frame) {
  // For these cases the colour-space number is passed on unchanged as libswscale's matrix number.
  switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return frame->colorspace;
    default: return SWS_CS_ITU601;
  }
}

// Only for the description. RGB gets no matrix text, and BT470BG and SMPTE 170M both read as
// BT.601.
const char* MatrixName(const AVFrame* frame) {
  switch (frame->colorspace) {
    case AVCOL_SPC_RGB: return "";
    case AVCOL_SPC_BT709: return ", BT.709";
    case AVCOL_SPC_FCC: return ", FCC";
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return ", BT.601";
    case AVCOL_SPC_SMPTE240M: return ", SMPTE 240M";
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return ", BT.2020";
    default: return ", no stated matrix";
  }
}

}  // namespace

// Any stated matrix becomes SMPTE 170M (6), because the conversion always goes to BT.601. With no
// stated matrix, format names are checked: "bgr24" contains "bgr", "gbrp" starts with "gbr", and
// "pal8" matches, so all three give 6. "yuv420p" matches none, so it gives -1.
int LPictureConverter::OutputMatrix(const AVFrame* frame) {
  if (frame->colorspace != AVCOL_SPC_UNSPECIFIED && frame->colorspace != AVCOL_SPC_RESERVED) return AVCOL_SPC_SMPTE170M;
  // FFmpeg's RGB formats are the ones named for their components.
  const char* name = LFFMPEGManager::Get().av_get_pix_fmt_name(AVPixelFormat(frame->format));
  std::string format = name ? name : "";
  bool rgb = format.find("rgb") != std::string::npos || format.find("bgr") != std::string::npos ||
             format.rfind("gbr", 0) == 0 || format == "pal8";
  return rgb ? AVCOL_SPC_SMPTE170M : -1;
}

LPictureConverter::LPictureConverter() : manager(LFFMPEGManager::Get()) {}

LPictureConverter::~LPictureConverter() {
  if (scaler) manager.sws_freeContext(scaler);
}

// Both sides are checked against 2 to 16384, then rounded down to even: 1921x1081 becomes
// 1920x1080, and the smallest result is 2.
bool LPictureConverter::SetSize(int pictureWidth, int pictureHeight, std::string& error) {
  if (pictureWidth < 2 || pictureHeight < 2 || pictureWidth > kLargestSide || pictureHeight > kLargestSide) {
    error = "a picture of " + std::to_string(pictureWidth) + "x" + std::to_string(pictureHeight) +
            " cannot be encoded (2 to 16384 pixels each way)";
    return false;
  }
  width = pictureWidth & ~1;
  height = pictureHeight & ~1;
  return true;
}

bool LPictureConverter::Convert(const AVFrame* frame, LImageBuffer& out, std::string& error) {
  // A width of 0 means no size is set yet, so the first frame sets it.
  if (width == 0 && !SetSize(frame->width, frame->height, error)) return false;
  if (frame->width < 1 || frame->height < 1) {
    error = "a picture without a size";
    return false;
  }
  // A picture one pixel wider or taller than the even size is cropped, any other size scaled.
  int fromWidth = frame->width - width == 1 ? width : frame->width;
  int fromHeight = frame->height - height == 1 ? height : frame->height;
  int matrix = MatrixOf(frame), range = IsFullRange(frame) ? 1 : 0;
  // The cached source values decide whether the existing scaler can be reused.
  if (!scaler || fromWidth != sourceWidth || fromHeight != sourceHeight || frame->format != sourceFormat ||
      matrix != sourceMatrix || range != sourceRange) {
    if (scaler) manager.sws_freeContext(scaler);
    scaler = manager.sws_getContext(fromWidth, fromHeight, AVPixelFormat(frame->format), width, height,
                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) {
      const char* name = manager.av_get_pix_fmt_name(AVPixelFormat(frame->format));
      error = std::string("pictures in ") + (name ? name : "an unknown pixel format") + " cannot be converted";
      // Keeps the cached source from matching, so the next frame tries to build a scaler again.
      sourceWidth = -1;
      return false;
    }
    // Source matrix and range; the output is BT.601 limited range. (For YUV to YUV with two
    // matrices libswscale goes through RGB.)
    manager.sws_setColorspaceDetails(scaler, manager.sws_getCoefficients(matrix), range,
                                     manager.sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);
    sourceWidth = fromWidth, sourceHeight = fromHeight, sourceFormat = frame->format;
    sourceMatrix = matrix, sourceRange = range;
    const char* name = manager.av_get_pix_fmt_name(AVPixelFormat(frame->format));
    // Only a same-size yuv420p picture at BT.601 or no stated matrix, in limited range, is
    // described as passed through unchanged.
    bool unchanged = frame->format == AV_PIX_FMT_YUV420P && matrix == SWS_CS_ITU601 && range == 0 &&
                     fromWidth == width && fromHeight == height;
    description = std::string(name ? name : "?") + MatrixName(frame) + (range ? ", full range" : ", limited range") +
                  (unchanged ? " (as it is)" : " → 4:2:0 8-bit, BT.601, limited range");
    if (fromWidth != frame->width || fromHeight != frame->height)
      description += ", cropped to " + std::to_string(width) + "x" + std::to_string(height);
  }
  // An existing buffer of the right format and size is reused.
  if (out.Data() == nullptr || out.format != PF_YUV420P || out.width != width || out.height != height) {
    out.SetFormat(LImageFormat::WithDefaultPitches(PF_YUV420P, width, height));
    if (!out.AllocateStorage()) {
      error = "not enough memory for a picture";
      return false;
    }
  }
  uint8_t* planes[4] = {out.Plane(0), out.Plane(1), out.Plane(2), nullptr};
  int strides[4] = {int(out.stride), int(out.strideU), int(out.strideV), 0};
  // Only `fromHeight` source rows are fed in, so a cropped last row is never read. Anything other
  // than the full output height counts as a failure.
  if (manager.sws_scale(scaler, frame->data, frame->linesize, 0, fromHeight, planes, strides) != height) {
    error = "a picture could not be converted";
    return false;
  }
  return true;
}
