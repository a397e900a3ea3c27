/*
 * Reads a shared library's SONAME and its exported symbol names directly from the file, without
 * mapping it or running any of its code. FileReader bounds every read by the file size. AddressMap
 * turns the virtual addresses in the dynamic section into file offsets through the PT_LOAD
 * segments. SymbolCount sizes the dynamic symbol table from a hash section, since the dynamic
 * section does not give its length. Read checks the ELF identity against this build's machine,
 * class and byte order before it trusts any header.
 */
#include "platform/loader/LElfLibrary.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#if defined(__x86_64__)
// The machine this build targets; Read refuses a library built for any other.
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr int kMachine = EM_S390;
#else
#error "the ELF machine of this processor is not known"
#endif

constexpr int kClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER == __LITTLE_ENDIAN
constexpr int kByteOrder = ELFDATA2LSB;
#else
constexpr int kByteOrder = ELFDATA2MSB;
#endif

// Caps on counts taken from the file, so a corrupt value cannot cause a huge allocation.
constexpr uint64_t kMaxHeaders = 4096;
constexpr uint64_t kMaxSymbols = 1 << 20;
constexpr uint64_t kMaxNameLength = 4096;

// Reads from the file at offsets that are checked against its size.
class FileReader {
 public:
  FileReader(int descriptor, uint64_t size) : descriptor(descriptor), size(size) {}

  bool Read(uint64_t offset, void* out, uint64_t count) const {
    // Written as a subtraction so that offset + count cannot overflow: with size 100, offset 90
    // and count 20, the read is refused because 20 > 10. A short pread also fails.
    if (offset > size || count > size - offset) return false;
    return ::pread(descriptor, out, count, off_t(offset)) == ssize_t(count);
  }

  template <class T>
  bool ReadArray(uint64_t offset, uint64_t count, std::vector<T>& out) const {
    // Dividing the size guards the multiplication below against overflow, and more elements than
    // the file could hold are refused.
    if (count > size / sizeof(T)) return false;
    out.resize(count);
    return Read(offset, out.data(), count * sizeof(T));
  }

  // A NUL-terminated name inside [tableOffset, tableOffset + tableSize).
  bool ReadName(uint64_t tableOffset, uint64_t tableSize, uint64_t index, std::string& out) const {
    if (index >= tableSize) return false;
    // A name must end with a NUL inside both the table and the first 4096 bytes from where it
    // starts.
    uint64_t length = std::min<uint64_t>(tableSize - index, kMaxNameLength);
    std::vector<char> bytes(length);
    if (!Read(tableOffset + index, bytes.data(), length)) return false;
    const void* end = std::memchr(bytes.data(), 0, length);
    if (!end) return false;
    out.assign(bytes.data(), size_t(static_cast<const char*>(end) - bytes.data()));
    return true;
  }

 private:
  int descriptor;
  uint64_t size;
};

// File offsets of the loadable segments, to find what the dynamic section gives as addresses.
class AddressMap {
 public:
  explicit AddressMap(const std::vector<ElfW(Phdr)>& headers) {
    for (const ElfW(Phdr)& header : headers)
      if (header.p_type == PT_LOAD) segments.push_back(header);
  }
  bool Offset(uint64_t address, uint64_t& offset) const {
    for (const ElfW(Phdr)& segment : segments) {
      // Only bytes present in the file count, so an address in a segment's zero-filled tail past
      // p_filesz has no offset. With p_vaddr 0x1000, p_offset 0x800 and p_filesz 0x400, address
      // 0x1100 maps to 0x900.
      if (address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz) {
        offset = address - segment.p_vaddr + segment.p_offset;
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<ElfW(Phdr)> segments;
};

// The number of entries in the dynamic symbol table, from DT_HASH (its chain count) or, for
// libraries built with only DT_GNU_HASH, from the end of the chain of the highest bucket.
bool SymbolCount(const FileReader& file, const AddressMap& map, uint64_t hash, uint64_t gnuHash, uint64_t& count) {
  uint64_t offset;
  if (hash && map.Offset(hash, offset)) {
    uint32_t words[2];
    if (!file.Read(offset, words, sizeof words)) return false;
    // The second word of a DT_HASH section is the chain count, which equals the number of symbols.
    count = words[1];
    return count <= kMaxSymbols;
  }
  if (!gnuHash || !map.Offset(gnuHash, offset)) return false;
  uint32_t header[4];  // buckets, first hashed symbol, bloom words, bloom shift
  if (!file.Read(offset, header, sizeof header) || header[0] == 0 || header[0] > kMaxSymbols ||
      header[2] > kMaxSymbols)
    return false;
  // The bloom filter is a run of address-sized words, so the buckets start after it.
  uint64_t bucketsAt = offset + sizeof header + uint64_t(header[2]) * sizeof(ElfW(Addr));
  std::vector<uint32_t> buckets;
  if (!file.ReadArray(bucketsAt, header[0], buckets)) return false;
  uint32_t last = 0;
  for (uint32_t bucket : buckets) last = std::max(last, bucket);
  // When every bucket is below the first hashed symbol (when all are empty, for instance), only
  // the unhashed symbols exist.
  if (last < header[1]) {
    count = header[1];
    return true;
  }
  uint64_t chainsAt = bucketsAt + uint64_t(header[0]) * 4;
  for (uint64_t index = last; index < kMaxSymbols; ++index) {
    uint32_t chain;
    // The chain array starts at the first hashed symbol, and an entry with its low bit set ends a
    // chain; the last chain begins at the highest bucket. With the first hashed symbol at 5 and
    // the highest bucket at 12, an odd chain value at index 13 gives 14 symbols.
    if (!file.Read(chainsAt + (index - header[1]) * 4, &chain, 4)) return false;
    if (chain & 1) {
      count = index + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

bool LElfLibrary::Read(int descriptor, std::string& problem) {
  soname.clear();
  defined.clear();
  struct stat info;
  if (::fstat(descriptor, &info) != 0) {
    problem = "cannot be read";
    return false;
  }
  FileReader file(descriptor, uint64_t(info.st_size));
  ElfW(Ehdr) header;
  if (!file.Read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    problem = "is not an ELF file";
    return false;
  }
  if (header.e_ident[EI_CLASS] != kClass ||
      header.e_ident[EI_DATA] != kByteOrder || header.e_machine != kMachine || header.e_type != ET_DYN) {
    problem = "is not a shared library for this machine";
    return false;
  }
  std::vector<ElfW(Phdr)> programHeaders;
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > kMaxHeaders ||
      !file.ReadArray(header.e_phoff, header.e_phnum, programHeaders)) {
    problem = "has unreadable program headers";
    return false;
  }
  std::vector<ElfW(Dyn)> dynamic;
  // A dynamic section that cannot be read is treated as missing, and that is reported below.
  for (const ElfW(Phdr)& program : programHeaders)
    if (program.p_type == PT_DYNAMIC && !file.ReadArray(program.p_offset, program.p_filesz / sizeof(ElfW(Dyn)), dynamic))
      dynamic.clear();
  uint64_t sonameIndex = UINT64_MAX, strings = 0, stringsSize = 0, symbols = 0, symbolSize = 0, hash = 0, gnuHash = 0;
  for (const ElfW(Dyn)& entry : dynamic) {
    if (entry.d_tag == DT_NULL) break;
    switch (entry.d_tag) {
      case DT_SONAME: sonameIndex = entry.d_un.d_val; break;
      case DT_STRTAB: strings = entry.d_un.d_ptr; break;
      case DT_STRSZ: stringsSize = entry.d_un.d_val; break;
      case DT_SYMTAB: symbols = entry.d_un.d_ptr; break;
      case DT_SYMENT: symbolSize = entry.d_un.d_val; break;
      case DT_HASH: hash = entry.d_un.d_ptr; break;
      case DT_GNU_HASH: gnuHash = entry.d_un.d_ptr; break;
      default: break;
    }
  }
  AddressMap map(programHeaders);
  uint64_t stringsAt;
  if (dynamic.empty() || !map.Offset(strings, stringsAt)) {
    problem = "has no readable dynamic section";
    return false;
  }
  if (sonameIndex != UINT64_MAX && !file.ReadName(stringsAt, stringsSize, sonameIndex, soname)) {
    problem = "has an unreadable SONAME";
    return false;
  }
  uint64_t symbolsAt, count = 0;
  std::vector<ElfW(Sym)> table;
  if (symbolSize != sizeof(ElfW(Sym)) || !map.Offset(symbols, symbolsAt) ||
      !SymbolCount(file, map, hash, gnuHash, count) || !file.ReadArray(symbolsAt, count, table)) {
    problem = "has an unreadable symbol table";
    return false;
  }
  for (const ElfW(Sym)& symbol : table) {
    // Only defined symbols that are global or weak are kept; undefined ones are references to
    // other libraries.
    std::string name;
    if (symbol.st_shndx != SHN_UNDEF && ELF64_ST_BIND(symbol.st_info) != STB_LOCAL &&
        file.ReadName(stringsAt, stringsSize, symbol.st_name, name) && !name.empty())
      defined.insert(name);
  }
  return true;
}

int LSonameMajor(const std::string& soname) {
  size_t at = soname.find(".so.");
  if (at == std::string::npos) return -1;
  const char* digits = soname.c_str() + at + 4;
  if (*digits < '0' || *digits > '9') return -1;
  char* end = nullptr;
  long major = std::strtol(digits, &end, 10);
  // "libx.so.1.2" gives 1, because parsing stops at the dot; "libx.so.1a", or a major above
  // 1000000, gives -1.
  return (*end == 0 || *end == '.') && major <= 1000000 ? int(major) : -1;
}

std::string LSonameBase(const std::string& soname) {
  size_t at = soname.find(".so.");
  return at == std::string::npos ? soname : soname.substr(0, at + 3);
}
