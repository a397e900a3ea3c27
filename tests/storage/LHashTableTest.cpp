/*
 * Checks a key-value parameter table: decoding and encoding of query-style text, typed getters
 * with defaults, in-place trimming, %name% placeholder expansion, and copying between tables. Each
 * test fills a fresh table by loading text or by setters. It then reads the result back through
 * getters or through the encoded text that the Saved helper returns.
 */
#include "storage/LHashTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Renders the table as encoded query text and copies it into a std::string, so cases compare
// contents with EXPECT_EQ rather than comparing pointers.
std::string Saved(const LHashTable& table) {
  LStringLong text;
  table.SaveHTTPString(text);
  return text.c_str();
}

TEST(LHashTable, ParameterTextDecodesAndEncodes) {
  struct Case {
    const char* text;
    const char* expectedSaved;
  };
  // Each case is loaded and saved again, so the saved text shows what decoding kept. For example,
  // "b=x+y%21" decodes to "x y!" and saves as "b=x%20y!": the plus became a space, the space is
  // written as %20, and '!' stays bare.
  const Case cases[] = {
      {"a=1&b=x+y%21", "a=1&b=x%20y!"},
      {"=5&b=2", "b=2"},                        // an empty key adds nothing
      {"k=%4a%4B%zz", "k=JK"},                  // either case; a non-digit counts as 0, and a zero byte is dropped
      {"k=ab%4", "k=ab"},                       // "%" and one character at the end end the field
      {"k=ab%", "k=ab"},
      {"flag&x=1", "flag=&x=1"},                // a key without "=" has an empty value
      {"sp%20ace=%C3%A9", "sp%20ace=%C3%A9"},   // bytes beyond ASCII are escaped in upper case
      {"t=-._!~*'()", "t=-._!~%2A%27%28%29"},
  };
  // A new table per case keeps keys from earlier cases out of the saved text.
  for (const Case& c : cases) {
    LHashTable table;
    table.LoadHTTPStringUTF8(c.text);
    EXPECT_EQ(Saved(table), c.expectedSaved) << c.text;
  }
  // The plain loader decodes this ASCII text the same way. GetParm returns the decoded value, and
  // SaveString appends unescaped pairs after the text already in the string.
  LHashTable table;
  table.LoadHTTPString("a=1&b=x+y%21");
  EXPECT_STREQ(table.GetParm("b", "?"), "x y!");
  LStringLong plain("start");
  table.SaveString(plain);
  EXPECT_STREQ(plain.c_str(), "starta=1&b=x y!");
}

// Integer reads take the leading digits, so "17abc" gives 17. An empty or absent value gives the
// default. For booleans, "1" reads as true but the text "true" reads as false.
TEST(LHashTable, TypedValuesAndDefaults) {
  LHashTable table;
  table.SetInt("n", -42);
  table.SetInt64("big", 1ll << 40);
  table.SetString("one", "1");
  table.SetString("word", "true");
  table.SetString("empty", "");
  table.SetString("lead", "17abc");
  EXPECT_EQ(table.GetInt("n", 0), -42);
  EXPECT_EQ(table.GetInt64("big", 0), 1ll << 40);
  EXPECT_EQ(table.GetInt("lead", 0), 17);
  EXPECT_EQ(table.GetInt("empty", 9), 9);
  EXPECT_EQ(table.GetInt("absent", 9), 9);
  EXPECT_TRUE(table.GetBool("one", false));
  EXPECT_FALSE(table.GetBool("word", true));
  EXPECT_TRUE(table.GetBool("absent", true));
  EXPECT_TRUE(table.GetBool("empty", true));
  // Setting an existing key replaces its value. Deleting a key that was never set is accepted
  // without effect.
  table.SetString("n", "replaced");
  EXPECT_STREQ(table.GetParm("n", ""), "replaced");
  EXPECT_TRUE(table.TestExists("n"));
  table.DeleteParm("n");
  table.DeleteField("never there");
  EXPECT_FALSE(table.TestFieldExists("n"));
  // GetString copies into a short buffer, so the 300-character value comes back cut to 259
  // characters.
  char out[kLStringShortSize];
  table.SetString("long", std::string(300, 'x').c_str());
  table.GetString("long", "", out);
  EXPECT_EQ(std::string(out), std::string(259, 'x'));
}

// GetParmTrim trims the stored value in place, so a later GetParm also sees "x". A value of only
// spaces trims to an empty string, not to the default.
TEST(LHashTable, TrimmingAndPlaceholders) {
  LHashTable table;
  table.SetString("padded", "  x  ");
  EXPECT_STREQ(table.GetParmTrim("padded", "?"), "x");
  EXPECT_STREQ(table.GetParm("padded", "?"), "x");  // trimmed in place
  table.SetString("spaces", "   ");
  EXPECT_STREQ(table.GetParmTrim("spaces", "?"), "");

  // In the heap form, a missing key expands to nothing and "%%" looks up the empty key. A final
  // "%name" with no closing percent sign is still replaced: "%missing%-%%-%name" gives "" + "-" +
  // "empty key" + "-" + "World".
  table.SetString("name", "World");
  table.SetString("", "empty key");
  EXPECT_STREQ(table.ParseString("Hello %name%!").c_str(), "Hello World!");
  EXPECT_STREQ(table.ParseString("%missing%-%%-%name").c_str(), "-empty key-World");  // heap form: %% is the empty key
  // In the buffer form, "%%" gives a literal '%' and output is cut to size - 1 = 7 characters. It
  // returns true here, where the text has a placeholder, and false for text with none.
  char out[8];
  EXPECT_TRUE(table.ParseString("a%%b %name%", out, sizeof out));
  EXPECT_STREQ(out, "a%b Wor");  // cut to size - 1
  EXPECT_FALSE(table.ParseString("plain", out, sizeof out));
}

// Keys in the source overwrite the same keys in the destination, and keys found only in the
// destination stay. The saved order is a, b, c.
TEST(LHashTable, CopyOverwritesAndKeeps) {
  LHashTable source, destination;
  source.SetString("a", "new");
  source.SetString("b", "2");
  destination.SetString("a", "old");
  destination.SetString("c", "3");
  LHashTableCopy(destination, source);
  EXPECT_EQ(Saved(destination), "a=new&b=2&c=3");
}

}  // namespace
