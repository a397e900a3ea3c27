#pragma once
// The library's own formatter. It copies plain characters to a writer and understands a reduced
// printf syntax: after '%' only decimal digits and '.' form the specifier; the first other
// character is the conversion. "%%" writes '%', "%s" copies a string (null writes nothing), and the
// C conversions are handed one at a time to the C library. Flags, '*' and length modifiers are not
// part of the syntax: such a character ends the specifier and is not a C conversion, so the
// whole "%<spec><char>" is written as it stands and one int argument is consumed.
//
// A writer has a CharType, a `length` and AddChar / AddCharacters (see LStringLong.h, LStringShort.h).

#include <cstdarg>
#include <cstddef>
#include <memory>

#include "foundation/LCharacters.h"

// One C conversion rendered as narrow text. Short results stay in the scratch buffer; longer ones
// (wide fields or precisions) are rendered again into an allocation of the exact size, so nothing
// is cut or written past the scratch.
struct LFormattedConversion {
  char scratch[260];
  std::unique_ptr<char[]> large;
  const char* text = scratch;
  size_t length = 0;
};

enum class LFormatArgument { Integer, Double, Pointer, NotAConversion };

LFormatArgument LFormatArgumentOf(int conversion);
void LFormatInteger(LFormattedConversion& out, const char* format, int value);
void LFormatDouble(LFormattedConversion& out, const char* format, double value);
void LFormatPointer(LFormattedConversion& out, const char* format, const void* value);

constexpr size_t kTplprintfMaxSpecifier = 256;

template <class Writer>
void LWriteNarrow(Writer& writer, const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) writer.AddChar(typename Writer::CharType(static_cast<unsigned char>(text[i])));
}

template <class Writer>
size_t tplprintf(Writer& writer, const typename Writer::CharType* format, va_list args) {
  using C = typename Writer::CharType;
  if (!format) return writer.length;
  while (*format) {
    C c = *format++;
    if (c != '%') {
      writer.AddChar(c);
      continue;
    }
    // "%" + up to 256 specifier characters + conversion + terminator.
    char conversionFormat[kTplprintfMaxSpecifier + 3];
    size_t used = 0;
    conversionFormat[used++] = '%';
    for (; (*format >= '0' && *format <= '9') || *format == '.'; ++format)
      if (used <= kTplprintfMaxSpecifier) conversionFormat[used++] = char(*format);
    C conversion = *format;
    if (conversion == 0) break;  // a lone '%' at the end writes nothing
    ++format;

    if (conversion == '%') {
      writer.AddChar(C('%'));
      continue;
    }
    if (conversion == 's') {
      const C* text = va_arg(args, const C*);
      if (text) writer.AddCharacters(text, LStringLength(text));
      continue;
    }

    int narrowConversion = (conversion > 0 && conversion < 128) ? int(conversion) : -1;
    LFormattedConversion formatted;
    switch (LFormatArgumentOf(narrowConversion)) {
      case LFormatArgument::Double:
        conversionFormat[used++] = char(narrowConversion);
        conversionFormat[used] = 0;
        LFormatDouble(formatted, conversionFormat, va_arg(args, double));
        break;
      case LFormatArgument::Pointer:
        conversionFormat[used++] = char(narrowConversion);
        conversionFormat[used] = 0;
        LFormatPointer(formatted, conversionFormat, va_arg(args, const void*));
        break;
      case LFormatArgument::Integer:
        conversionFormat[used++] = char(narrowConversion);
        conversionFormat[used] = 0;
        LFormatInteger(formatted, conversionFormat, va_arg(args, int));
        break;
      case LFormatArgument::NotAConversion:
        // Written as it stands; the argument the caller meant for it is still consumed so that the
        // following conversions take their own arguments.
        (void)va_arg(args, int);
        LWriteNarrow(writer, conversionFormat, used);
        writer.AddChar(conversion);
        continue;
    }
    LWriteNarrow(writer, formatted.text, formatted.length);
  }
  return writer.length;
}
