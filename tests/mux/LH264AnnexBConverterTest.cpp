// Length-prefixed access units (MP4, Matroska) made Annex-B: the parameter sets of the decoder
// configuration before every key frame that has none of its own, key frames told by their units
// (IDR, or an I picture at a recovery point), and the refusals of cut or broken input.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "mux/LH264AnnexBConverter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sets AvcC writes into each configuration record, and so the ones Convert is expected to put
// before key frames that carry none of their own.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xF4}, kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kNewSps = {0x67, 0x4D, 0x40, 0x1F, 0xF4};  // same id (0), other profile
const Bytes kIdr = {0x65, 0x88, 0x84}, kPSlice = {0x41, 0x9A, 0x20};
const Bytes kISlice = {0x41, 0x88, 0x84};  // non-IDR, slice_type 7: an I picture
const Bytes kRecoveryPoint = {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0x84, 0x80};  // behind another message
// The first message of kRecoveryPoint alone, so cases that use one or the other differ only in
// whether a recovery point is present.
const Bytes kOtherSEI = {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80};

// Builds a length-prefixed packet: each unit behind its byte count, written big-endian in
// lengthSize bytes, the form Convert reads.
Bytes Prefixed(int lengthSize, std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    // Counting i down from lengthSize - 1 puts the high byte first: a 3-byte unit with lengthSize
    // 4 gets 0, 0, 0, 3, and with lengthSize 1 just 3.
    for (int i = lengthSize - 1; i >= 0; --i) out.push_back(uint8_t(unit.size() >> (8 * i)));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// The expected output: every unit behind a 4-byte start code, which Convert also uses for units
// that came in behind 3-byte codes.
Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// A decoder configuration record holding kSps and kPps once each; the low two bits of its fifth
// byte carry lengthSize - 1, so 4 is stored as 3 and 2 as 1.
Bytes AvcC(int lengthSize) {
  Bytes record = {1, 0x42, 0xC0, 0x1E, uint8_t(0xFC | (lengthSize - 1)), 0xE1, 0, uint8_t(kSps.size())};
  record.insert(record.end(), kSps.begin(), kSps.end());
  record.insert(record.end(), {1, 0, uint8_t(kPps.size())});
  record.insert(record.end(), kPps.begin(), kPps.end());
  return record;
}

}  // namespace

TEST(LH264AnnexBConverter, KeyFramesGetTheParameterSetsAndAreToldByTheirUnits) {
  struct Case {
    const char* what;
    int lengthSize;
    Bytes in, out;
    bool keyFrame;
  } cases[] = {
      {"IDR: sets in front", 4, Prefixed(4, {kIdr}), AnnexB({kSps, kPps, kIdr}), true},
      {"P picture: as it is", 4, Prefixed(4, {kPSlice}), AnnexB({kPSlice}), false},
      {"2-byte lengths", 2, Prefixed(2, {kOtherSEI, kIdr}), AnnexB({kSps, kPps, kOtherSEI, kIdr}), true},
      {"1-byte lengths", 1, Prefixed(1, {kPSlice}), AnnexB({kPSlice}), false},
      {"I picture at a recovery point", 4, Prefixed(4, {kRecoveryPoint, kISlice}), AnnexB({kSps, kPps, kRecoveryPoint, kISlice}), true},
      {"I picture without one", 4, Prefixed(4, {kOtherSEI, kISlice}), AnnexB({kOtherSEI, kISlice}), false},
      {"P picture at a recovery point", 4, Prefixed(4, {kRecoveryPoint, kPSlice}), AnnexB({kRecoveryPoint, kPSlice}), false},
      {"its own sets: none added", 4, Prefixed(4, {kSps, kPps, kIdr}), AnnexB({kSps, kPps, kIdr}), true},
      {"empty units are dropped", 4, Prefixed(4, {{}, kPSlice}), AnnexB({kPSlice}), false},
  };
  for (const Case& c : cases) {
    // A fresh converter per case, since sets met in one Convert call are kept for later ones (see
    // the next test).
    LH264AnnexBConverter converter;
    std::string error;
    Bytes record = AvcC(c.lengthSize), out;
    ASSERT_TRUE(converter.Configure(record.data(), record.size(), error)) << c.what << ": " << error;
    // Any record makes the converter length-prefixed; Configure with no record, further down,
    // makes it read Annex-B instead.
    EXPECT_TRUE(converter.LengthPrefixed());
    ASSERT_TRUE(converter.Convert(c.in.data(), c.in.size(), out, error)) << c.what << ": " << error;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(converter.KeyFrame(), c.keyFrame) << c.what;
  }
}

TEST(LH264AnnexBConverter, SetsMetInTheStreamReplaceTheConfiguration) {
  // Length-prefixed: a new sequence set of the same id is put before later key frames instead.
  LH264AnnexBConverter converter;
  std::string error;
  Bytes record = AvcC(4), out;
  ASSERT_TRUE(converter.Configure(record.data(), record.size(), error));
  EXPECT_EQ(converter.ParameterSets(), AnnexB({kSps, kPps}));
  Bytes withSet = Prefixed(4, {kNewSps, kPSlice}), idr = Prefixed(4, {kIdr});
  // kNewSps comes with a P picture, not a key frame, so nothing is added to this packet; the set
  // is only remembered.
  ASSERT_TRUE(converter.Convert(withSet.data(), withSet.size(), out, error));
  ASSERT_TRUE(converter.Convert(idr.data(), idr.size(), out, error));
  // out holds only the second call's result, so Convert replaces its contents rather than
  // appending; the stream's sequence set now stands beside the configured picture set.
  EXPECT_EQ(out, AnnexB({kNewSps, kPps, kIdr}));

  // Annex-B without a configuration (a transport stream): start codes made 4 bytes, and the sets
  // of the first key frame put before a later one that lacks them.
  LH264AnnexBConverter bare;
  ASSERT_TRUE(bare.Configure(nullptr, 0, error));
  EXPECT_FALSE(bare.LengthPrefixed());
  // The sequence and picture sets behind 3-byte start codes, the IDR behind a 4-byte one.
  Bytes first = {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xF4, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  ASSERT_TRUE(bare.Convert(first.data(), first.size(), out, error));
  EXPECT_EQ(out, AnnexB({kSps, kPps, kIdr}));
  // An IDR alone, so its sets can only come from what the first packet carried.
  Bytes later = {0, 0, 1, 0x65, 0x88, 0x84, 0};
  ASSERT_TRUE(bare.Convert(later.data(), later.size(), out, error));
  EXPECT_EQ(out, AnnexB({kSps, kPps, kIdr})) << "and trailing zero bytes are not part of the unit";
}

TEST(LH264AnnexBConverter, CutOrBrokenInputIsRefused) {
  struct Case {
    const char* what;
    Bytes record, packet;
    const char* says;
  } cases[] = {
      {"a length past the packet", AvcC(4), {0, 0, 0, 9, 0x65, 0x88}, "runs past the end of its packet"},
      {"a length cut short", AvcC(4), {0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0}, "cut short"},
      {"an empty packet", AvcC(4), {}, "without a NAL unit"},
      {"only empty units", AvcC(2), {0, 0, 0, 0}, "without a NAL unit"},
      {"3-byte lengths", {1, 0x42, 0xC0, 0x1E, 0xFE, 0xE0, 0}, {}, "3-byte"},
      {"a record cut short", {1, 0x42, 0xC0}, {}, "cut short"},
      {"a set past the record", {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 9, 0x67}, {}, "runs past the end"},
  };
  for (const Case& c : cases) {
    LH264AnnexBConverter converter;
    std::string error;
    Bytes out;
    // Record cases fail in Configure and never reach Convert; packet cases configure and must then
    // fail in Convert, and both write to the same error string. In the cut case two bytes remain
    // after the first unit where a 4-byte length was due; with 2-byte lengths the four zeros are
    // two empty units.
    bool configured = converter.Configure(c.record.data(), c.record.size(), error);
    if (configured) {
      EXPECT_FALSE(converter.Convert(c.packet.data(), c.packet.size(), out, error)) << c.what;
    }
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
  }
}
