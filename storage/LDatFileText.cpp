/*
 * Parses data-file text into a std::list of lines and classifies each one as a section header, a
 * name=value line or other text. It then indexes them in two case-folding hash tables: sections by
 * name, and each section's items by name, pointing at the line that counts. The keys are
 * string_views into Section::name or into the lines' own text, so any step that rewrites or erases
 * a line must first drop or re-key the entry that views it. Set and DeleteSection edit the list in
 * place and keep the index current through Classify, Insert and Erase. Text joins the lines with
 * their own ends, and Sections reports what Find would read.
 */
#include "storage/LDatFileText.h"

#include <strings.h>

#include <algorithm>

namespace {

// Every section, name and value is cut to this many characters before it is compared, found or
// written.
constexpr size_t kFieldLimit = kLDatFileFieldSize - 1;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Folds ASCII A to Z only, so names that differ only in ASCII case hash alike.
char Folded(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool Blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

size_t LDatFileText::NoCaseHash::operator()(std::string_view text) const {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded bytes
  for (char c : text) hash = (hash ^ uint8_t(Folded(c))) * 1099511628211ull;
  return size_t(hash);
}

bool LDatFileText::NoCaseEqual::operator()(std::string_view a, std::string_view b) const {
  // The lengths are compared first because strncasecmp looks at just a.size() bytes, and the views
  // need not end in a terminator.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view LDatFileText::NameOf(const Line& line) {
  // Example: with the "=" at index 300, the name reads as the first 259 bytes, while the line
  // itself keeps all 300.
  return std::string_view(line.text).substr(0, std::min<size_t>(line.equals, kFieldLimit));
}

std::string_view LDatFileText::ValueOf(const Line& line) {
  std::string_view read = std::string_view(line.text).substr(0, kLDatFileLineLimit);
  // The "=" always lies in the first 551 bytes, because Classify found it there. With the "=" at
  // 300, at most 250 bytes of value are read; otherwise at most 259.
  return read.substr(line.equals + 1).substr(0, kFieldLimit);
}

LDatFileText::LDatFileText(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    byteOrderMark = true;
    text.remove_prefix(kByteOrderMark.size());
  }
  bool endSeen = false;
  Section* current = nullptr;
  // Text ending in a line end yields no extra empty line, and a final line without one gets
  // End::kNone, so Text() returns the same bytes.
  for (size_t at = 0; at < text.size();) {
    size_t stop = text.find_first_of("\r\n", at);
    Line line;
    line.text = text.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
    if (stop == std::string_view::npos) {
      at = text.size();
    } else if (text[stop] == '\n') {
      line.end = End::kLF;
      at = stop + 1;
    } else if (stop + 1 < text.size() && text[stop + 1] == '\n') {
      line.end = End::kCRLF;
      at = stop + 2;
    } else {
      line.end = End::kCR;
      at = stop + 1;
    }
    // Only the first line end seen sets newLineEnd; text with no line end at all keeps the default
    // CR LF.
    if (!endSeen && line.end != End::kNone) {
      newLineEnd = line.end;
      endSeen = true;
    }
    lines.push_back(std::move(line));
    Classify(std::prev(lines.end()), current);
  }
}

void LDatFileText::Classify(LineIt line, Section*& current) {
  std::string_view read = std::string_view(line->text).substr(0, kLDatFileLineLimit);
  // A header needs "[" as its first byte. Without a "]" in the read part, the name runs to the end
  // of that part, so "[ab]" and "[ab" both name "ab".
  if (!read.empty() && read[0] == '[') {
    size_t close = read.find(']');
    std::string_view name = read.substr(1, close == std::string_view::npos ? close : close - 1).substr(0, kFieldLimit);
    // A repeated header reopens the same Section, so one section can have several parts, and last
    // moves into the newest part.
    current = FindSection(name);
    if (!current) current = &AddSection(name);
    line->kind = Kind::kSection;
    line->section = current;
    current->last = line;
    return;
  }
  line->kind = Kind::kOther;
  line->section = current;
  size_t first = read.find_first_not_of(" \t");
  // Lines before the first header, blank lines, lines whose first non-blank character is ";" or
  // "#", and lines without "=" in the read part all stay kOther.
  if (!current || first == std::string_view::npos || read[first] == ';' || read[first] == '#') return;
  size_t equals = read.find('=');
  if (equals == std::string_view::npos) return;
  line->kind = Kind::kValue;
  line->equals = uint32_t(equals);
  // The key views this line's text. For a repeated name it keeps viewing the first line while
  // Item::line moves on, which Set checks by comparing pointers.
  auto [item, added] = current->items.try_emplace(NameOf(*line), Item{line});
  if (!added) {
    item->second.line = line;  // a later line of the same name is the one that counts
    ++item->second.lines;
  }
  current->last = line;
}

LDatFileText::Section* LDatFileText::FindSection(std::string_view name) const {
  auto found = sections.find(name);
  return found == sections.end() ? nullptr : found->second;
}

LDatFileText::Section& LDatFileText::AddSection(std::string_view name) {
  // Sections are held through unique_ptr, so their addresses (kept by lines and the sections map)
  // and the names the keys view stay put as order grows.
  order.push_back(std::make_unique<Section>());
  Section& section = *order.back();
  section.name = name;
  sections.emplace(section.name, &section);
  return section;
}

LDatFileText::LineIt LDatFileText::Insert(LineIt before, std::string text) {
  Line line;
  line.text = std::move(text);
  line.end = newLineEnd;
  return lines.insert(before, std::move(line));
}

void LDatFileText::Erase(LineIt line) {
  Section* section = line->section;
  // last must stay valid. When it is the erased line, it moves back to the nearest header or value
  // line of the same section, passing over other sections' lines between its parts.
  if (section && section->last == line) {
    // The header of the part the line lies in comes first at the latest.
    LineIt before = std::prev(line);
    while (before->section != section || before->kind == Kind::kOther) --before;
    section->last = before;
  }
  lines.erase(line);
}

bool LDatFileText::Find(std::string_view sectionName, std::string_view name, std::string& value) const {
  const Section* section = FindSection(sectionName.substr(0, kFieldLimit));
  if (!section) return false;
  auto item = section->items.find(name.substr(0, kFieldLimit));
  if (item == section->items.end()) return false;
  value = ValueOf(*item->second.line);
  return true;
}

bool LDatFileText::Storable(std::string_view section, std::string_view name, std::string_view value) {
  for (std::string_view text : {section, name, value})
    if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  if (section.find(']') != std::string_view::npos || name.find('=') != std::string_view::npos) return false;
  size_t first = name.find_first_not_of(" \t");
  // An empty or all-blank name passes. Only a leading "[" makes a header, since Classify looks at
  // the first byte alone, while ";" and "#" count after blanks.
  return name.empty() || (name[0] != '[' && (first == std::string_view::npos || (name[first] != ';' && name[first] != '#')));
}

void LDatFileText::Set(std::string_view sectionName, std::string_view name, const char* value) {
  sectionName = sectionName.substr(0, kFieldLimit);
  name = name.substr(0, kFieldLimit);
  std::string_view newValue = value ? std::string_view(value).substr(0, kFieldLimit) : std::string_view();
  Section* section = FindSection(sectionName);
  if (!section) {
    if (!value) return;
    // Set apart from what comes before by a blank line, as every section this writer ends.
    if (!lines.empty()) {
      // Without this, the new header would be joined onto a last line that has no line end.
      if (lines.back().end == End::kNone) lines.back().end = newLineEnd;
      if (!Blank(lines.back().text)) Insert(lines.end(), "");
    }
    Section* current = nullptr;
    // A fresh current lets Classify create the section from its header and put the value in it;
    // the closing blank line is left unindexed.
    Classify(Insert(lines.end(), "[" + std::string(sectionName) + "]"), current);
    Classify(Insert(lines.end(), std::string(name) + "=" + std::string(newValue)), current);
    Insert(lines.end(), "");
    return;
  }
  auto item = section->items.find(name);
  if (!value) {
    if (item == section->items.end()) return;
    // The entry is erased before the line because its key views that line's text.
    if (item->second.lines == 1) {
      LineIt line = item->second.line;
      section->items.erase(item);
      Erase(line);
      return;
    }
    std::string key(item->first);  // the key views a line that goes
    section->items.erase(item);
    for (LineIt line = lines.begin(); line != lines.end();) {
      LineIt next = std::next(line);
      if (line->kind == Kind::kValue && line->section == section && NoCaseEqual()(NameOf(*line), key)) Erase(line);
      line = next;
    }
    return;
  }
  if (item != section->items.end()) {
    // Only the value changes: the name keeps its spelling, and the rest of the file its bytes.
    LineIt line = item->second.line;
    Item kept = item->second;
    // The key views this line only when the name has a single line. In that case the entry is
    // removed and put back after the rewrite, which would otherwise leave it dangling.
    bool keyViewsLine = item->first.data() == line->text.data();
    if (keyViewsLine) section->items.erase(item);
    // A name spelled longer than it is read could push the new value past what is read of the
    // line; the line then takes the name as it is read, so that the value reads back whole.
    std::string_view name = std::string_view(line->text).substr(0, line->equals);
    // Example: a name spelled 400 bytes with a 200-byte value needs 601 > 551, so the name is cut
    // to 259, giving 460. 259 + 1 + 259 = 519 always fits.
    if (line->equals + 1 + newValue.size() > kLDatFileLineLimit) name = NameOf(*line);
    line->text = std::string(name).append("=").append(newValue);
    line->equals = uint32_t(name.size());
    if (keyViewsLine) section->items.emplace(NameOf(*line), kept);
    return;
  }
  // The new value goes after the last header or value line of the section's last part, so trailing
  // comments and blank lines stay after it.
  LineIt after = section->last;
  if (after->end == End::kNone) after->end = newLineEnd;
  Classify(Insert(std::next(after), std::string(name) + "=" + std::string(newValue)), section);
}

void LDatFileText::DeleteSection(std::string_view name) {
  Section* section = FindSection(name.substr(0, kFieldLimit));
  if (!section) return;
  for (LineIt line = lines.begin(); line != lines.end();) {
    if (line->kind != Kind::kSection || line->section != section) {
      ++line;
      continue;
    }
    // One part of the section: its header up to its last value, and the blank lines after it.
    LineIt stop = std::next(line), cut = stop;
    for (; stop != lines.end() && stop->kind != Kind::kSection; ++stop)
      if (stop->kind == Kind::kValue) cut = std::next(stop);
    while (cut != stop && Blank(cut->text)) ++cut;
    line = lines.erase(line, cut);
  }
  // What stays of it (comments after its last value) now lies in the section before: index anew.
  sections.clear();
  order.clear();
  Section* current = nullptr;
  // Reclassifying every line rebuilds items and last, and replaces the lines' pointers into the
  // Sections just freed.
  for (LineIt line = lines.begin(); line != lines.end(); ++line) Classify(line, current);
}

std::string LDatFileText::Text() const {
  static constexpr std::string_view kEnds[] = {"", "\n", "\r\n", "\r"};
  size_t size = byteOrderMark ? kByteOrderMark.size() : 0;
  for (const Line& line : lines) size += line.text.size() + kEnds[size_t(line.end)].size();
  std::string text;
  text.reserve(size);
  if (byteOrderMark) text += kByteOrderMark;
  for (const Line& line : lines) text.append(line.text).append(kEnds[size_t(line.end)]);
  return text;
}

LDatFileSections LDatFileText::Sections() const {
  LDatFileSections result;
  // Maps each Section to its slot in result, so a later part adds to the slot of the section's
  // first appearance.
  std::unordered_map<const Section*, size_t> index;
  for (const auto& section : order) {
    index.emplace(section.get(), result.size());
    result.push_back({section->name, {}});
  }
  for (const Line& line : lines) {
    if (line.kind != Kind::kValue) continue;
    // find always succeeds, because Classify keys every value line's name in its section.
    const Item& item = line.section->items.find(NameOf(line))->second;
    // Example: "a=1", "b=2", "a=3" report b=2 then a=3, each name once, at the place of its last
    // line.
    if (&*item.line != &line) continue;  // a later line of the name counts
    result[index[line.section]].second.push_back({std::string(NameOf(line)), std::string(ValueOf(line))});
  }
  return result;
}
