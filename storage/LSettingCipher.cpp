#include "storage/LSettingCipher.h"

#include <nettle/blowfish.h>

#include <cstring>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 19;  // 76 characters
constexpr char kSettingKey[] = "yvozshgntwzlnhz77";

void ReverseHalves(unsigned char* data, size_t size) {
  for (size_t i = 0; i + 4 <= size; i += 4) {
    std::swap(data[i], data[i + 3]);
    std::swap(data[i + 1], data[i + 2]);
  }
}

}  // namespace

size_t Base64EncodeGetRequiredLength(size_t size, int flags) {
  size_t groups = size / 3;
  size_t length = groups * 4;
  if (!(flags & kLBase64NoCRLF)) length += 2 * (groups / kGroupsPerLine);
  size_t rest = size % 3;
  if (rest) length += (flags & kLBase64NoPad) ? rest + 1 : 4;
  return length;
}

void LBase64Encode(const void* data, size_t size, LStringLong& out, int flags) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(Base64EncodeGetRequiredLength(size, flags));
  size_t groups = size / 3;
  for (size_t group = 0; group < groups; ++group) {
    unsigned triple = bytes[3 * group] << 16 | bytes[3 * group + 1] << 8 | bytes[3 * group + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[triple >> shift & 63];
    // Every line ends with CR LF, the last (possibly empty) one too, and then the last pair is
    // taken back: so a full last line keeps its CR LF and the leftover bytes follow it.
    if ((group + 1) % kGroupsPerLine == 0 && !(flags & kLBase64NoCRLF)) text += "\r\n";
  }
  size_t rest = size % 3;
  if (rest) {
    const unsigned char* tail = bytes + 3 * groups;
    unsigned triple = tail[0] << 16 | (rest == 2 ? tail[1] << 8 : 0);
    text += kAlphabet[triple >> 18 & 63];
    text += kAlphabet[triple >> 12 & 63];
    if (rest == 2) text += kAlphabet[triple >> 6 & 63];
    if (!(flags & kLBase64NoPad)) text.append(rest == 2 ? 1 : 2, '=');
  }
  out.Append(text.c_str(), text.size());
}

std::string LBase64Decode(const char* text) {
  std::string out;
  unsigned accumulator = 0;
  int bits = 0;
  for (; text && *text && *text != '='; ++text) {
    const char* found = std::strchr(kAlphabet, *text);
    if (!found) continue;
    accumulator = (accumulator << 6 | static_cast<unsigned>(found - kAlphabet)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(accumulator >> bits & 0xFF);
    }
  }
  return out;
}

void LBlowfishLittleEndianECB(const void* key, size_t keyLength, unsigned char* data, size_t size, bool encrypt) {
  blowfish_ctx context;
  blowfish_set_key(&context, keyLength, static_cast<const uint8_t*>(key));  // a weak key still works
  size = size / BLOWFISH_BLOCK_SIZE * BLOWFISH_BLOCK_SIZE;
  // nettle reads the halves big-endian; turning each half round gives the little-endian reading.
  ReverseHalves(data, size);
  if (encrypt)
    blowfish_encrypt(&context, size, data, data);
  else
    blowfish_decrypt(&context, size, data, data);
  ReverseHalves(data, size);
}

void LSettingEncrypt(LStringLong& out, const char* plain) {
  out = "";
  if (!plain || !*plain) return;
  size_t length = std::strlen(plain);
  std::vector<unsigned char> block((length + 8) / 8 * 8, 0);  // always one zero after the text
  std::memcpy(block.data(), plain, length);
  LBlowfishLittleEndianECB(kSettingKey, sizeof kSettingKey - 1, block.data(), block.size(), true);
  LBase64Encode(block.data(), block.size(), out, kLBase64NoCRLF);
}

void LSettingDecrypt(char* text) {
  if (!text || !*text) return;
  std::string decoded = LBase64Decode(text);
  std::vector<unsigned char> block((decoded.size() + 7) / 8 * 8 + 1, 0);
  std::memcpy(block.data(), decoded.data(), decoded.size());
  LBlowfishLittleEndianECB(kSettingKey, sizeof kSettingKey - 1, block.data(), block.size() - 1, false);
  // A damaged value may decipher to more bytes than its text has before any zero: never more.
  size_t length = strnlen(reinterpret_cast<const char*>(block.data()), std::strlen(text));
  std::memcpy(text, block.data(), length);
  text[length] = 0;
}
