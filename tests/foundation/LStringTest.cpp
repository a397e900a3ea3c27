/*
 * Tests the heap string template for exact-size allocation, null handling and formatting into
 * itself, including its wide-character forms. It compares the template printf engine with the C
 * library where they should agree and checks its own rules where they differ. It also covers the
 * fixed 259-character short string, the bounded writer, and the string list with its growth and
 * null terminator.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/LStringList.h"
#include "foundation/LStringLong.h"
#include "foundation/LStringShort.h"

namespace {

// ---- LStringLongTemplate ----

TEST(LStringLong, CopiesAreExactSizeAndANeverAllocatedStringStaysNull) {
  // A default string has no buffer. Assigning it keeps the target's buffer null with length and
  // capacity 0, while c_str still yields "".
  LStringLong never;
  LStringLong copy("something");
  copy = never;
  EXPECT_EQ(copy.buffer, nullptr);
  EXPECT_EQ(copy.length, 0u);
  EXPECT_EQ(copy.capacity, 0u);
  EXPECT_STREQ(copy.c_str(), "");

  // Built from "", the string allocates, and its copy allocates exactly one element for the
  // terminator.
  LStringLong emptyButAllocated("");
  ASSERT_NE(emptyButAllocated.buffer, nullptr);
  LStringLong target(emptyButAllocated);
  ASSERT_NE(target.buffer, nullptr);
  EXPECT_EQ(target.capacity, 1u);
  EXPECT_EQ(target.buffer[0], '\0');

  LStringLong text("abc");
  // Capacity counts the terminator, so "abc" needs 4.
  EXPECT_EQ(text.capacity, 4u);
  LStringLong other(text);
  EXPECT_EQ(other.capacity, 4u);
  EXPECT_NE(other.buffer, text.buffer);
  EXPECT_TRUE(other == text);
  EXPECT_TRUE(never == LStringLong(""));  // a null buffer compares as ""
}

TEST(LStringLong, GrowToSizeIsExactAndNeverShrinks) {
  LStringLong text("ab");
  // GrowToSize allocates exactly the requested size. A smaller request, 5 after 10, leaves the
  // capacity unchanged.
  text.GrowToSize(10);
  EXPECT_EQ(text.capacity, 10u);
  EXPECT_STREQ(text.c_str(), "ab");
  text.GrowToSize(5);
  EXPECT_EQ(text.capacity, 10u);
}

TEST(LStringLong, AppendGrowsToTheExactLengthAndMayAppendItself) {
  LStringLong text("ab");
  text.Append("cd");
  EXPECT_STREQ(text.c_str(), "abcd");
  // "abcd" plus its terminator gives a capacity of exactly 5. Appending "" does not reallocate.
  EXPECT_EQ(text.capacity, 5u);
  size_t before = text.capacity;
  text.Append("");
  EXPECT_EQ(text.capacity, before);
  // The source is the string's own buffer, so it must still be read correctly while the buffer
  // grows from 5 to 9.
  text.Append(text);
  EXPECT_STREQ(text.c_str(), "abcdabcd");
  EXPECT_EQ(text.length, 8u);
}

TEST(LStringLong, WideInstantiationsHoldTheirCodeUnits) {
  // Length counts code units, not characters, so four units give 4 and doubling gives 8. Index 6
  // is the third unit of the second copy.
  const unsigned short utf16[] = {0x48, 0x00E9, 0xD83D, 0xDE00, 0};
  LStringLongUTF16 a(utf16);
  EXPECT_EQ(a.length, 4u);
  a.Append(a);
  EXPECT_EQ(a.length, 8u);
  EXPECT_EQ(a.buffer[6], 0xD83D);
  LStringLongUTF32 b(L"x\U0001F600");
  EXPECT_EQ(b.length, 2u);
  // sprintf returns the length in code units: three for "42-" and one for the final unit.
  EXPECT_EQ(b.sprintf(L"%d-%s", 42, L"\U0001F600"), 4u);
  EXPECT_EQ(std::wstring(b.c_str()), L"42-\U0001F600");
}

TEST(LStringLong, SprintfReplacesAndTsprintfappendAppends) {
  LStringLong text("old content");
  // The return value is the new length, 10. The old content is replaced, and the capacity reaches
  // at least 260.
  EXPECT_EQ(text.sprintf("%d/%d", 30000, 1001), 10u);
  EXPECT_STREQ(text.c_str(), "30000/1001");
  EXPECT_GE(text.capacity, 260u);
  text.tsprintfappend(" fps %s", "ntsc");
  EXPECT_STREQ(text.c_str(), "30000/1001 fps ntsc");

  LStringLong never;
  // Appending to a never-allocated string allocates it first.
  never.tsprintfappend("%d", 5);
  EXPECT_STREQ(never.c_str(), "5");
}

TEST(LStringLong, FormattingGrowsPastTheFirstAllocation) {
  std::string big(5000, 'x');
  LStringLong text;
  // One '<', 5000 'x', then ">7" gives 5003 characters.
  text.sprintf("<%s>%d", big.c_str(), 7);
  EXPECT_EQ(std::string(text.c_str()), "<" + big + ">7");
  EXPECT_EQ(text.length, 5003u);
  EXPECT_LT(text.length, text.capacity);
  // One character at a time across the growth boundary.
  LStringLong chars;
  std::string many(1000, 'y');
  chars.sprintf(many.c_str());
  EXPECT_EQ(std::string(chars.c_str()), many);
}

// The arguments may be the string's own characters; growing must not free them while they are
// read (AddressSanitizer shows the use after free), and replacing must not overwrite them.
TEST(LStringLong, FormattingAStringIntoItself) {
  const std::string original(300, 'a');
  LStringLong text(original.c_str());
  // The argument points into text's own 300-character buffer, and the 302-character result forces
  // it to grow.
  text.sprintf("<%s>", text.c_str());
  EXPECT_EQ(std::string(text.c_str()), "<" + original + ">");
  text = "short";
  text.sprintf("%s-%s", text.c_str(), text.c_str());  // no growth: still reads the old characters
  EXPECT_STREQ(text.c_str(), "short-short");
  LStringLong appended(original.c_str());
  appended.tsprintfappend("%s", appended.c_str());
  EXPECT_EQ(std::string(appended.c_str()), original + original);
  // Each argument is the current 600 characters, so the result grows to 1802 characters over
  // several reallocations.
  appended.tsprintfappend("|%s|%s", appended.c_str(), appended.c_str());  // grows several times
  EXPECT_EQ(std::string(appended.c_str()), original + original + "|" + original + original + "|" + original + original);
}

// ---- tplprintf ----

template <class... Args>
std::string Format(const char* format, Args... args) {
  // Formats through LStringLong so the result can be compared with CLibrary, which formats a
  // single argument with snprintf into a 1024-byte buffer.
  LStringLong text;
  text.sprintf(format, args...);
  return text.c_str();
}

template <class Arg>
std::string CLibrary(const char* format, Arg arg) {
  char text[1024];
  std::snprintf(text, sizeof text, format, arg);
  return text;
}

TEST(Tplprintf, AgreesWithTheCLibraryForTheConversionsItPassesOn) {
  const char* integerFormats[] = {"%d", "%5d", "%05d", "%.3d", "%u", "%x", "%X", "%8.4x", "%o", "%i", "%c", "%10c"};
  const int integers[] = {0, 7, -7, 65, 2147483647, -2147483647 - 1, 1001};
  for (const char* format : integerFormats)
    for (int value : integers) {
      // %c is compared only for printable values. A zero character would end snprintf's C string
      // early and make the two results disagree.
      if (format[std::strlen(format) - 1] == 'c' && (value < 32 || value > 126)) continue;
      EXPECT_EQ(Format(format, value), CLibrary(format, value)) << format << " " << value;
    }
  const char* doubleFormats[] = {"%f", "%.2f", "%10.3f", "%e", "%.0e", "%g", "%.10g", "%E", "%G", "%a", "%F"};
  const double doubles[] = {0.0, 3.14159, -2.5, 1e-300, 1e300, 29.97002997, 0.5};
  for (const char* format : doubleFormats)
    for (double value : doubles) EXPECT_EQ(Format(format, value), CLibrary(format, value)) << format << " " << value;
  int object;
  EXPECT_EQ(Format("%p", &object), CLibrary("%p", &object));
  // Several conversions in one format take their own arguments.
  EXPECT_EQ(Format("%d:%.2f:%s:%x", 3, 0.25, "s", 255), "3:0.25:s:ff");
}

TEST(Tplprintf, FollowsItsOwnRulesWhereItDiffersFromTheCLibrary) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  const Case cases[] = {
      {"3.14", Format("%.2f", 3.14159)},
      {"[]", Format("[%s]", static_cast<const char*>(nullptr))},  // null string writes nothing
      {"100%", Format("100%%")},
      {"%", Format("%5%")},
      {"a", Format("a%")},  // a lone '%' at the end writes nothing
      // flags and length modifiers end the specifier and are written as they stand; the
      // argument meant for them is consumed
      {"%-5d|9", Format("%-5d|%d", 42, 9)},
      {"%ld|9", Format("%ld|%d", 42L, 9)},
      {"%+d|9", Format("%+d|%d", 42, 9)},
      {"%n|9", Format("%n|%d", 0, 9)},  // never passed on: it would write through the argument
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Tplprintf, LongSpecifiersAreCutAndWideFieldsAreNotTruncated) {
  // A 300-character field is longer than the 260-byte scratch buffer, yet the output keeps all 300
  // characters, as snprintf does.
  EXPECT_EQ(Format("%300d", 5), CLibrary("%300d", 5));  // wider than the 260-byte scratch
  // 306 specifier characters of which the first 256 are kept: 254 zero flags and a width of 12.
  std::string longSpecifier = "%" + std::string(254, '0') + "12" + std::string(50, '9') + "d";
  // The output is 7 padded to twelve digits: the nines that were cut do not widen the field, and d
  // still selects an integer conversion.
  EXPECT_EQ(Format(longSpecifier.c_str(), 7), "000000000007");
}

// ---- LStringShortTemplate and the fixed-length writer ----

TEST(LStringShort, HoldsAtMost259Characters) {
  std::string threeHundred(300, 'z');
  LStringShort formatted;
  // sprintf returns the stored length, 259, not the 300 characters it was given.
  EXPECT_EQ(formatted.sprintf("%s", threeHundred.c_str()), 259u);
  EXPECT_EQ(std::string(formatted.c_str()), std::string(259, 'z'));
  LStringShort assigned(threeHundred.c_str());
  EXPECT_EQ(assigned.Length(), 259u);
  char small[4] = {'x', 'x', 'x', 'x'};
  // The writer is limited to 3 characters. It keeps "abc", drops the rest and 'g', and leaves the
  // fourth byte untouched at 'x'.
  LFixedLengthStringWriterTemplate<char> writer(small, 3);
  writer.AddCharacters("abcdef", 6);
  writer.AddChar('g');
  EXPECT_EQ(writer.length, 3u);
  EXPECT_EQ(std::string(small, 4), "abcx");
}

// ---- LStringListTemplate ----

TEST(LStringList, GrowsByEightfoldSlotsAndKeepsANullTerminator) {
  // The first Add allocates 7 slots and returns a 16-character buffer that reads as empty.
  LStringList list;
  char* first = list.Add(16);
  EXPECT_EQ(list.capacity, 7u);
  EXPECT_STREQ(first, "");
  std::snprintf(first, 16, "zero");
  for (int i = 1; i < 8; ++i) std::snprintf(list.Add(8), 8, "s%c", char('0' + i));
  EXPECT_EQ(list.count, 8u);
  EXPECT_EQ(list.capacity, 63u);  // reallocated at count 7 to 7*8+8 slots
  EXPECT_EQ(list.items[8], nullptr);
  // Deleting index 0 moves the later strings down by one and keeps the null after the last item.
  list.Delete(0);
  list.Delete(100);  // out of range: nothing happens
  EXPECT_EQ(list.count, 7u);
  EXPECT_STREQ(list[0], "s1");
  EXPECT_STREQ(list[6], "s7");
  EXPECT_EQ(list.items[7], nullptr);
  // Clear leaves a valid array whose first slot is null.
  list.Clear();
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.items[0], nullptr);
}

}  // namespace
