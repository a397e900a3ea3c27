// Stored sample formats against their worked values and against sox.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "sound/LSampleFormats.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"
#include "tests/support/LVectorPaths.h"

namespace {

template <class T>
std::vector<T> ReadValues(const std::string& path) {
  // Reinterprets the file's bytes as T in host byte order; a trailing partial value is dropped.
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

}  // namespace

TEST(LSampleFormats, WorkedValues) {
  // 16-bit samples scale by 16: 32767 × 16 = 524272 and -32768 × 16 = -524288, the internal full
  // scale.
  EXPECT_EQ(LSF16::Get(32767), 524272);
  EXPECT_EQ(LSF16::Set(524272), 32767);
  EXPECT_EQ(LSF16::Get(-32768), -524288);
  EXPECT_EQ(LSF16::Set(-524288), -32768);
  // Unsigned 8 bits are offset by 128, so 0 stores as 128 and full scale as 255; signed 8 bits top
  // out at 127.
  EXPECT_EQ(LSFU8::Set(524272), 255);
  EXPECT_EQ(LSFS8::Set(524272), 127);
  EXPECT_EQ(LSFU8::Set(0), 128);
  // μ-law 0xFF decodes to zero and A-law 0xD5 to its smallest positive level, 128.
  EXPECT_EQ(LSFULAW::Get(0xFF), 0);
  EXPECT_EQ(LSFALAW::Get(0xD5), 128);
  // The stored value is the bytes as they lie in memory: 0x0080 here is bytes 80 00, read
  // big-endian as -32768, then times 16.
  EXPECT_EQ(LSFBE16::Get(0x0080), -32768 * 16) << "bytes 80 00";
  // 24 bits are the internal value times 16: 524272 × 16 = 0x7FFF00, most significant byte first.
  LSFBE24::Stored b24 = LSFBE24::Set(524272);
  EXPECT_EQ(std::vector<uint8_t>(b24.bytes, b24.bytes + 3), (std::vector<uint8_t>{0x7F, 0xFF, 0x00}));
  // 32 bits are the internal value shifted up 12: -524288 × 4096 = INT32_MIN; bytes 7F 80 00 00
  // read big-endian are 0x7F800000, and shifted down 12 give 0x7F800.
  EXPECT_EQ(LSF32::Set(-524288), INT32_MIN);
  EXPECT_EQ(LSFBE32::Get(0x0000807F), 0x7F800) << "bytes 7F 80 00 00";
  // Floats: clamped to what the scale can carry, NaN is silence.
  EXPECT_EQ(LSFF32::Get(1.0f), 524288);
  // Float 1.0 is 524288, so -0.5 is -262144; values out of range clamp at ±16777216, 32 times full
  // scale.
  EXPECT_EQ(LSFF32::Get(-0.5f), -262144);
  EXPECT_EQ(LSFF32::Get(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(LSFF32::Get(1e30f), 16777216);
  EXPECT_EQ(LSFF32::Get(-std::numeric_limits<float>::infinity()), -16777216);
}

TEST(LSampleFormats, BlocksConvertAsSingleValues) {
  std::vector<int16_t> in(21);
  // Inputs run from -30000 up by 3001 to 30020, and every count from 0 to 21 is converted, so
  // empty and odd-length blocks are both met.
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i * 3001 - 30000);
  for (size_t count = 0; count <= in.size(); ++count) {
    // One sentinel past the count, 77 here and 9 for the bytes, must survive each conversion.
    std::vector<int32_t> internal(count + 1, 77);
    ConvertSamplesIn<LSF16>(internal.data(), in.data(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(internal[i], LSF16::Get(in[i]));
    EXPECT_EQ(internal[count], 77) << "nothing past the count";
    std::vector<uint8_t> out(count + 1, 9);
    ConvertSamplesOut<LSFULAW>(out.data(), internal.data(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(out[i], LSFULAW::Set(internal[i]));
    EXPECT_EQ(out[count], 9);
  }
}

// The G.711 encoders written out as the standard's segment search, for every internal value.
TEST(LSampleFormats, G711EncodingIsTheSegmentSearchExactly) {
  // Segment starts in internal units for μ-law and A-law, and A-law's quantising step within each
  // segment.
  static const int32_t kULawBase[8] = {0, 1984, 6080, 14272, 30656, 63424, 128960, 260032};
  static const int32_t kALawBase[8] = {0, 4096, 8192, 16384, 32768, 65536, 131072, 262144};
  static const int32_t kALawStep[8] = {256, 256, 512, 1024, 2048, 4096, 8192, 16384};
  // Finds the highest segment e whose start the magnitude reaches, quantises within it (μ-law by
  // 2^(e+7), A-law by its step table), caps the level at 15 so values past segment 7 saturate,
  // then μ-law inverts all bits with 128 for negative and A-law sets 128 for non-negative and XORs
  // 0x55. Worked: v = 0 gives μ-law 0xFF and A-law 0xD5, the codes decoded above.
  auto reference = [](int64_t v, bool mu) {
    // Held as int64_t so the magnitude of INT32_MIN does not overflow.
    int64_t magnitude = v < 0 ? -v : v;
    const int32_t* base = mu ? kULawBase : kALawBase;
    int e = 0;
    while (e < 7 && magnitude >= base[e + 1]) ++e;
    int64_t q = mu ? (magnitude - base[e]) >> (e + 7) : (magnitude - base[e]) / kALawStep[e];
    int code = e << 4 | int(std::min<int64_t>(q, 15));
    return mu ? uint8_t(~((v < 0 ? 128 : 0) | code)) : uint8_t(((v >= 0 ? 128 : 0) | code) ^ 0x55);
  };
  // Every value within ±2^21, four times full scale, so saturation in the top segment is covered
  // too.
  for (int64_t v = -(1 << 21); v <= (1 << 21); ++v) {
    ASSERT_EQ(LSFULAW::Set(int32_t(v)), reference(v, true)) << v;
    ASSERT_EQ(LSFALAW::Set(int32_t(v)), reference(v, false)) << v;
  }
  for (int32_t v : {INT32_MIN, INT32_MIN + 1, INT32_MAX}) {
    EXPECT_EQ(LSFULAW::Set(v), reference(v, true)) << v;
    EXPECT_EQ(LSFALAW::Set(v), reference(v, false)) << v;
  }
  // Blocks give the same bytes, and decode every code as the single-value path does, on every
  // vector path the processor has (eight at a time with AVX2) and the portable one.
  std::vector<int32_t> values;
  // Every third value plus the extremes and the values around zero: 1398108 in all, which leave 4
  // past the last full run of eight.
  for (int64_t v = -(1 << 21); v <= (1 << 21); v += 3) values.push_back(int32_t(v));
  values.insert(values.end(), {INT32_MIN, INT32_MIN + 1, INT32_MAX, -1, 0, 1});
  // 256 codes plus 5 that wrap back to codes 0 to 4, 261 in all, so the count is not a multiple of
  // eight.
  std::vector<uint8_t> codes(256 + 5);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i);
  for (LVectorPath path : AvailableVectorPaths()) {
    VectorPathLimit limit(path);
    // Each available path in turn, named in any failure's trace.
    SCOPED_TRACE(LVectorPathName(path));
    std::vector<uint8_t> mu(values.size()), a(values.size());
    ConvertSamplesOut<LSFULAW>(mu.data(), values.data(), values.size());
    ConvertSamplesOut<LSFALAW>(a.data(), values.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(mu[i], reference(values[i], true)) << values[i];
      ASSERT_EQ(a[i], reference(values[i], false)) << values[i];
    }
    std::vector<int32_t> decodedMu(codes.size()), decodedA(codes.size());
    ConvertSamplesIn<LSFULAW>(decodedMu.data(), codes.data(), codes.size());
    ConvertSamplesIn<LSFALAW>(decodedA.data(), codes.data(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      ASSERT_EQ(decodedMu[i], LSFULAW::Get(codes[i]));
      ASSERT_EQ(decodedA[i], LSFALAW::Get(codes[i]));
    }
  }
}

// G.711 decoding equals sox on every code; our encoding decodes back within one step.
TEST(LSampleFormats, G711AgreesWithSox) {
  LTempFolder folder("g711");
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[size_t(i)] = uint8_t(i);
  WriteWholeFile(folder / "codes.raw", codes);
  for (const char* encoding : {"mu-law", "a-law"}) {
    std::string out = folder / "decoded.raw";
    // sox decodes all 256 codes to little-endian 16 bits; with stderr merged in, any warning makes
    // the output non-empty and fails the check.
    EXPECT_EQ(CommandOutput(std::string("sox -t raw -r 8000 -c 1 -e ") + encoding + " " + (folder / "codes.raw") +
                            " -t raw -e signed -b 16 -L " + out + " 2>&1"),
              "");
    std::vector<int16_t> sox = ReadValues<int16_t>(out);
    ASSERT_EQ(sox.size(), 256u);
    bool mu = encoding[0] == 'm';
    for (int code = 0; code < 256; ++code) {
      int32_t ours = mu ? LSFULAW::Get(uint8_t(code)) : LSFALAW::Get(uint8_t(code));
      // Ours must equal sox's 16-bit values times 16.
      EXPECT_EQ(ours, sox[size_t(code)] * 16) << encoding << " code " << code;
    }
  }
  // Below the top of the last segment, a value comes back within one step of its segment.
  for (int32_t v = -500000; v <= 500000; v += 37) {
    uint8_t mu = LSFULAW::Set(v), a = LSFALAW::Set(v);
    // Inverting the μ-law code brings segment e back into bits 4 to 6, giving a step of 2^(e+7);
    // XOR with 0x50 undoes A-law's mask on those bits.
    int32_t muStep = 1 << ((((~mu) >> 4) & 7) + 7);
    static const int32_t kALawStep[8] = {256, 256, 512, 1024, 2048, 4096, 8192, 16384};
    int32_t aStep = kALawStep[((a ^ 0x50) >> 4) & 7];
    ASSERT_LE(std::abs(LSFULAW::Get(mu) - v), muStep) << v;
    ASSERT_LE(std::abs(LSFALAW::Get(a) - v), aStep) << v;
  }
}

// 16 → 8 bits equals sox without dither; 16-bit re-packing is exact; float within one 16-bit step.
TEST(LSampleFormats, PCMConversionsAgreeWithSox) {
  LTempFolder folder("pcm-sox");
  std::vector<int16_t> samples;
  // All 65536 16-bit values, so every input is checked.
  for (int32_t s = -32768; s <= 32767; ++s) samples.push_back(int16_t(s));
  WriteWholeFile(folder / "s16.raw", samples);
  std::vector<int32_t> internal(samples.size());
  ConvertSamplesIn<LSF16>(internal.data(), samples.data(), samples.size());

  // -D turns off sox's dither, so its 8-bit output is fixed and can be compared byte for byte.
  EXPECT_EQ(CommandOutput("sox -V1 -D -t raw -r 8000 -c 1 -e signed -b 16 -L " + (folder / "s16.raw") +
                          " -t raw -e unsigned -b 8 " + (folder / "u8.raw") + " 2>&1"),
            "");
  std::vector<uint8_t> u8(samples.size());
  ConvertSamplesOut<LSFU8>(u8.data(), internal.data(), internal.size());
  EXPECT_TRUE(u8 == ReadWholeFile(folder / "u8.raw")) << "16 to 8 bits as sox -D";

  std::vector<uint16_t> be(samples.size());
  ConvertSamplesOut<LSFBE16>(be.data(), internal.data(), internal.size());
  // Big-endian 16 bits in memory are the input with its two bytes swapped.
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(be[i], uint16_t(uint16_t(samples[i]) >> 8 | uint16_t(samples[i]) << 8));

  EXPECT_EQ(CommandOutput("sox -t raw -r 8000 -c 1 -e signed -b 16 -L " + (folder / "s16.raw") +
                          " -t raw -e floating-point -b 32 -L " + (folder / "f32.raw") + " 2>&1"),
            "");
  std::vector<float> floats = ReadValues<float>(folder / "f32.raw");
  ASSERT_EQ(floats.size(), samples.size());
  std::vector<int32_t> back(floats.size());
  ConvertSamplesIn<LSFF32>(back.data(), floats.data(), floats.size());
  // Back from sox's floats within 16, one 16-bit step; our own floats must lie within 1/32768 of
  // sox's.
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_LE(std::abs(back[i] - internal[i]), 16) << samples[i];
  std::vector<float> ours(samples.size());
  ConvertSamplesOut<LSFF32>(ours.data(), internal.data(), internal.size());
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(ours[i], floats[i], 1.0 / 32768) << samples[i];
}
