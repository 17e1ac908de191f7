// SPDX-License-Identifier: MIT
// The command-line convention every vaivel program follows, and the one
// parser that implements it.
//
//   --name value  and  --name=value   an option with a value
//   --name                            a switch (a value given to it is an error)
//   -x value, -x                      a short alias, where a row declares one
//   --                                ends the options: what follows is operands
//   -                                 an operand (by habit: standard input)
//   --help                            usage on standard output, exit status 0
//   --version                         program, project version and commit, exit 0
//
// An unknown option, a missing value, a value given to a switch, too many or
// too few operands, or a value the option's own function refuses: a message
// naming the option on standard error, a hint to --help, exit status 2.
// Nothing is applied unless the whole list parsed: --help and --version win
// over a value an option would refuse.
//
// A program declares its options as one table of rows, one function each;
// the rows are applied in the order the user wrote them, so a repeated
// option sees each of its values.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaivel::cli {

// Thrown by an option's function (or by the program after parsing) for a
// value it cannot take: reported as "<program>: <message>" with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Option {
  std::string name;    // the long name without "--": "duration"
  char short_name = 0;  // a one-letter alias ('v' for -v), or 0
  // For an option with a value: its placeholder in the usage ("T") and what
  // it needs, for "--duration needs a duration". Both empty: a switch.
  std::string placeholder;
  std::string needs;
  std::string help;  // the usage's text; "\n" continues it on the next line
  // Receives the value ("" for a switch); throws UsageError to refuse it.
  std::function<void(const std::string &value)> apply;
};

struct Command {
  std::string program;   // "vaivel-sim"
  std::string synopsis;  // "[options] [SCENARIO]"
  std::string about;     // what the program does, before the options
  std::vector<Option> options;
  std::string operand;   // the operands' name in messages ("scenario file"); empty: none taken
  std::size_t min_operands = 0;
  std::size_t max_operands = 0;
  std::string epilogue;  // after the options: statements, exit statuses, ...
};

enum class Outcome { Run, Help, Version, Error };

struct Parsed {
  Outcome outcome = Outcome::Run;
  std::vector<std::string> operands;
  std::string message;  // for Error: what was wrong, naming the option
};

// Parses the arguments after the program name and, when they all parse,
// applies each option's function in order. Prints and exits nothing.
Parsed parse(const Command &command, const std::vector<std::string> &args);

// The program's front door: parses argv; prints the usage or the version and
// exits 0, or prints the error and exits 2; else returns the operands.
std::vector<std::string> parse_or_exit(const Command &command, int argc, char **argv);

// The usage text: synopsis, about, one line per option (with --help and
// --version), the epilogue.
std::string usage(const Command &command);

// "vaivel-sim (vaivel) 0.1.0, commit 4eada20"
std::string version_line(const std::string &program);
const char *project_version();
const char *project_commit();

// Reports a usage error found after parsing (a value that depends on
// another, an operand that cannot be opened): message and hint on standard
// error, exit status 2.
[[noreturn]] void fail(const Command &command, const std::string &message);

// For a program whose standard output speaks a binary protocol to the
// program that starts it: when standard output is a terminal, says so (and
// who starts it) on standard error and exits 2.
void refuse_terminal_output(const std::string &program, const std::string &started_by);

// Value helpers for option functions: the whole text as a number, or a
// UsageError naming the option.
unsigned long long whole_number(const std::string &option, const std::string &value, unsigned long long min,
                                unsigned long long max);
double decimal_number(const std::string &option, const std::string &value, double min, double max);

}  // namespace vaivel::cli
