#pragma once
// The text of a data file as its lines, each kept byte for byte as it was read: comments, blank
// lines, lines without "=", lines before the first section, the line ends (LF, CR LF or a lone
// CR, each line its own) and a UTF-8 byte-order mark all come back unchanged from Text(). A change
// rewrites only the line of the value it changes; a new value goes after the last value of its
// section, a new section at the end of the file. Sections and names are found through hash tables
// (without case), so reading and each change take time in proportion to the file, never more.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr size_t kLDatFileFieldSize = 260;  // names and values: 259 characters and a terminator
constexpr size_t kLDatFileLineLimit = 551;  // what is read of a line; the rest is kept, not read

// Sections in file order, each with its values in file order.
using LDatFileSections = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

class LDatFileText {
 public:
  LDatFileText() = default;
  explicit LDatFileText(std::string_view text);
  LDatFileText(LDatFileText&&) = default;
  LDatFileText& operator=(LDatFileText&&) = default;
  LDatFileText(const LDatFileText&) = delete;
  LDatFileText& operator=(const LDatFileText&) = delete;

  std::string Text() const;
  // The value (at most 259 characters); false when the section or the name is absent.
  bool Find(std::string_view section, std::string_view name, std::string& value) const;
  // Sets a value (at most 259 characters of it are kept); a null value removes every line of the
  // name in the section.
  void Set(std::string_view section, std::string_view name, const char* value);
  // Removes the section: its headers and, in each of its parts, the lines up to its last value
  // and the blank lines after it.
  void DeleteSection(std::string_view section);
  LDatFileSections Sections() const;

  // Whether a section, name and value written to the file would read back as themselves: no line
  // ends anywhere, no "]" in a section, no "=" in a name, and no name that would read as a
  // comment or a section ("; …", "# …", "[…").
  static bool Storable(std::string_view section, std::string_view name, std::string_view value);

 private:
  enum class Kind : uint8_t { kOther, kSection, kValue };
  enum class End : uint8_t { kNone, kLF, kCRLF, kCR };
  struct Section;
  struct Line {
    std::string text;  // without its line end
    Section* section = nullptr;  // the section it lies in (none before the first)
    uint32_t equals = 0;         // values: where the "=" is
    Kind kind = Kind::kOther;
    End end = End::kNone;
  };
  using LineIt = std::list<Line>::iterator;
  struct NoCaseHash {
    size_t operator()(std::string_view text) const;
  };
  struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct Item {
    LineIt line;  // the last line of the name, the one that counts
    uint32_t lines = 1;
  };
  struct Section {
    std::string name;
    LineIt last;  // the header or value line that new values go after
    std::unordered_map<std::string_view, Item, NoCaseHash, NoCaseEqual> items;  // keys view the lines' text
  };

  static std::string_view NameOf(const Line& line);
  static std::string_view ValueOf(const Line& line);
  void Classify(LineIt line, Section*& current);
  Section* FindSection(std::string_view name) const;
  Section& AddSection(std::string_view name);
  LineIt Insert(LineIt before, std::string text);
  void Erase(LineIt line);

  bool byteOrderMark = false;
  End newLineEnd = End::kCRLF;  // what added lines end with: the file's first line end
  std::list<Line> lines;
  std::vector<std::unique_ptr<Section>> order;  // sections in the order they first appear
  std::unordered_map<std::string_view, Section*, NoCaseHash, NoCaseEqual> sections;  // keys view Section::name
};
