// Loading and writing a 10 MB settings-style document: our tree against libxml2's tree, in the
// same run, in megabytes of XML text per second.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "bench/BenchRatio.h"
#include "xml/LXMLElement.h"

namespace {

// Adds whole sections, each of 20 items and a note, until the text reaches targetBytes, so the
// result passes it by less than one section; the escaped ampersands, angle brackets and quotes
// make both parsers decode entities in attributes and in text.
std::string MakeDocument(size_t targetBytes) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n";
  for (int section = 0; text.size() < targetBytes; ++section) {
    text += "\t<Section" + std::to_string(section) + " kind=\"preset\" owner=\"user &amp; group\">\n";
    for (int item = 0; item < 20; ++item)
      text += "\t\t<Item" + std::to_string(item) + " value=\"" + std::to_string(section * 31 + item) +
              " &lt;frames&gt;\"/>\n";
    text += "\t\t<Note>Free text with &quot;entities&quot; and more words to read.</Note>\n";
    text += "\t</Section" + std::to_string(section) + ">\n";
  }
  return text + "</Settings>\n";
}

}  // namespace

int main() {
  const std::string text = MakeDocument(10 << 20);
  // The real size, not the 10,485,760 bytes asked for above, is what both rates are given.
  const long bytes = long(text.size());
  // Called before any timing, so libxml2's one-time setup does not fall in its first measured run.
  xmlInitParser();

  double oursLoad = BenchRate(
      [&] {
        LXMLDocument document;
        char error[kLStringShortSize];
        document.LoadFromText(text.c_str(), error);
        KeepValue(document.children.head);
      },
      bytes, 0.5, 3);
  double theirsLoad = BenchRate(
      [&] {
        xmlDocPtr document = xmlReadMemory(text.data(), int(text.size()), "bench.xml", nullptr, XML_PARSE_NONET);
        KeepValue(document);
        xmlFreeDoc(document);
      },
      bytes, 0.5, 3);
  PrintRatio("load 10 MB into a tree", "B", oursLoad, "libxml2", theirsLoad);

  // Both trees are built once, outside the timed writes, so the save rates count only the
  // producing of text.
  LXMLDocument ours;
  char error[kLStringShortSize];
  ours.LoadFromText(text.c_str(), error);
  xmlDocPtr theirs = xmlReadMemory(text.data(), int(text.size()), "bench.xml", nullptr, XML_PARSE_NONET);
  double oursSave = BenchRate(
      [&] {
        LStringLong out("");
        ours.Save(out);
        KeepValue(out.length);
      },
      bytes, 0.5, 3);
  double theirsSave = BenchRate(
      [&] {
        xmlChar* out = nullptr;
        int size = 0;
        // A format value of 1 makes libxml2 indent its output, as the indented text compared in
        // this row.
        xmlDocDumpFormatMemory(theirs, &out, &size, 1);
        KeepValue(size);
        xmlFree(out);
      },
      bytes, 0.5, 3);
  PrintRatio("write the tree as indented text", "B", oursSave, "libxml2", theirsSave);
  // Freed only after both save measurements, which read it.
  xmlFreeDoc(theirs);
  xmlCleanupParser();
  return 0;
}
