#pragma once
// Converts a picture into the pixel format of another: dst must have its format, src's size and
// storage. Pairs without a converter of their own go through a temporary B8G8R8A8 picture; pairs
// without any route (4BPP, I8) do nothing.

#include "foundation/LImageBuffer.h"

void LConvertPixelFormat(LImageBuffer& dst, const LImageBuffer& src);

using LPixelConverter = void (*)(LImageBuffer& dst, const LImageBuffer& src);
// The converter for [source][destination], or null.
LPixelConverter LGetPixelConverter(pixelformat_t from, pixelformat_t to);
