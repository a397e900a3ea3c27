#pragma once
// The cipher that keeps passwords in the settings stores out of plain sight: Blowfish in ECB mode
// under a key built into the program, then Base64. It hides text from a casual look; it is not
// protection against anyone who has the program.

#include <cstddef>
#include <string>

#include "foundation/LStringLong.h"

// Base64 flags: 1 leaves out the "=" padding, 2 leaves out the CR LF after every 76 characters.
enum : int { kLBase64NoPad = 1, kLBase64NoCRLF = 2 };

// The number of characters LBase64Encode writes for size bytes under flags.
size_t Base64EncodeGetRequiredLength(size_t size, int flags);
// Appends the encoding of data to out.
void LBase64Encode(const void* data, size_t size, LStringLong& out, int flags);
// Decodes Base64 text, skipping line breaks and any other character outside the alphabet; stops
// at the first "=".
std::string LBase64Decode(const char* text);

// Blowfish ECB over whole 8-byte blocks, each block's two 32-bit halves read and written in
// little-endian order (as the settings stores have always kept them); size is a multiple of 8.
void LBlowfishLittleEndianECB(const void* key, size_t keyLength, unsigned char* data, size_t size, bool encrypt);

// Enciphers plain text into out (empty for an empty or missing text).
void LSettingEncrypt(LStringLong& out, const char* plain);
// Deciphers text in place (the plain text is never longer than the text it replaces).
void LSettingDecrypt(char* text);
