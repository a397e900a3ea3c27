/*
 * Command-line handling reads argv one argument at a time. Next advances to an argument and
 * classifies it as option or operand. The caller then tries Answered, Flag, Option or Operand
 * against that argument until one matches. If none matches, Unknown explains why, using the
 * missing-value or unwanted-value note that Named left behind. Errors go to stderr and return the
 * usage or failure exit status. LParseCount separately parses whole numbers with an optional k or
 * M suffix.
 */
#include "tools/common/LCommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VH_VERSION
#define VH_VERSION "unknown"
#endif

// The help text gets this line appended unless it already mentions "Exit status".
const char* const kExitStatusHelp =
    "Exit status: 0 done, 1 failed, 2 wrong usage, 128 + signal when stopped.\n";

const char* LProgramVersion() { return VH_VERSION; }

LCommandLine::LCommandLine(std::string program, const char* help, int argc, char** argv, int first)
    : program(std::move(program)), help(help), argc(argc), argv(argv), next(first) {}

// Each call clears the notes from the previous argument, so Unknown only reports on the current
// one.
bool LCommandLine::Next() {
  if (next >= argc) return false;
  current = argv[next++];
  missingValue.clear();
  unwantedValue.clear();
  // The first "--" is consumed and never returned; every argument after it counts as an operand.
  if (!optionsEnded && current == "--") {
    optionsEnded = true;
    return Next();
  }
  // A lone "-" and an empty argument count as operands.
  isOperand = optionsEnded || current == "-" || current.empty() || current[0] != '-';
  return true;
}

// Only option tokens are answered: help and version print, set the done status and return true, so
// the caller stops.
bool LCommandLine::Answered(int& status) const {
  if (isOperand) return false;
  if (current == "-h" || current == "--help") {
    std::fputs(help, stdout);
    if (!std::strstr(help, "Exit status")) std::printf("\n%s", kExitStatusHelp);
    status = kExitDone;
    return true;
  }
  if (current == "--version") {
    std::printf("%s %s\n", program.c_str(), LProgramVersion());
    status = kExitDone;
    return true;
  }
  return false;
}

// Gathers every operand, skipping --quiet. Any other option or a missing value stops with a usage
// status, and so does finding no operand at all.
bool LCommandLine::Operands(std::vector<std::string>& operands, int& status, const char* commands) {
  while (Next()) {
    std::string operand;
    if (Answered(status)) return false;
    if (Flag("--quiet")) continue;
    if (!Operand(operand)) {
      status = Unknown();
      return false;
    }
    operands.push_back(operand);
  }
  if (!operands.empty()) return true;
  status = UsageError("no command (" + std::string(commands) + ")");
  return false;
}

// The name is tried first, then the alias if there is one. For example, "--out x" with a value
// wanted takes the next argument "x"; at the end of argv it records missingValue instead.
bool LCommandLine::Named(const char* name, const char* alias, std::string* value) {
  if (isOperand) return false;
  for (const char* spelling : {name, alias}) {
    if (!spelling) continue;
    size_t length = std::strlen(spelling);
    if (current == spelling) {
      if (!value) return true;
      if (next >= argc) {
        missingValue = current;
        return false;
      }
      *value = argv[next++];
      return true;
    }
    // "--name=value": long options only, as getopt_long has it.
    if (spelling[1] == '-' && current.compare(0, length, spelling) == 0 && current.size() > length &&
        current[length] == '=') {
      // A flag written with "=value" is noted in unwantedValue and does not match.
      if (!value) {
        unwantedValue = spelling;
        return false;
      }
      *value = current.substr(length + 1);
      return true;
    }
  }
  return false;
}

bool LCommandLine::Flag(const char* name, const char* alias) { return Named(name, alias, nullptr); }

bool LCommandLine::Option(const char* name, const char* alias, std::string& value) {
  return Named(name, alias, &value);
}

bool LCommandLine::Operand(std::string& value) {
  if (!isOperand) return false;
  value = current;
  return true;
}

// Order of checks: a missing value, then an unwanted value, then a stray operand, else an unknown
// option.
int LCommandLine::Unknown() const {
  if (!missingValue.empty()) return UsageError(missingValue + " wants a value");
  if (!unwantedValue.empty()) return UsageError(unwantedValue + " takes no value");
  if (isOperand) return UsageError("unexpected argument \"" + current + "\"");
  return UsageError("unknown option " + current);
}

int LCommandLine::UsageError(const std::string& text) const {
  std::fprintf(stderr, "%s: %s; see %s --help\n", program.c_str(), text.c_str(), program.c_str());
  return kExitUsage;
}

int LCommandLine::Failure(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
  return kExitFailed;
}

int LCommandLine::Failure(const std::string& path, int error) const {
  return Failure(path + ": " + std::strerror(error));
}

// strtod does the parsing, but leading whitespace, trailing text, infinities and non-integers are
// rejected. A k or K suffix multiplies by 1e3 and M by 1e6, and scale divides only when a suffix
// is present.
bool LParseCount(const std::string& text, long minimum, long maximum, long& value, long scale) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  double number = std::strtod(start, &end);
  if (end == start || errno || !std::isfinite(number) || std::isspace(static_cast<unsigned char>(*start)))
    return false;
  double factor = 0;
  if (*end == 'k' || *end == 'K')
    factor = 1e3;
  else if (*end == 'M')
    factor = 1e6;
  if (factor != 0) {
    ++end;
    // For example, "2M" with scale 1000 gives 2000. "1.5k" with scale 1000 gives 1.5, which is not
    // whole, so parsing fails.
    number = number * factor / double(scale);
  }
  if (*end || number != std::floor(number) || number < double(minimum) || number > double(maximum)) return false;
  value = long(number);
  return true;
}
