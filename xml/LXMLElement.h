#pragma once
// Small XML files as a tree of elements: a tolerant single-pass parser (no namespaces, no
// validation; entity references give single bytes) that records its first error with its line
// and column and reads on, and two writers (indented, and without any white space).

#include <cstddef>
#include <string>

#include "foundation/LList.h"
#include "foundation/LProcessInterface.h"
#include "foundation/LStringLong.h"
#include "foundation/LStringShort.h"
#include "storage/LHashTable.h"

// The parser's cursor over a zero-terminated text.
struct LXMLLoader {
  LXMLLoader(const char* source, char* errorText, LProcessInterface* stopProcess)
      : text(source ? source : ""), error(errorText), process(stopProcess) {}

  // The next character, CR, LF, CR LF and LF CR read as one LF; 0 at the end (which stays there).
  char GetChar();
  char PeekChar() const;
  // Records "Ln %d, Col %d: message" (cut to 259 characters) unless an error is already recorded.
  void SetError(const char* message);
  void SetErrorF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Asks the process whether to stop, at most once per 512 characters read.
  bool ShouldStop();

  const char* text;
  size_t position = 0;
  char* error;  // 260 characters, owned by the caller
  int line = 1;
  int column = 1;
  LProcessInterface* process;
  size_t lastCheck = 0;
  int depth = 0;  // elements being read, one inside the other
};

bool XMLIsWhiteSpace(char c);
// Decodes an entity reference whose '&' has just been read.
char XMLAmpChar(LXMLLoader& loader);
// Reads a tag or attribute name into name (260 characters); returns the character that ended it.
char XMLLoadTag(LXMLLoader& loader, char* name);
// Reads an attribute value; returns the character that ended it.
char XMLLoadAttribute(LXMLLoader& loader, LStringLong& value);

class LXMLElement {
 public:
  // Elements nested deeper than this are not read (the parse would otherwise exhaust the stack).
  static constexpr int kMaxDepth = 256;

  LXMLElement() = default;
  explicit LXMLElement(const char* elementName, bool preserve = false);
  // The loading constructor: called after a tag name (ended by terminator) has been read.
  LXMLElement(const char* elementName, char terminator, LXMLLoader& loader, bool preserve);
  LXMLElement(const LXMLElement& other) { CopyFrom(other); }
  LXMLElement& operator=(const LXMLElement& other);
  virtual ~LXMLElement() = default;

  // Reads the content up to and including the closing tag.
  void LoadData(LXMLLoader& loader);
  // Append to out; true when something was written. indent < 0 writes no indentation or line ends
  // between elements.
  bool SaveToBuffer(LStringLong& out, int indent) const;
  bool SaveToBufferNoFormatting(LStringLong& out) const;

  bool IsTextNode() const { return name.buffer == nullptr; }
  const char* Name() const { return name.c_str(); }
  const char* Data() const { return data.buffer; }  // null when none

  LXMLElement* GetElement(const char* childName);
  const LXMLElement* GetElement(const char* childName) const;
  LXMLElement* AddElement(const char* childName);
  void DeleteElement(const char* childName);
  const char* GetElementData() const;
  void GetString(const char* childName, const char* defaultValue, char out[kLStringShortSize]) const;
  void SetString(const char* childName, const char* value);
  int GetInt(const char* childName, int defaultValue) const;
  void SetInt(const char* childName, int value);
  double GetFloat(const char* childName) const;
  double GetFloat(const char* childName, double defaultValue) const;
  void SetFloat(const char* childName, double value);
  bool TestFieldExists(const char* childName) const { return GetElement(childName) != nullptr; }
  // Appends a text child.
  void AddText(const char* text);

  LXMLElement* next = nullptr;
  bool preserveSpace = false;
  LHashTable attributes;
  LList<LXMLElement> children;
  LStringLong name;  // null buffer: a text node
  LStringLong data;  // the text of a text node, or null

 private:
  void CopyFrom(const LXMLElement& other);
  void LoadDeclaration(LXMLLoader& loader);
  // Appends the pending text as a text child after last (and moves last to it).
  void CloseText(std::string& text, LXMLElement*& last);
  LXMLElement* NewTextNode(const char* text) const;
  void AppendStartTag(LStringLong& out) const;
  void AppendEmptyEnd(LStringLong& out) const;
  // The value a child holds: its data, else its first child's data, else "".
  const char* ValueOf() const;
};

class LXMLDocument : public LXMLElement {
 public:
  LXMLDocument() { preserveSpace = true; }

  enum LoadResult : unsigned long { kLoaded = 0, kStopped = 1, kFailed = 2 };
  // Loads a file (UTF-16 with a byte-order mark is converted to UTF-8, a UTF-8 mark dropped).
  // Parse errors leave kLoaded with the first one in errorText (260 characters).
  unsigned long LoadFromFile(LProcessInterface& process, const char* path, char* errorText);
  // Parses text already in memory; the first parse error, if any, lands in errorText.
  void LoadFromText(const char* text, char* errorText, LProcessInterface* process = nullptr);
  // Writes every top-level node with SaveToBuffer(out, 0).
  void Save(LStringLong& out) const;
};

// Iterates over the children of one name.
template <class Element>
class LXMLNamedElementIteratorTemplate {
 public:
  LXMLNamedElementIteratorTemplate(Element& parent, const char* childName) : name(childName) {
    current = Seek(parent.children.head);
  }
  Element* Get() const { return current; }
  explicit operator bool() const { return current != nullptr; }
  bool Next() {
    if (current) current = Seek(current->next);
    return current != nullptr;
  }

 private:
  Element* Seek(Element* from) const {
    for (; from; from = from->next)
      if (LStringCompare(from->Name(), name) == 0) return from;
    return nullptr;
  }
  const char* name;
  Element* current;
};

using NamedElementIterator = LXMLNamedElementIteratorTemplate<LXMLElement>;
using ConstNamedElementIterator = LXMLNamedElementIteratorTemplate<const LXMLElement>;
