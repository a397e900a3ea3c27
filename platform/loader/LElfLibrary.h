#pragma once
// What the loader needs to know of a shared library before it lets ld.so run any of its code: the
// name it answers to (its SONAME, which carries the major version of its interface) and the
// functions it defines, read from the ELF dynamic section of the file. Only libraries for the
// machine and word size of this program are read; every offset and count in the file is checked
// against the file's size before it is used.

#include <set>
#include <string>

class LElfLibrary {
 public:
  // Reads the file open on `descriptor`; false with the reason when it is not a shared library
  // for this machine or its dynamic section cannot be read.
  bool Read(int descriptor, std::string& problem);

  // "" when the library has none.
  const std::string& Soname() const { return soname; }
  // Whether the library defines a dynamic symbol of that name.
  bool Defines(const std::string& name) const { return defined.count(name) != 0; }
  const std::set<std::string>& DefinedSymbols() const { return defined; }

 private:
  std::string soname;
  std::set<std::string> defined;
};

// The major version in a soname ("libavcodec.so.59" → 59), -1 when it has none.
int LSonameMajor(const std::string& soname);
// The soname without its version ("libavcodec.so.59" → "libavcodec.so").
std::string LSonameBase(const std::string& soname);
