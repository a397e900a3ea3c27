/*
 * Exercises the XML document and element classes through text and file loading, saving and
 * child-name accessors, checking parsed values, saved text and error strings. A small Loaded
 * helper parses a string at construction and keeps the document beside its error buffer. Saved and
 * TextOf turn a document or an element into std::string so results can be compared with EXPECT_EQ.
 * Each test builds its own documents, so no state is shared between tests.
 */
#include "xml/LXMLElement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Loaded {
  // Parsing happens in the constructor, so a test reads results right after constructing the
  // helper.
  explicit Loaded(const char* text) { document.LoadFromText(text, error); }
  LXMLDocument document;
  // Zero-initialised, so the buffer reads as an empty string if the load writes no message.
  char error[kLStringShortSize] = {0};
};

std::string Saved(const LXMLDocument& document) {
  LStringLong out("");
  // Save writes into the fixed LStringLong buffer, which is then copied into a std::string so the
  // caller owns the result.
  document.Save(out);
  return out.c_str();
}

std::string TextOf(const LXMLElement& element) { return element.GetElementData(); }

TEST(LXML, EntitiesDecodeToSingleBytes) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // For the hex case, 0x141 keeps only its low byte 0x41, which is "A". The nbsp case shows that
  // an unknown entity name leaves only the ampersand.
  const Case cases[] = {
      {"<a>a&lt;b</a>", "a<b"},      {"<a>&#65;</a>", "A"},          {"<a>&#x41;</a>", "A"},
      {"<a>&#x141;</a>", "A"},       {"<a>&nbsp;x</a>", "&x"},       {"<a>&quot;&apos;&gt;&amp;</a>", "\"'>&"},
      {"<a>x&amp y</a>", "x"},  // no semicolon: an error, and the zero byte ends the text
  };
  for (const Case& c : cases) {
    Loaded loaded(c.text);
    const LXMLElement* a = loaded.document.GetElement("a");
    ASSERT_NE(a, nullptr) << c.text;
    EXPECT_EQ(TextOf(*a), c.expected) << c.text;
  }
  // The broken case is parsed again here because the loop above only checks the text and does not
  // keep each load's error buffer.
  Loaded broken("<a>x&amp y</a>");
  EXPECT_NE(std::string(broken.error).find("must end with a semicolon"), std::string::npos);
}

TEST(LXML, ElementsAttributesAndDeclarationsRoundTrip) {
  Loaded selfClosing("<a b=\"1\" c='2'/>");
  const LXMLElement* a = selfClosing.document.GetElement("a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->attributes.GetParm("b", ""), "1");
  EXPECT_STREQ(a->attributes.GetParm("c", ""), "2");
  EXPECT_TRUE(a->children.IsEmpty());

  // Spaces around the equals sign are accepted.
  Loaded spaced("<a b = \"1\">x</a>");
  a = spaced.document.GetElement("a");
  EXPECT_STREQ(a->attributes.GetParm("b", ""), "1");
  EXPECT_EQ(TextOf(*a), "x");

  struct RoundTrip {
    const char* text;
    const char* saved;
  };
  // Saving appends a newline after each top-level node and indents each child with one tab.
  const RoundTrip trips[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
      {"<!-- note -->", "<!-- note -->\n"},
      {"<a z=\"1\" a=\"2\" m=\"3\"/>", "<a a=\"2\" m=\"3\" z=\"1\"/>\n"},  // attributes in name order
      {"<a>\n  \n</a>", "<a/>\n"},                                           // only blank text: self-closing
      {"<r><i>1 &lt; 2</i><j/></r>", "<r>\n\t<i>1 &lt; 2</i>\n\t<j/>\n</r>\n"},
      {"<![CDATA[<raw>]]>", "<![CDATA[<raw>]]>\n"},
  };
  for (const RoundTrip& t : trips) {
    Loaded loaded(t.text);
    EXPECT_STREQ(loaded.error, "") << t.text;
    EXPECT_EQ(Saved(loaded.document), t.saved) << t.text;
  }
  Loaded declaration("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  const LXMLElement* xml = declaration.document.GetElement("?xml");
  ASSERT_NE(xml, nullptr);
  EXPECT_STREQ(xml->attributes.GetParm("encoding", ""), "UTF-8");
  Loaded comment("<!-- note -->");
  // A comment is stored as an element named "!--", and its text keeps the surrounding spaces.
  EXPECT_EQ(TextOf(*comment.document.GetElement("!--")), " note ");

  Loaded nested("<r a=\"x&quot;y\"><i>t</i></r>");
  LStringLong flat("");
  // Unformatted saving writes no newlines or tabs, and it escapes the quote in the attribute value
  // back to &quot;.
  nested.document.GetElement("r")->SaveToBufferNoFormatting(flat);
  EXPECT_STREQ(flat.c_str(), "<r a=\"x&quot;y\"><i>t</i></r>");
}

TEST(LXML, ErrorsCarryTheirPositionAndParsingGoesOn) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"<a>x</b>",
       "Ln 1, Col 9: Element <a> should be terminated with </a>, was with b. Check you have terminated your element properly."},
      {"<a>", "Ln 1, Col 4: (EOF) Element <a> should be terminated with </a>. Check you have terminated your element properly."},
      {"</a>", "Ln 1, Col 5: Misplaced </a> which does not match a <a>."},
      {"<a b=\"1\"", "Ln 1, Col 9: Tag <a> does not have a closing '>'"},
      {"<a>< b</a>", "Ln 1, Col 6: Misplaced < without name. Use &lt; instead of < if appropriate."},
      {"<x/>\r\n<y>\r\n</z>", "Ln 3, Col 5: Element <y> should be terminated with </y>, was with z. Check you have terminated your element properly."},
  };
  for (const Case& c : cases) {
    Loaded loaded(c.text);
    EXPECT_STREQ(loaded.error, c.error) << c.text;
  }
  Loaded twoErrors("<a>x</b><c>");  // only the first error is kept; what was read stays
  EXPECT_NE(std::string(twoErrors.error).find("was with b"), std::string::npos);
  EXPECT_NE(twoErrors.document.GetElement("c"), nullptr);
}

TEST(LXML, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  std::string deep;
  // 100000 unclosed <a> tags; the parser must stop with an error instead of recursing this deep.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  Loaded loaded(deep.c_str());
  EXPECT_NE(std::string(loaded.error).find("nest deeper"), std::string::npos);
}

TEST(LXML, AccessorsByChildName) {
  Loaded loaded("<s><item/><n>42</n><f>2.5</f><n>7</n><t>x</t></s>");
  LXMLElement* s = loaded.document.GetElement("s");
  char out[kLStringShortSize];
  s->GetString("item", "d", out);
  EXPECT_STREQ(out, "");  // an empty element gives "", not the default
  s->GetString("none", "d", out);
  EXPECT_STREQ(out, "d");
  EXPECT_EQ(s->GetInt("n", 0), 42);
  EXPECT_EQ(s->GetInt("none", 5), 5);
  EXPECT_DOUBLE_EQ(s->GetFloat("f"), 2.5);
  // Unlike GetString, an empty element makes GetFloat return the default.
  EXPECT_DOUBLE_EQ(s->GetFloat("item", 9.0), 9.0);
  s->SetInt("n", 43);
  EXPECT_EQ(s->GetInt("n", 0), 43);
  s->SetString("none", "x");  // nothing is created
  EXPECT_FALSE(s->TestFieldExists("none"));
  int count = 0;
  for (NamedElementIterator it(*s, "n"); it; it.Next()) ++count;
  EXPECT_EQ(count, 2);
  // The check below shows that no child named "n" remains, so both were removed.
  s->DeleteElement("n");
  EXPECT_FALSE(s->TestFieldExists("n"));
  LXMLElement* added = s->AddElement("new");
  added->AddText("v");
  LXMLElement copy(*s);  // deep
  s->SetString("new", "changed");
  copy.GetString("new", "", out);
  EXPECT_STREQ(out, "v");
}

TEST(LXML, FilesWithByteOrderMarksAndMissingFiles) {
  LProcessInterfaceVoid process;
  // The process id in the file name keeps concurrent test runs from sharing one file.
  std::string path = std::filesystem::temp_directory_path() / ("vh-xml-" + std::to_string(getpid()) + ".xml");
  struct Case {
    std::string bytes;
  };
  // The explicit length of 18 is needed because the bytes contain zeros, which would end a C
  // string literal.
  const std::string utf16le = std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18);
  const std::string utf16be = std::string("\xFE\xFF\0<\0a\0>\0\xE9\0<\0/\0a\0>", 18);
  const std::string utf8 = "\xEF\xBB\xBF<a>\xC3\xA9</a>";
  for (const std::string& bytes : {utf16le, utf16be, utf8}) {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // LoadFromFile reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
    LXMLDocument document;
    char error[kLStringShortSize];
    EXPECT_EQ(document.LoadFromFile(process, path.c_str(), error), LXMLDocument::kLoaded);
    EXPECT_STREQ(error, "");
    ASSERT_NE(document.GetElement("a"), nullptr);
    // All three encodings must produce the same two UTF-8 bytes.
    EXPECT_STREQ(document.GetElement("a")->GetElementData(), "\xC3\xA9");
  }
  // Removing the file makes the next load fail with kFailed and report the full path in its
  // message.
  std::remove(path.c_str());
  LXMLDocument missing;
  char error[kLStringShortSize];
  EXPECT_EQ(missing.LoadFromFile(process, path.c_str(), error), LXMLDocument::kFailed);
  EXPECT_EQ(std::string(error), "File does not exist: " + path);
}

}  // namespace
