/*
 * Parses XML text into a tree of LXMLElement nodes and writes the tree back out.
 * LXMLDocument::LoadFromFile reads the bytes, turns UTF-16 with a byte-order mark into UTF-8, and
 * hands the text to an LXMLLoader. LoadData and the loading constructor then call each other
 * recursively, one element per call, and the tag and attribute readers share LoadQuoted and
 * XMLAmpChar. The loader carries the position, line, column, nesting depth and the first error,
 * which later errors never overwrite. Text between tags becomes nameless child nodes, declarations
 * keep their raw content as one text child, and both writers append to one LStringLong through
 * Put.
 */
#include "xml/LXMLElement.h"

#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/LUnicode.h"

namespace {

// Appends with geometric growth: LStringLong grows to the exact size asked for, which would make
// writing a large document quadratic.
inline void Put(LStringLong& out, const char* text, size_t count) {
  // The +1 leaves room for the terminating zero. Example: capacity 100, length 90, count 20 needs
  // 111, and doubling gives 200, so the buffer grows to 200.
  if (out.length + count + 1 > out.capacity) {
    size_t doubled = out.capacity * 2;
    out.GrowToSize(doubled > out.length + count + 1 ? doubled : out.length + count + 1);
  }
  std::memcpy(out.buffer + out.length, text, count);  // never our own text: the tree is separate
  out.length += count;
  out.buffer[out.length] = 0;
}
inline void Put(LStringLong& out, const char* text) { Put(out, text, std::strlen(text)); }

constexpr const char* kAmpersandMessage =
    "Strings starting with an ampersand (&) must end with a semicolon (;). Either replace the '&' with '&amp;' or add "
    "a ';' at the end of the control string.";
constexpr const char* kEofMessage =
    "(EOF) Element <%s> should be terminated with </%s>. Check you have terminated your element properly.";

// A null or empty text counts as blank.
bool IsBlank(const char* text) {
  for (; text && *text; ++text)
    if (!XMLIsWhiteSpace(*text)) return false;
  return true;
}

// Unescaped characters are copied in runs between replacements. Example: "a<b" is written as "a",
// then "&lt;", then "b".
void AppendEncoded(LStringLong& out, const char* text, size_t length) {
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      default: continue;
    }
    // Copies the unescaped run since the last replacement; it is empty when two special characters
    // are adjacent.
    Put(out, text + run, i - run);
    Put(out, entity);
    run = i + 1;
  }
  // Copies the tail after the last special character, which is the whole text when there was none.
  Put(out, text + run, length - run);
}

void AppendTabs(LStringLong& out, int indent) {
  for (int i = 0; i < indent; ++i) Put(out, "\t", 1);
}

// UTF-16 bytes in the given byte order to UTF-8.
std::string Utf16BytesToUtf8(const unsigned char* bytes, size_t length, bool bigEndian) {
  // An odd trailing byte is dropped by the division.
  std::vector<unsigned short> units(length / 2);
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<unsigned short>(bigEndian ? bytes[2 * i] << 8 | bytes[2 * i + 1] : bytes[2 * i] | bytes[2 * i + 1] << 8);
  return LUtf16ToUtf8(units.data(), units.size());
}

}  // namespace

// ---- the loader ----

char LXMLLoader::GetChar() {
  char c = text[position];
  // At the terminator the position does not advance, so every later call also returns 0.
  if (c == 0) return 0;
  ++position;
  if (c == '\r' || c == '\n') {
    char following = text[position];
    // Only a pair of different line-end characters is merged. "\r\n" counts as one line, while
    // "\n\n" counts as two.
    if ((following == '\r' || following == '\n') && following != c) ++position;
    ++line;
    column = 1;
    return '\n';
  }
  ++column;
  return c;
}

char LXMLLoader::PeekChar() const {
  char c = text[position];
  return c == '\r' ? '\n' : c;
}

void LXMLLoader::SetError(const char* message) {
  // With no buffer nothing is reported. A non-empty buffer means an error was already recorded,
  // which is why LoadFromText clears it first.
  if (!error || error[0]) return;
  std::snprintf(error, kLStringShortSize, "Ln %d, Col %d: %s", line, column, message);
}

void LXMLLoader::SetErrorF(const char* format, ...) {
  if (!error || error[0]) return;
  char message[kLStringShortSize];
  va_list args;
  va_start(args, format);
  // The message is formatted here and then prefixed with the position by SetError. The combined
  // text is cut to kLStringShortSize.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  SetError(message);
}

bool LXMLLoader::ShouldStop() {
  // Example: with checks at position 0, the process is next asked at position 512 or later.
  if (!process || position - lastCheck < 512) return false;
  lastCheck = position;
  return process->IsToStop();
}

bool XMLIsWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

char XMLAmpChar(LXMLLoader& loader) {
  char name[24];
  size_t length = 0;
  for (;;) {
    char c = loader.GetChar();
    if (c == ';') break;
    // A reference longer than 23 characters would overflow name, so it is treated like one broken
    // by white space or the end of text. The 0 returned then ends the text it is appended to.
    if (c == 0 || XMLIsWhiteSpace(c) || length == 23) {
      loader.SetError(kAmpersandMessage);
      return 0;
    }
    name[length++] = c;
  }
  name[length] = 0;
  if (std::strcmp(name, "amp") == 0) return '&';
  if (std::strcmp(name, "gt") == 0) return '>';
  if (std::strcmp(name, "lt") == 0) return '<';
  if (std::strcmp(name, "quot") == 0) return '"';
  if (std::strcmp(name, "apos") == 0) return '\'';
  // Non-hex characters are skipped, and only the low byte is kept. Example: "#x41" gives 0x41, and
  // "#x263A" gives 0x3A.
  if (name[0] == '#' && name[1] == 'x') {
    unsigned value = 0;
    for (const char* c = name + 2; *c; ++c) {
      if (*c >= '0' && *c <= '9') value = value * 16 + unsigned(*c - '0');
      else if (*c >= 'a' && *c <= 'f') value = value * 16 + unsigned(*c - 'a' + 10);
      else if (*c >= 'A' && *c <= 'F') value = value * 16 + unsigned(*c - 'A' + 10);
    }
    return char(value & 0xFF);
  }
  if (name[0] == '#') return char(std::strtol(name + 1, nullptr, 10) & 0xFF);
  // An unknown name decodes to a bare '&', and the name itself is dropped.
  return '&';
}

namespace {

// Shared by tag names and attribute values: reads to a terminator outside quotes, decoding
// entities. `store` keeps a character and returns true when the name must end right after it.
template <class Store>
char LoadQuoted(LXMLLoader& loader, Store store) {
  char quote = 0;
  for (;;) {
    char c = loader.GetChar();
    if (c == 0) return 0;
    // '\r' is absent from this list because GetChar already turns it into '\n'.
    if (!quote && (c == '\t' || c == '\n' || c == ' ' || c == '/' || c == '=' || c == '>')) return c;
    if (c == '"' || c == '\'') {
      if (!quote) {
        quote = c;
        continue;
      }
      // The other kind of quote inside a quoted run is kept as a character. Example: "a'b" stores
      // a'b.
      if (c == quote) {
        quote = 0;
        continue;
      }
    }
    if (c == '&') c = XMLAmpChar(loader);
    // Decoded entities go through store like any other character, so "&amp;" inside a name or
    // value stores '&'.
    if (store(c)) return c;
  }
}

}  // namespace

char XMLLoadTag(LXMLLoader& loader, char* name) {
  size_t length = 0;
  name[0] = 0;
  return LoadQuoted(loader, [&](char c) {
    // Returning false here keeps the loop reading the rest of an over-long name, so the terminator
    // returned is still the real one.
    if (length >= kLStringShortSize - 1) return false;  // read on, but keep no more
    name[length++] = c;
    name[length] = 0;
    // Declarations end their name as soon as it is complete.
    return (length == 3 && std::memcmp(name, "!--", 3) == 0) ||
           (length == 8 && (std::memcmp(name, "!DOCTYPE", 8) == 0 || std::memcmp(name, "![CDATA[", 8) == 0));
  });
}

char XMLLoadAttribute(LXMLLoader& loader, LStringLong& value) {
  std::string collected;
  // Skips one space after '=', so `a= "x"` still reads x.
  if (loader.text[loader.position] == ' ') loader.GetChar();
  char terminator = LoadQuoted(loader, [&](char c) {
    collected += c;
    return false;
  });
  value = collected.c_str();
  return terminator;
}

// ---- elements ----

LXMLElement::LXMLElement(const char* elementName, bool preserve) : preserveSpace(preserve), name(elementName) {}

LXMLElement& LXMLElement::operator=(const LXMLElement& other) {
  if (this != &other) {
    // Clearing children first would delete other if it is one of them, before it had been copied.
    LXMLElement copy(other);  // built first: other may be one of our own children
    children.Clear();
    attributes.Clear();
    CopyFrom(copy);
  }
  return *this;
}

void LXMLElement::CopyFrom(const LXMLElement& other) {
  preserveSpace = other.preserveSpace;
  name = other.name;
  data = other.data;
  LHashTableCopy(attributes, other.attributes);
  // Children are copied deeply through the copy constructor, one new node each.
  for (auto it = other.children.Begin(); it; ++it) children.AddBottom(new LXMLElement(*it));
}

LXMLElement* LXMLElement::NewTextNode(const char* text) const {
  auto* node = new LXMLElement;
  node->data = text;
  node->preserveSpace = preserveSpace;
  return node;
}

void LXMLElement::AddText(const char* text) { children.AddBottom(NewTextNode(text)); }

LXMLElement::LXMLElement(const char* elementName, char terminator, LXMLLoader& loader, bool preserve)
    : preserveSpace(preserve), name(elementName) {
  // A '!' name is a comment, CDATA or DOCTYPE, which XMLLoadTag ended early. Its content is read
  // raw, and the terminator is not used.
  if (elementName[0] == '!') {
    LoadDeclaration(loader);
    return;
  }
  bool selfClosing = false;
  // Each pass reads one attribute. A '/' marks the element self-closing, as in <br/>, where the
  // next read then meets '>' with an empty name.
  while (terminator != 0 && terminator != '>') {
    if (terminator == '/') selfClosing = true;
    char attributeName[kLStringShortSize];
    char ended = XMLLoadTag(loader, attributeName);
    // Handles a space before '=', as in `a ="x"`.
    if (ended == ' ' && loader.text[loader.position] == '=') ended = loader.GetChar();
    LStringLong value("");
    if (ended == '=') ended = XMLLoadAttribute(loader, value);
    terminator = ended;
    // Empty names come from extra white space or the '/' of a self-closing tag, and are skipped.
    if (!attributeName[0]) continue;
    // An xml:space attribute turns preservation on whatever its value. It is not stored as an
    // attribute.
    if (strcasecmp(attributeName, "xml:space") == 0) {
      preserveSpace = true;
      continue;
    }
    // Example: in `<?xml version="1.0"?>` the value reads as 1.0? (the '?' follows the closing
    // quote), and it is stored as 1.0.
    if (terminator == '>' && value.length && value.buffer[value.length - 1] == '?') {
      value.buffer[--value.length] = 0;  // the end of a declaration
    }
    attributes.SetString(attributeName, value.c_str());
  }
  if (terminator == 0) {
    loader.SetErrorF("Tag <%s> does not have a closing '>'", elementName);
    return;
  }
  // Processing instructions such as <?xml ...?> have no content to read.
  if (!selfClosing && elementName[0] != '?') LoadData(loader);
}

void LXMLElement::LoadDeclaration(LXMLLoader& loader) {
  // Any other '!' name matches neither end rule below, so it reads to the end of the text and
  // reports the end-of-file error.
  bool cdata = std::strcmp(name.c_str(), "![CDATA[") == 0, comment = std::strcmp(name.c_str(), "!--") == 0;
  bool doctype = std::strcmp(name.c_str(), "!DOCTYPE") == 0;
  std::string content;
  int bracketDepth = 0;
  for (;;) {
    char c = loader.GetChar();
    if (c == 0) {
      loader.SetErrorF(kEofMessage, name.c_str(), name.c_str());
      break;
    }
    content += c;
    size_t n = content.size();
    // The end marker is removed from the content before it is stored.
    if ((cdata || comment) && n >= 3 && content.compare(n - 3, 3, cdata ? "]]>" : "-->") == 0) {
      content.resize(n - 3);
      break;
    }
    // A '>' inside a bracketed internal subset does not end the DOCTYPE; only one at depth 0 does.
    if (doctype) {
      if (c == '[') ++bracketDepth;
      if (c == ']' && bracketDepth > 0) --bracketDepth;
      if (c == '>' && bracketDepth == 0) {
        content.pop_back();
        break;
      }
    }
  }
  // The content starts with whatever followed the name. Example: "<!DOCTYPE html>" stores " html",
  // which AppendStartTag writes straight after "<!DOCTYPE".
  AddText(content.c_str());
}

void LXMLElement::CloseText(std::string& text, LXMLElement*& last) {
  const char* start = text.c_str();  // a decoded zero byte ends the text here
  size_t length = std::strlen(start);
  // Bytes below 32 are trimmed at both ends, but spaces are not. Example: "\n\t hi \n" becomes "
  // hi ".
  if (!preserveSpace) {
    while (length && static_cast<unsigned char>(*start) < 32) ++start, --length;
    while (length && static_cast<unsigned char>(start[length - 1]) < 32) --length;
  }
  // Text that is empty after trimming adds no node.
  if (length) {
    LXMLElement* node = NewTextNode(std::string(start, length).c_str());
    children.AddAfter(last, node);
    last = node;
  }
  text.clear();
}

void LXMLElement::LoadData(LXMLLoader& loader) {
  // Reloading an element replaces its previous children.
  children.Clear();
  LXMLElement* last = nullptr;  // appends stay linear however many children a file has
  std::string text;
  ++loader.depth;
  for (;;) {
    if (loader.ShouldStop()) break;
    char c = loader.GetChar();
    if (c == '&') {
      text += XMLAmpChar(loader);
      continue;
    }
    if (c == 0) {
      // An element without a name, such as a document, may end with the text; a named one left
      // open is an error.
      if (!IsTextNode()) loader.SetErrorF(kEofMessage, name.c_str(), name.c_str());
      break;
    }
    if (c != '<') {
      text += c;
      continue;
    }
    char tag[kLStringShortSize];
    char ended = XMLLoadTag(loader, tag);
    if (tag[0]) {
      CloseText(text, last);
      // Checked before the child is built, because the child's constructor calls LoadData again
      // and so nests one stack frame deeper.
      if (loader.depth >= kMaxDepth) {
        loader.SetErrorF("Elements nest deeper than %d levels", kMaxDepth);
        break;
      }
      // The constructor reads the child's attributes, its content and its closing tag before
      // returning here.
      auto* child = new LXMLElement(tag, ended, loader, preserveSpace);
      children.AddAfter(last, child);
      last = child;
      continue;
    }
    // Any closing tag ends this element, whether or not it matches. A mismatch is recorded as an
    // error, and the rest of the tag is skipped up to its '>'.
    if (ended == '/') {  // a closing tag
      char closing[kLStringShortSize];
      char after = XMLLoadTag(loader, closing);
      if (IsTextNode())
        loader.SetErrorF("Misplaced </%s> which does not match a <%s>.", closing, closing);
      else if (std::strcmp(closing, name.c_str()) != 0)
        loader.SetErrorF("Element <%s> should be terminated with </%s>, was with %s. Check you have terminated your "
                         "element properly.",
                         name.c_str(), name.c_str(), closing);
      while (after != '>' && after != 0) after = loader.GetChar();
    } else {
      // A '<' followed by no name, as in "< x" or "<>", stops this element.
      loader.SetError("Misplaced < without name. Use &lt; instead of < if appropriate.");
    }
    break;
  }
  // Text after the last child, or text before an end or error, is still kept.
  CloseText(text, last);
  --loader.depth;
}

// ---- writing ----

const char* LXMLElement::ValueOf() const {
  if (data.buffer) return data.c_str();
  // Example: for <a>text</a> the element has no data, so its first child's "text" is returned.
  if (children.head && children.head->data.buffer) return children.head->data.c_str();
  return "";
}

// "<name" with the attributes in name order (a declaration's version first), or for '!' names
// the raw content of the children.
void LXMLElement::AppendStartTag(LStringLong& out) const {
  const char* tag = name.c_str();
  Put(out, "<");
  Put(out, tag);
  // For a declaration the content is written raw, without encoding, and AppendEmptyEnd then closes
  // it.
  if (tag[0] == '!') {
    for (auto it = children.Begin(); it; ++it)
      if (it->data.buffer) Put(out, it->data.c_str());
    return;
  }
  bool xmlDeclaration = std::strcmp(tag, "?xml") == 0;
  const char* version = xmlDeclaration ? attributes.GetParm("version", "") : "";
  // The version is written first because the attribute order would not otherwise put it first.
  if (*version) {
    Put(out, " version=\"");
    AppendEncoded(out, version, std::strlen(version));
    Put(out, "\"");
  }
  for (LRBTreeConstIterator<LStringLongKey, LStringLong> it(attributes.Pairs()); it; ++it) {
    // Skipped here because it was already written above.
    if (xmlDeclaration && strcasecmp(it->key.c_str(), "version") == 0) continue;
    Put(out, " ", 1);
    Put(out, it->key.c_str(), it->key.length);
    Put(out, "=\"", 2);
    AppendEncoded(out, it->value->c_str(), it->value->length);
    Put(out, "\"");
  }
}

// The end of an element without content.
void LXMLElement::AppendEmptyEnd(LStringLong& out) const {
  const char* tag = name.c_str();
  // Example: "?xml" ends with "?>". A comment is written as "<!--" plus its raw content plus
  // "-->".
  if (std::strcmp(tag, "!--") == 0)
    Put(out, "-->");
  else if (strcasecmp(tag, "![CDATA[") == 0)
    Put(out, "]]>");
  else if (tag[0] == '!')
    Put(out, ">");
  else if (tag[0] == '?')
    Put(out, "?>");
  else
    Put(out, "/>");
}

bool LXMLElement::SaveToBuffer(LStringLong& out, int indent) const {
  if (IsTextNode()) {
    const char* text = ValueOf();
    // A blank text writes nothing and returns false, so indentation text read in from a file is
    // not doubled on each save.
    if (!*text || IsBlank(text)) return false;
    for (const char* at = text; *at;) {  // line by line; every line end becomes one LF
      const char* end = at;
      while (*end && *end != '\r' && *end != '\n') ++end;
      AppendEncoded(out, at, size_t(end - at));
      if (!*end) break;
      Put(out, "\n", 1);
      at = end + 1;
      // A different second line-end character is consumed with the first. Example: "a\r\nb" is
      // written as "a\nb".
      if ((*at == '\r' || *at == '\n') && *at != *end) ++at;
    }
    return true;
  }
  AppendTabs(out, indent);
  AppendStartTag(out);
  bool namedContent = false, content = false;
  if (name.c_str()[0] != '!') {
    // Stops at the first named child, because that child makes both flags true.
    for (auto it = children.Begin(); it && !namedContent; ++it) {  // a named child settles both
      namedContent |= !it->IsTextNode();
      content |= !it->IsTextNode() || !IsBlank(it->ValueOf());
    }
  }
  // Elements with only blank text, and every '!' element, take the empty form.
  if (!content) {
    AppendEmptyEnd(out);
    if (indent >= 0) Put(out, "\n");
    return true;
  }
  Put(out, ">");
  // Only elements with named children put them on their own lines. Text-only content stays inline,
  // as in <a>text</a>.
  if (namedContent && indent >= 0) Put(out, "\n");
  for (auto it = children.Begin(); it; ++it) it->SaveToBuffer(out, indent < 0 ? -1 : indent + 1);
  // Aligns the closing tag with the opening one when the children were put on their own lines.
  if (namedContent && indent >= 1) AppendTabs(out, indent);
  Put(out, "</");
  Put(out, name.c_str());
  Put(out, ">\n");
  return true;
}

bool LXMLElement::SaveToBufferNoFormatting(LStringLong& out) const {
  if (IsTextNode()) {
    const char* text = ValueOf();
    // Unlike SaveToBuffer, text is written as it is: white space is kept and line ends are not
    // rewritten.
    if (!*text) return false;
    AppendEncoded(out, text, std::strlen(text));
    return true;
  }
  AppendStartTag(out);
  bool content = false;
  if (name.c_str()[0] != '!')
    for (auto it = children.Begin(); it && !content; ++it) content |= !it->IsTextNode() || *it->ValueOf();
  if (!content) {
    AppendEmptyEnd(out);
    return true;
  }
  Put(out, ">");
  for (auto it = children.Begin(); it; ++it) it->SaveToBufferNoFormatting(out);
  Put(out, "</");
  Put(out, name.c_str());
  Put(out, ">");
  return true;
}

// ---- accessors ----

LXMLElement* LXMLElement::GetElement(const char* childName) {
  // Only the first child with that name is returned; NamedElementIterator visits the rest.
  for (LXMLElement* child = children.head; child; child = child->next)
    if (LStringCompare(child->Name(), childName) == 0) return child;
  return nullptr;
}

const LXMLElement* LXMLElement::GetElement(const char* childName) const {
  // Safe to cast away const, because the non-const lookup changes nothing.
  return const_cast<LXMLElement*>(this)->GetElement(childName);
}

LXMLElement* LXMLElement::AddElement(const char* childName) {
  // The child inherits its parent's white-space setting.
  auto* child = new LXMLElement(childName ? childName : "", preserveSpace);
  children.AddBottom(child);
  return child;
}

void LXMLElement::DeleteElement(const char* childName) {
  // Removes every child of that name, not only the first. The iterator advances only when nothing
  // was deleted.
  for (LListIterator<LXMLElement> it = children.Begin(); it;) {
    if (LStringCompare(it->Name(), childName) == 0)
      children.Delete(it);
    else
      ++it;
  }
}

const char* LXMLElement::GetElementData() const { return ValueOf(); }

void LXMLElement::GetString(const char* childName, const char* defaultValue, char out[kLStringShortSize]) const {
  const LXMLElement* child = GetElement(childName);
  const char* value = defaultValue;
  // The default is used when the child is missing, and also when the match is a text node without
  // data.
  if (child && !(child->IsTextNode() && !child->data.buffer)) value = child->ValueOf();
  LStringCopyTruncated(out, value, kLStringShortSize - 1);
}

void LXMLElement::SetString(const char* childName, const char* value) {
  LXMLElement* child = GetElement(childName);
  // Does not create a missing child, and changes nothing in that case.
  if (!child || (child->IsTextNode() && !child->data.buffer)) return;
  // Every child is replaced by a single text child. Example: SetString("w", "5") on <w>3</w> gives
  // <w>5</w>.
  child->children.Clear();
  child->AddText(value ? value : "");
}

int LXMLElement::GetInt(const char* childName, int defaultValue) const {
  const LXMLElement* child = GetElement(childName);
  // A present but non-numeric value gives 0, not the default. Example: <n>abc</n> reads as 0.
  return child ? int(std::strtol(child->ValueOf(), nullptr, 10)) : defaultValue;
}

void LXMLElement::SetInt(const char* childName, int value) {
  // Holds any 32-bit int, since "-2147483648" needs 12 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  SetString(childName, text);
}

double LXMLElement::GetFloat(const char* childName) const {
  const LXMLElement* child = GetElement(childName);
  // A missing child gives 0.0 here; the overload below takes a default instead.
  return child ? std::strtod(child->ValueOf(), nullptr) : 0.0;
}

double LXMLElement::GetFloat(const char* childName, double defaultValue) const {
  const LXMLElement* child = GetElement(childName);
  if (!child || !*child->ValueOf()) return defaultValue;
  return std::strtod(child->ValueOf(), nullptr);
}

void LXMLElement::SetFloat(const char* childName, double value) {
  char text[64];
  // "%f" writes six decimals. Example: 0.5 is stored as "0.500000".
  std::snprintf(text, sizeof text, "%f", value);
  SetString(childName, text);
}

// ---- documents ----

void LXMLDocument::LoadFromText(const char* text, char* errorText, LProcessInterface* process) {
  // Cleared because SetError records only into an empty buffer.
  if (errorText) errorText[0] = 0;
  LXMLLoader loader(text, errorText, process);
  LoadData(loader);
}

unsigned long LXMLDocument::LoadFromFile(LProcessInterface& process, const char* path, char* errorText) {
  // Unlike LoadFromText, errorText must not be null here.
  errorText[0] = 0;
  if (!path || access(path, F_OK) != 0) {
    std::snprintf(errorText, kLStringShortSize, "File does not exist: %s", path ? path : "");
    return kFailed;
  }
  struct stat info;
  // A failed stat, or a file of 4 GiB or more, gives size 0 and so passes the memory check below.
  uint64_t size = stat(path, &info) == 0 && uint64_t(info.st_size) < 0x100000000ull ? uint64_t(info.st_size) : 0;
  struct rlimit limit;
  uint64_t freeHeap = 0xFFFFFFFFull;
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) freeHeap = limit.rlim_cur;
  // The tree is allowed 20 times the file size. Example: a data limit of 100 MB refuses files of 5
  // MB or more; with no limit, files of about 214 MB or more are refused.
  if (size * 20 >= freeHeap) {
    std::snprintf(errorText, kLStringShortSize, "Not enough memory available to load %s", path);
    return kFailed;
  }
  if (process.IsToStop()) return kStopped;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::snprintf(errorText, kLStringShortSize, "Cannot open xml file: %s", path);
    return kFailed;
  }
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string text;
  // A byte-order mark selects the decoding, and the mark itself is not kept. Text without a mark
  // is parsed as it is.
  if (bytes.size() >= 2 && raw[0] == 0xFF && raw[1] == 0xFE)
    text = Utf16BytesToUtf8(raw + 2, bytes.size() - 2, false);
  else if (bytes.size() >= 2 && raw[0] == 0xFE && raw[1] == 0xFF)
    text = Utf16BytesToUtf8(raw + 2, bytes.size() - 2, true);
  else if (bytes.size() >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF)
    text = bytes.substr(3);
  else
    text = std::move(bytes);
  if (process.IsToStop()) return kStopped;
  LoadFromText(text.c_str(), errorText, &process);
  // A stop during parsing returns kStopped, with whatever part of the tree was built before it.
  return process.IsToStop() ? kStopped : kLoaded;
}

void LXMLDocument::Save(LStringLong& out) const {
  for (auto it = children.Begin(); it; ++it) it->SaveToBuffer(out, 0);
}
