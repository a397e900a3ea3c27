// Transport packets and tables byte for byte, and the section CRC against libavutil's.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include <cstring>
#include <random>
#include <vector>

#include "mux/LMpegSection.h"
#include "mux/LTSPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// libavutil keeps this table byte-swapped on little-endian machines, as its MPEG-TS writer does.
uint32_t ReferenceCRC(const uint8_t* data, size_t size) {
  // The table, the all-ones start and the swap together give the section CRC as a value whose most
  // significant byte is written first, the form LMpegCRC32 is compared against.
  return av_bswap32(av_crc(av_crc_get_table(AV_CRC_32_IEEE), UINT32_MAX, data, size));
}

// Sized for a 192-byte packet with its 4-byte extra header; only the bytes WritePacket reports
// come back, so a refused table yields 4.
Bytes Written(LTSPacket& packet) {
  uint8_t out[192];
  unsigned long size = packet.WritePacket(out);
  return Bytes(out, out + size);
}

// The table packet's expected bytes: header, pointer field, the section given without its CRC,
// the CRC computed by libavutil, then stuffing.
Bytes TablePacket(uint16_t pid, uint8_t counter, const Bytes& section) {
  // 0x40 sets payload_unit_start beside the top PID bits and 0x10 marks payload without adaptation
  // field; for PID 0x0100 and counter 0 this is 47 41 00 10 00.
  Bytes bytes = {0x47, uint8_t(0x40 | pid >> 8), uint8_t(pid), uint8_t(0x10 | counter), 0x00};
  for (uint8_t byte : section) bytes.push_back(byte);
  uint32_t crc = ReferenceCRC(section.data(), section.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(crc >> shift));
  bytes.resize(188, 0xFF);
  return bytes;
}

void AddPMTStream(LTSPacket& packet, uint8_t type, uint16_t pid, const Bytes& descriptors) {
  // The entry is handed to the packet's list; AddTop puts it before those added earlier, which is
  // why the expected tables list streams in reverse order of addition.
  auto* entry = new LTSPMTEntry;
  entry->streamType = type;
  entry->pid = pid;
  entry->descriptorLength = uint32_t(descriptors.size());
  if (!descriptors.empty()) {
    entry->descriptors.SetArraySize(descriptors.size());
    std::memcpy(entry->descriptors.array, descriptors.data(), descriptors.size());
  }
  packet.streams.AddTop(entry);
}

void Fill(LArray<unsigned char>& array, const Bytes& bytes) {
  // The array is one byte longer than its content; the length to use is passed to InitPMTPacket
  // separately.
  array.SetArraySize(bytes.size() + 1);
  std::memcpy(array.array, bytes.data(), bytes.size());
}

}  // namespace

TEST(LMpegCRC32, AgreesWithLibavutilOnRandomSections) {
  std::mt19937 random(7);
  for (size_t size : {1, 3, 24, 183, 1021, 4096}) {
    Bytes data(size);
    for (auto& byte : data) byte = uint8_t(random());
    EXPECT_EQ(LMpegCRC32(data.data(), size), ReferenceCRC(data.data(), size)) << size;
  }
}

TEST(LTSPacket, TablesAreTheBytesWorkedOutByHand) {
  LTSPacket pat;
  // Program 0 with PID 0x1F is added last, so it is listed first; length 17 is 5 header bytes
  // after the length field, two 4-byte entries and the CRC.
  for (auto [program, pid] : {std::pair{1, 0x0100}, std::pair{0, 0x001F}}) {
    auto* entry = new LTSPATEntry;
    entry->programNumber = uint16_t(program);
    entry->pid = uint16_t(pid);
    pat.programs.AddTop(entry);
  }
  pat.InitPATPacket();
  EXPECT_EQ(Written(pat), TablePacket(0x0000, 0, {0x00, 0xB0, 0x11, 0x00, 0x01, 0xC1, 0x00, 0x00,  // length 17
                                                  0x00, 0x00, 0xE0, 0x1F, 0x00, 0x01, 0xE1, 0x00}));

  LTSPacket plain;  // MPEG-2 video added first, so AC-3 is listed first
  AddPMTStream(plain, 0x02, 0x1011, {});
  AddPMTStream(plain, 0x81, 0x1100, {});
  LArray<unsigned char> none;
  ASSERT_TRUE(plain.InitPMTPacket(none, 0));
  // Length 0x17 = 23: 5 header bytes, 2 for the PCR PID 0x1001, 2 for an empty program info
  // length, 5 per stream and 4 for the CRC.
  EXPECT_EQ(Written(plain), TablePacket(0x0100, 0, {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xF0, 0x01,
                                                    0xF0, 0x00, 0x81, 0xF1, 0x00, 0xF0, 0x00, 0x02, 0xF0, 0x11,
                                                    0xF0, 0x00}));

  LTSPacket bdav;
  AddPMTStream(bdav, 0x80, 0x1100, {0x05, 0x08, 0x48, 0x44, 0x4D, 0x56, 0x00, 0x80, 0x34, 0xC0});
  AddPMTStream(bdav, 0x1B, 0x1011, {0x28, 0x04, 0x64, 0x00, 0x29, 0xBF});
  LArray<unsigned char> program;
  Fill(program, {0x05, 0x04, 0x48, 0x44, 0x4D, 0x56, 0x88, 0x04, 0x0F, 0xFF, 0xFC, 0xFC});
  // Length 51 = 9 fixed bytes + 12 of program descriptors + 5+6 and 5+10 for the two streams + 4
  // for the CRC.
  ASSERT_TRUE(bdav.InitPMTPacket(program, 12));
  EXPECT_EQ(Written(bdav),
            TablePacket(0x0100, 0, {0x02, 0xB0, 0x33, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xF0, 0x01, 0xF0, 0x0C,  // 51
                                    0x05, 0x04, 0x48, 0x44, 0x4D, 0x56, 0x88, 0x04, 0x0F, 0xFF, 0xFC, 0xFC,
                                    0x1B, 0xF0, 0x11, 0xF0, 0x06, 0x28, 0x04, 0x64, 0x00, 0x29, 0xBF,
                                    0x80, 0xF1, 0x00, 0xF0, 0x0A, 0x05, 0x08, 0x48, 0x44, 0x4D, 0x56, 0x00, 0x80, 0x34, 0xC0}));

  LTSPacket empty;
  // 13 is the 9 fixed bytes plus the CRC; byte 7 is the length's low byte, after 4 header bytes,
  // the pointer field, table_id and the length's high byte.
  ASSERT_TRUE(empty.InitPMTPacket(none, 0));
  EXPECT_EQ(Written(empty)[7], 13);  // section_length of a PMT without streams

  LTSPacket sit;
  sit.header.continuityCounter = 1;
  sit.InitSITPacket();
  Bytes sitBytes = Written(sit);
  // Bytes 5 to 32 are the whole section, CRC included: length 0x19 = 25 counts the 28 bytes less
  // the 3 up to the length.
  Bytes section(sitBytes.begin() + 5, sitBytes.begin() + 5 + 28);
  EXPECT_EQ(section, (Bytes{0x7F, 0xF0, 0x19, 0xFF, 0xFF, 0xC1, 0x00, 0x00, 0xF0, 0x0A, 0x63, 0x08, 0xC1, 0x5A,
                            0xAE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00, 0x34, 0x1E, 0xE7, 0x4E}));
  EXPECT_EQ(ReferenceCRC(section.data(), 24), 0x341EE74Eu);
  // The counter set before InitSITPacket shows in the header as 0x11.
  EXPECT_EQ(sitBytes, TablePacket(0x001F, 1, Bytes(section.begin(), section.begin() + 24)));

  LTSPacket null;
  null.InitNullPacket();
  Bytes nullBytes = {0x47, 0x1F, 0xFF, 0x10};
  nullBytes.resize(188, 0xFF);
  EXPECT_EQ(Written(null), nullBytes);
}

TEST(LTSPacket, ProgramTablesThatDoNotFitAreRefused) {
  LArray<unsigned char> none;
  LArray<unsigned char> big;
  Fill(big, Bytes(300, 0x42));
  struct Case {
    unsigned long programLength;
    std::vector<size_t> streamDescriptors;
    bool fits;
  } cases[] = {
      {167, {}, true},         // 17 + 167 = 184: exactly one packet
      {168, {}, false},        // one byte too many
      {256, {}, false},        // the length field holds one byte
      {0, {250}, false},       // used to write past the payload
      {0, {162}, true},        // 17 + 5 + 162 = 184
      {0, {100, 58}, false},   // each fits alone, not together
      {0, {0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    LTSPacket packet;
    for (size_t length : c.streamDescriptors) AddPMTStream(packet, 0x1B, 0x1011, Bytes(length, 0x42));
    EXPECT_EQ(packet.InitPMTPacket(c.programLength ? big : none, c.programLength), c.fits) << c.programLength;
    Bytes bytes = Written(packet);
    EXPECT_EQ(bytes.size(), c.fits ? 188u : 4u);
    if (c.fits) {
      // section_length is the low 12 bits of bytes 6 and 7 and counts what follows byte 7.
      size_t sectionLength = (bytes[6] & 0x0F) << 8 | bytes[7];
      // Running this CRC over a section and its own CRC gives 0, so the stored CRC is checked
      // without recomputing it.
      EXPECT_EQ(LMpegCRC32(bytes.data() + 5, 3 + sectionLength), 0u) << "the CRC covers the section";
    }
  }

  LTSPacket many;
  for (int i = 0; i < 50; ++i) {
    auto* entry = new LTSPATEntry;
    entry->programNumber = uint16_t(i + 1);
    entry->pid = 0x100;
    many.programs.AddTop(entry);
  }
  many.InitPATPacket();
  Bytes bytes = Written(many);
  // Each entry is 4 bytes: 5 + 42×4 + 4 = 177, and with 4 header bytes, the pointer and the 3
  // bytes up to the length that makes 185; a 43rd entry would need 189.
  EXPECT_EQ(bytes[7], 177) << "42 programs fit, the rest is cut";
  EXPECT_EQ(LMpegCRC32(bytes.data() + 5, 3 + 177), 0u);
}

TEST(LTSPacket, PayloadPacketsStuffToExactly188Bytes) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  struct Case {
    unsigned long available;
    Bytes header;  // the bytes before the payload
  } cases[] = {
      {300, {0x47, 0x01, 0x00, 0x17}},
      {184, {0x47, 0x01, 0x00, 0x17}},
      {183, {0x47, 0x01, 0x00, 0x37, 0x00}},        // adaptation field of its length byte alone
      {182, {0x47, 0x01, 0x00, 0x37, 0x01, 0x00}},  // and its flags byte
      {1, {}},
      {100, {}},
  };
  for (const Case& c : cases) {
    LTSPacket packet;
    unsigned long taken = packet.InitPayloadPacket(data.data(), c.available, 0x0100, 0x17);
    Bytes bytes = Written(packet);
    ASSERT_EQ(bytes.size(), 188u) << c.available;
    // At most 184 bytes fit after a 4-byte header; the rest is not taken.
    EXPECT_EQ(taken, std::min(c.available, 184ul));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + long(taken), bytes.end() - long(taken)));
    if (!c.header.empty()) {
      EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), bytes.begin())) << c.available;
    }
    // Below 182 bytes the adaptation field has length 183 − taken, a zero flags byte, then 0xFF
    // stuffing; for 100 taken that is length 83 and 82 stuffing bytes: 4 + 1 + 83 + 100 = 188.
    if (c.available < 182) {
      EXPECT_EQ(bytes[3], 0x37);
      EXPECT_EQ(bytes[4], 183 - taken);
      EXPECT_EQ(bytes[5], 0x00);
      EXPECT_EQ(std::count(bytes.begin() + 6, bytes.end() - long(taken), 0xFF), 182 - long(taken));
    }
  }

  LTSPacket source;
  // The 4-byte extra header is written before the sync byte, most significant byte first, making a
  // 192-byte packet.
  source.hasExtraHeader = true;
  source.extraHeader = 0x3ABCDEF1;
  source.InitPayloadPacket(data.data(), 184, 0x1011, 2);
  Bytes bytes = Written(source);
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0x3A, 0xBC, 0xDE, 0xF1, 0x47}));
}

TEST(LTSPacketHeader, PCRIsEncodedOncePerHeader) {
  struct Case {
    unsigned long long pcr;
    Bytes bytes;  // the six PCR bytes
  } cases[] = {
      {16186500000ull, {0x01, 0x9B, 0xA4, 0xDC, 0x7E, 0x00}},  // the first PCR of a stream starting at 0
      {0, {0, 0, 0, 0, 0x7E, 0}},
      {300ull * 0x1FFFFFFFFull + 299, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x2B}},
      {300ull * 3 + 256, {0, 0, 0, 0x01, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    LTSPacket packet;
    packet.header.pid = 0x1001;
    ASSERT_TRUE(packet.header.AddPCR(c.pcr));
    EXPECT_FALSE(packet.header.AddPCR(c.pcr + 1)) << "a second PCR is refused";
    // The adaptation field then holds the flags byte, 6 PCR bytes and 176 filler bytes, 183 in
    // all.
    packet.header.AddFillerData(176);
    Bytes bytes = Written(packet);
    ASSERT_EQ(bytes.size(), 188u);
    EXPECT_EQ(bytes[3], 0x20) << "adaptation only";
    EXPECT_EQ(bytes[4], 183);
    EXPECT_EQ(bytes[5], 0x10);
    // The base, pcr / 300, takes 33 bits, then 6 reserved one bits (0x7E), then the 9-bit
    // remainder; for 300×3+256, base 3 gives 00 00 00 01, then 0x80|0x7E|0x01 = FF and 256's low
    // byte 00.
    EXPECT_EQ(Bytes(bytes.begin() + 6, bytes.begin() + 12), c.bytes) << c.pcr;
    EXPECT_EQ(std::count(bytes.begin() + 12, bytes.end(), 0xFF), 176);
  }
}

TEST(LTSPacketHeader, StuffingNeverPassesTheRoomOfAPacket) {
  for (int first : {0, 1, 2, 100, 183, 184, 255}) {
    for (int second : {0, 1, 50, 255}) {
      LTSPacketHeader header;
      header.AddFillerData((unsigned char)first);
      header.AddFillerData((unsigned char)second);
      // Two filler requests that together pass a packet must leave the length at 183 or less, the
      // most that fits after 4 header bytes and the length byte.
      EXPECT_LE(header.adaptationFieldLength, 183) << first << " " << second;
      uint8_t out[192];
      unsigned long size = header.WriteHeader(out);
      EXPECT_LE(size, 188u);
      if (header.hasAdaptationField && header.adaptationFieldLength > 0) {
        EXPECT_EQ(out[5], 0x00) << "flags byte";
      }
    }
  }
}
