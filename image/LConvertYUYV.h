#pragma once
// Conversions between planar YUV 4:2:0 and packed YUYV 4:2:2, which only move bytes.

#include "foundation/LImageBuffer.h"

// dst must have format YUYV422, src's size and storage; src is YUV420P or YUVJ420P. Each chroma
// row serves two luma rows (no vertical interpolation).
void LConvertYUV420PToYUYV422(LImageBuffer& dst, const LImageBuffer& src);

// The chroma of the upper row of each pair of rows is kept, the lower row's is dropped.
void LConvertYUYV422ToYUV420P(LImageBuffer& dst, const LImageBuffer& src);
