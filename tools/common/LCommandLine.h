#pragma once
// The command-line conventions every program shares: "--opt value" and "--opt=value", "--" ends
// the options, "-" is an operand (standard input or output), -h/--help and --version answer and
// exit, wrong usage is one line naming what is wrong, and errors are "program: path: reason".

#include <string>
#include <vector>

// Exit statuses of every program; a stop by a signal ends with 128 + the signal.
enum LExitStatus { kExitDone = 0, kExitFailed = 1, kExitUsage = 2 };

// What every --help ends with (Answered adds it).
extern const char* const kExitStatusHelp;

// The build's version, as --version prints it.
const char* LProgramVersion();

class LCommandLine {
 public:
  // program: the name errors start with ("vhtool mux"); help: what -h prints; the arguments from
  // argv[first] on are read.
  LCommandLine(std::string program, const char* help, int argc, char** argv, int first = 1);

  // Moves to the next argument; false when none is left.
  bool Next();
  const std::string& Current() const { return current; }

  // -h/--help (the help and the exit statuses on standard output) or --version: true, with
  // status 0, when answered.
  bool Answered(int& status) const;
  // For a command of operands only: reads every argument to the end, answering -h and --version
  // and taking --quiet (such a command shows no progress). False with the status to exit with
  // when it answered, an argument was wrong, or there was none ("no command (<commands>)").
  bool Operands(std::vector<std::string>& operands, int& status, const char* commands);
  // The current argument is the option `name` (or `alias`) without a value.
  bool Flag(const char* name, const char* alias = nullptr);
  // The current argument is the option with its value ("--name value" or "--name=value"). A
  // missing value is reported by Unknown().
  bool Option(const char* name, std::string& value) { return Option(name, nullptr, value); }
  bool Option(const char* name, const char* alias, std::string& value);
  // The current argument is an operand: not an option, "-" itself, or anything after "--".
  bool Operand(std::string& value);
  // The usage error for the current argument when nothing above took it.
  int Unknown() const;

  // "program: text; see program --help" on standard error; status 2.
  int UsageError(const std::string& text) const;
  // "program: text" on standard error; status 1.
  int Failure(const std::string& text) const;
  // "program: path: the system's message for error"; status 1.
  int Failure(const std::string& path, int error) const;
  const std::string& Program() const { return program; }

 private:
  bool Named(const char* name, const char* alias, std::string* value);

  std::string program;
  const char* help;
  int argc;
  char** argv;
  int next;
  std::string current;
  bool optionsEnded = false, isOperand = false;
  std::string missingValue;  // the option whose value is missing, for Unknown()
  std::string unwantedValue;  // a flag given "=value"
};

// A count with an optional k (thousand) or M (million) suffix, as in "44.1k" or "2M", in the
// option's unit: `scale` is the unit in ones (1000 for kbit/s), so "128k" is 128 for kbit/s and
// 44100 for Hz, and a bare number is already in the unit. False when the text is no whole number
// of units in [minimum, maximum].
bool LParseCount(const std::string& text, long minimum, long maximum, long& value, long scale = 1);
