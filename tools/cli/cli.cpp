// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#ifndef VAIVEL_VERSION
// Checks a program's arguments against its Command, a table of options and operand limits, and
// deals with help, version and usage errors. parse() itself prints nothing and does not exit: it
// sorts the arguments into options and operands, then hands each value to its option's apply.
// parse_or_exit() wraps it for a main(), printing and ending the process where parse() only
// reports an outcome. whole_number() and decimal_number() throw UsageError, which parse() turns
// into its error message when an apply lets it out.
#define VAIVEL_VERSION "unknown"
#endif
#ifndef VAIVEL_COMMIT
#define VAIVEL_COMMIT "unknown"
#endif

namespace vaivel::cli {

namespace {

const Option *find_long(const Command &c, const std::string &name) {
  for (const Option &o : c.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const Option *find_short(const Command &c, char letter) {
  for (const Option &o : c.options) {
    // 0 marks an option that has no short letter, so it must not match.
    if (o.short_name != 0 && o.short_name == letter) return &o;
  }
  return nullptr;
}

bool takes_value(const Option &o) { return !o.placeholder.empty() || !o.needs.empty(); }

// The text of a row as the usage shows it: "--duration T" or "-v, --verbose".
std::string row_head(const Option &o) {
  // Four spaces take the place of "-v, ", which keeps the long names in line.
  std::string head = o.short_name != 0 ? std::string("-") + o.short_name + ", " : "    ";
  head += "--" + o.name;
  if (takes_value(o)) head += " " + (o.placeholder.empty() ? std::string("VALUE") : o.placeholder);
  return head;
}

std::string shortest(double d) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", d);
  return b;
}

std::string plural(std::size_t n, const std::string &noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

struct Given {
  const Option *option;
  std::string value;
  std::string spelled;  // as the user wrote the option, for messages
};

}  // namespace

Parsed parse(const Command &command, const std::vector<std::string> &args) {
  Parsed p;
  auto error = [&](std::string message) {
    p.outcome = Outcome::Error;
    p.message = std::move(message);
    p.operands.clear();
    return p;
  };
  std::vector<Given> given;
  bool help = false, version = false, options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // A lone "-" and an empty argument count as operands, as does everything after "--".
    if (options_ended || a.size() < 2 || a[0] != '-') {
      p.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    const Option *o = nullptr;
    std::string spelled, value;
    bool inline_value = false;
    if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      // Only the first = splits: "--set=a=b" gives the name set and the value a=b. Without one, eq
      // is npos and substr() takes the whole argument.
      spelled = a.substr(0, eq);
      const std::string name = spelled.substr(2);
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        inline_value = true;
      }
      // Handled before the table is searched, so a Command need not list them. Parsing goes on,
      // and a later unknown option still gives an error instead of the help text.
      if (name == "help" || name == "version") {
        if (inline_value) return error(spelled + " takes no value ('" + a + "')");
        (name == "help" ? help : version) = true;
        continue;
      }
      o = find_long(command, name);
    } else {
      spelled = a.substr(0, 2);
      if (a == "-h") {
        help = true;
        continue;
      }
      o = find_short(command, a[1]);
      if (o != nullptr && a.size() > 2) {
        // -d20: the value glued to a short option; switches do not combine.
        if (!takes_value(*o)) return error("unknown option '" + a + "'");
        value = a.substr(2);
        inline_value = true;
      }
    }
    if (o == nullptr) return error("unknown option '" + spelled + "'");
    if (!takes_value(*o)) {
      if (inline_value) return error(spelled + " takes no value ('" + a + "')");
    } else if (!inline_value) {
      if (i + 1 >= args.size()) return error(spelled + " needs " + o->needs);
      // Taken as it stands, even with a leading dash, so "--offset -5" passes -5. The ++i keeps
      // the loop from reading it again as an argument.
      value = args[++i];
    } else if (value.empty()) {
      return error(spelled + " needs " + o->needs);
    }
    given.push_back({o, value, spelled});
  }
  // Help wins over version, and both come before the operand counts, so "--help" works without a
  // required operand.
  if (help) {
    p.outcome = Outcome::Help;
    return p;
  }
  if (version) {
    p.outcome = Outcome::Version;
    return p;
  }
  if (p.operands.size() > command.max_operands) {
    if (command.max_operands == 0) {
      return error("unexpected argument '" + p.operands.front() + "' (" + command.program + " takes none)");
    }
    if (command.max_operands == 1) {
      return error("one " + command.operand + " only ('" + p.operands[0] + "' and '" + p.operands[1] + "')");
    }
    return error("at most " + plural(command.max_operands, command.operand) + " (" +
                 std::to_string(p.operands.size()) + " given)");
  }
  if (p.operands.size() < command.min_operands) {
    return error(command.min_operands == 1 ? "needs the " + command.operand
                                           : "needs " + plural(command.min_operands, command.operand));
  }
  // Values are applied, in the order given, only once the whole line has parsed, so a misspelt
  // option changes nothing. A refused value stops the loop with the options before it already
  // applied.
  for (const Given &g : given) {
    try {
      g.option->apply(g.value);
    } catch (const UsageError &e) {
      // Passed on unchanged: whole_number() and decimal_number() already name the option in their
      // text.
      return error(e.what());
    } catch (const std::exception &e) {
      // A value a conversion threw on: still the user's option.
      return error(g.spelled + ": '" + g.value + "' is not usable (" + e.what() + ")");
    }
  }
  return p;
}

std::string usage(const Command &c) {
  std::string u = "usage: " + c.program + (c.synopsis.empty() ? "" : " " + c.synopsis) + "\n";
  if (!c.about.empty()) u += "\n" + c.about + (c.about.back() == '\n' ? "" : "\n");
  std::vector<Option> rows = c.options;
  // parse() answers these two itself, so they join a copy of the table, for the listing only.
  rows.push_back({"help", 'h', "", "", "this text", {}});
  rows.push_back({"version", 0, "", "", "the program's version (project version and commit)", {}});
  std::size_t width = 0;
  for (const Option &o : rows) width = std::max(width, row_head(o).size());
  u += "\noptions:\n";
  for (const Option &o : rows) {
    std::string head = row_head(o);
    // Pads every head to one help column. If the widest is "    --version" at 13, "-h, --help" at
    // 10 gets 13 - 10 + 2 = 5 spaces; further help lines indent by width + 4 to reach the same
    // column.
    std::string line = "  " + head + std::string(width - head.size() + 2, ' ');
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = o.help.find('\n', start);
      u += line + o.help.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
      line = std::string(width + 4, ' ');
    }
  }
  if (!c.epilogue.empty()) u += "\n" + c.epilogue + (c.epilogue.back() == '\n' ? "" : "\n");
  return u;
}

const char *project_version() { return VAIVEL_VERSION; }
const char *project_commit() { return VAIVEL_COMMIT; }

std::string version_line(const std::string &program) {
  return program + " (vaivel) " + project_version() + ", commit " + project_commit();
}

void fail(const Command &command, const std::string &message) {
  std::fprintf(stderr, "%s: %s\n(%s --help shows the options)\n", command.program.c_str(), message.c_str(),
               command.program.c_str());
  std::exit(2);
}

std::vector<std::string> parse_or_exit(const Command &command, int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Parsed p = parse(command, args);
  switch (p.outcome) {
    case Outcome::Help:
      std::fputs(usage(command).c_str(), stdout);
      // Buffered text may fail to be written only at the flush, so the flush decides the exit
      // status.
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    case Outcome::Version:
      std::printf("%s\n", version_line(command.program).c_str());
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    // fail() ends the process, so control does not run on into the Run case.
    case Outcome::Error: fail(command, p.message);
    case Outcome::Run: break;
  }
  return p.operands;
}

void refuse_terminal_output(const std::string &program, const std::string &started_by) {
  // Only a terminal stops the program; with a pipe or a file the function simply returns.
  if (::isatty(STDOUT_FILENO) == 1) {
    std::fprintf(stderr,
                 "%s: standard output is a terminal, and this program writes a binary protocol there; "
                 "%s starts it (%s --help says more)\n",
                 program.c_str(), started_by.c_str(), program.c_str());
    std::exit(2);
  }
}

unsigned long long whole_number(const std::string &option, const std::string &value, unsigned long long min,
                                unsigned long long max) {
  bool digits = !value.empty();
  // strtoull() would accept blanks and signs and turn "-1" into a huge number, so anything but
  // digits is ruled out first.
  for (char ch : value) digits = digits && ch >= '0' && ch <= '9';
  // strtoull() sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
  // value.
  errno = 0;
  const unsigned long long n = digits ? std::strtoull(value.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE || n < min || n > max) {
    throw UsageError("--" + option + ": '" + value + "' is not a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return n;
}

double decimal_number(const std::string &option, const std::string &value, double min, double max) {
  char *end = nullptr;
  errno = 0;
  const double d = value.empty() ? NAN : std::strtod(value.c_str(), &end);
  // end must reach the terminator, so "1.5s" is refused at the s. strtod() also accepts "inf" and
  // "nan"; isfinite() is needed for nan above all, as both range comparisons are false for it.
  if (value.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(d) || d < min ||
      d > max) {
    throw UsageError("--" + option + ": '" + value + "' is not a number from " + shortest(min) + " to " + shortest(max));
  }
  return d;
}

}  // namespace vaivel::cli
