#include "storage/LSettingCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Encode(const std::string& data, int flags) {
  LStringLong out("");
  LBase64Encode(data.data(), data.size(), out, flags);
  EXPECT_EQ(out.length, Base64EncodeGetRequiredLength(data.size(), flags)) << data.size() << " bytes";
  return out.c_str();
}

TEST(LBase64, RfcVectorsAndFlags) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* unpadded;
  };
  // RFC 4648, section 10.
  const Case cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},       {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.plain, 0), c.padded);
    EXPECT_EQ(Encode(c.plain, kLBase64NoPad), c.unpadded);
    EXPECT_EQ(LBase64Decode(c.padded), c.plain);
  }
}

TEST(LBase64, LinesOf76WithTheLastPairTakenBack) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
  struct Case {
    size_t bytes;
    std::string shape;  // L: a full line of 76, C: CR LF, digits: characters after the last break
  };
  // 57 bytes fill a line; a full last line keeps its CR LF and leftover bytes follow it.
  const Case cases[] = {{56, "76"}, {57, "LC"}, {58, "LC4"}, {114, "LCLC"}, {115, "LCLC4"}, {113, "LC76"}};
  for (const Case& c : cases) {
    std::string text = Encode(data.substr(0, c.bytes), 0);
    std::string shape;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) {
        shape += std::to_string(text.size() - at);
        break;
      }
      EXPECT_EQ(end - at, 76u);
      shape += "LC";
      at = end + 2;
    }
    EXPECT_EQ(shape, c.shape) << c.bytes << " bytes";
    EXPECT_EQ(LBase64Decode(text.c_str()), data.substr(0, c.bytes));
    EXPECT_EQ(Encode(data.substr(0, c.bytes), kLBase64NoCRLF).find('\r'), std::string::npos);
  }
}

// Published Blowfish vectors (key, plain, cipher as big-endian hex). Our blocks hold each 32-bit
// half little-endian, so the bytes are turned round per half on the way in and out.
TEST(LBlowfish, PublishedVectorsThroughLittleEndianHalves) {
  struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Vector vectors[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
  };
  auto bytes = [](const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i]; i += 2) out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
  };
  auto halvesTurned = [](std::string block) {
    std::swap(block[0], block[3]), std::swap(block[1], block[2]);
    std::swap(block[4], block[7]), std::swap(block[5], block[6]);
    return block;
  };
  for (const Vector& v : vectors) {
    std::string key = bytes(v.key);
    std::string block = halvesTurned(bytes(v.plain));
    auto* data = reinterpret_cast<unsigned char*>(block.data());
    LBlowfishLittleEndianECB(key.data(), key.size(), data, 8, true);
    EXPECT_EQ(halvesTurned(block), bytes(v.cipher)) << v.key;
    LBlowfishLittleEndianECB(key.data(), key.size(), data, 8, false);
    EXPECT_EQ(halvesTurned(block), bytes(v.plain)) << v.key;
  }
}

TEST(LSettingCipher, SizesAndRoundTrips) {
  struct Case {
    std::string plain;
    size_t base64Length;
  };
  // The buffer is (length + 8) rounded down to 8: always one zero after the text.
  const Case cases[] = {{"", 0}, {"a", 12}, {"1234567", 12}, {"12345678", 24}, {std::string(259, 'p'), 352}};
  for (const Case& c : cases) {
    LStringLong enciphered("");
    LSettingEncrypt(enciphered, c.plain.c_str());
    EXPECT_EQ(enciphered.length, c.base64Length) << c.plain.size();
    EXPECT_EQ(std::string(enciphered.c_str()).find_first_of("\r\n"), std::string::npos);
    std::string text = enciphered.c_str();
    LSettingDecrypt(text.data());
    EXPECT_STREQ(text.c_str(), c.plain.c_str());
  }
  LStringLong a(""), b("");
  LSettingEncrypt(a, "secret");
  LSettingEncrypt(b, "secres");
  EXPECT_STRNE(a.c_str(), b.c_str());
  EXPECT_EQ(std::string(a.c_str()).find("secret"), std::string::npos);
}

// Known answers computed apart from this code, with OpenSSL's Blowfish (legacy provider, ECB, the
// 17-byte key, no padding) over the zero-filled blocks with each 32-bit half turned round, then
// Base64: a wrong key, key length, half order or padding changes them.
TEST(LSettingCipher, KnownAnswersFromAnIndependentBlowfish) {
  struct Case {
    const char* plain;
    const char* enciphered;
  };
  const Case cases[] = {
      {"a", "nY1Cl18vosQ="},
      {"secret", "bSTN9neXp+Q="},
      {"1234567", "FnmrRz1WqcA="},
      {"12345678", "Ms6zxQRes2xSkv7IYkB8xQ=="},
      {"hunter22", "A3E62BP1ieRSkv7IYkB8xQ=="},
      {"p\xC3\xA4ssw\xC3\xB6rd", "HMyLOVwpnh0QM4bsr6KnCw=="},
  };
  for (const Case& c : cases) {
    LStringLong enciphered("");
    LSettingEncrypt(enciphered, c.plain);
    EXPECT_STREQ(enciphered.c_str(), c.enciphered) << c.plain;
    std::string text = c.enciphered;
    LSettingDecrypt(text.data());
    EXPECT_STREQ(text.c_str(), c.plain);
  }
}

TEST(LSettingCipher, DamagedTextNeverGrows) {
  for (const char* damaged : {"AAAA", "Zg==", "!!!!", "QUJDREVGR0hJSktMTU5PUA"}) {
    std::string text = damaged;
    size_t before = text.size();
    LSettingDecrypt(text.data());
    EXPECT_LE(std::strlen(text.c_str()), before) << damaged;
  }
}

}  // namespace
