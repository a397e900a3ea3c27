#pragma once
// Between studio-range YUV420P (luma 16-235, chroma 16-240) and full-range YUVJ420P, sample by
// sample. The luma plane follows each side's bottomUp; chroma planes go top row first.

#include "foundation/LImageBuffer.h"

void LConvertYUVJ420PToYUV420P(LImageBuffer& dst, const LImageBuffer& src);
void LConvertYUV420PToYUVJ420P(LImageBuffer& dst, const LImageBuffer& src);
