// SPDX-License-Identifier: MIT
// The shared command-line parser: both spellings of a value, switches,
// operands, the order options are applied in, and every way a list is
// refused (each naming the option).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {

using vaivel::cli::Command;
using vaivel::cli::Outcome;
using vaivel::cli::Parsed;
using vaivel::cli::UsageError;

// A program with one option of each kind, recording what was applied.
struct Rig {
  // Filled by the option callbacks in the order they run, so it shows both which options took
  // effect and in what sequence.
  std::vector<std::string> applied;
  Command command;

  // The maximum comes first here, while Command takes the minimum first; swapping them would
  // compile without complaint.
  explicit Rig(std::size_t max_operands = 1, std::size_t min_operands = 0) {
    command = {"prog", "[options] [FILE]", "does things", {}, "input file", min_operands, max_operands, "bye"};
    // The callbacks capture this, so a Rig has to stay where it was built: those in a copy would
    // still append to the original's list. A short letter of 0 means there is none, and an empty
    // value name makes the option a switch.
    command.options = {
        {"count", 'c', "N", "a number", "how many",
         [this](const std::string &v) {
           // The conversion runs before push_back, so a value outside 1 to 10 throws and records
           // nothing.
           applied.push_back("count=" +
                             std::to_string(vaivel::cli::whole_number("count", v, 1, 10)));
         }},
        {"name", 0, "TEXT", "a name", "what to call it", [this](const std::string &v) { applied.push_back("name=" + v); }},
        {"loud", 'l', "", "", "a switch", [this](const std::string &) { applied.push_back("loud"); }},
    };
  }
  Parsed parse(const std::vector<std::string> &args) { return vaivel::cli::parse(command, args); }
};

TEST(CliParser, AcceptsBothSpellingsOfAValueAndAppliesInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> applied;
    std::vector<std::string> operands;
  } cases[] = {
      {{"--count", "3"}, {"count=3"}, {}},
      {{"--count=3"}, {"count=3"}, {}},
      {{"-c", "3"}, {"count=3"}, {}},
      {{"-c3"}, {"count=3"}, {}},
      {{"--name=a=b"}, {"name=a=b"}, {}},             // only the first '=' splits
      {{"--name", "--loud"}, {"name=--loud"}, {}},     // the next argument is the value, whatever it is
      {{"--name", "-"}, {"name=-"}, {}},
      {{"--loud", "f", "-l"}, {"loud", "loud"}, {"f"}},
      {{"--name", "x", "--name=y"}, {"name=x", "name=y"}, {}},  // repeated: each value in turn
      {{"--", "--loud"}, {}, {"--loud"}},              // after "--", operands only
      {{"-"}, {}, {"-"}},
      {{"f", "--count", "2"}, {"count=2"}, {"f"}},     // options after an operand too
  };
  // Each case gets a new Rig, since applied only ever grows. In "--loud f -l" the operand between
  // the switches goes to operands, and both switches are still recorded.
  for (const Case &c : cases) {
    Rig rig;
    const Parsed p = rig.parse(c.args);
    EXPECT_EQ(p.outcome, Outcome::Run) << c.args[0] << ": " << p.message;
    EXPECT_EQ(rig.applied, c.applied) << c.args[0];
    EXPECT_EQ(p.operands, c.operands) << c.args[0];
  }
}

TEST(CliParser, RefusesWithAMessageNamingTheOptionAndAppliesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"--x=1"}, "unknown option '--x'"},
      {{"-z"}, "unknown option '-z'"},
      {{"-lc"}, "unknown option '-lc'"},  // switches do not combine
      {{"--cou", "1"}, "unknown option '--cou'"},  // no abbreviations
      {{"--count"}, "--count needs a number"},
      {{"--count="}, "--count needs a number"},
      {{"--loud=yes"}, "--loud takes no value ('--loud=yes')"},
      {{"--count", "0"}, "--count: '0' is not a whole number from 1 to 10"},
      {{"--count", "3x"}, "--count: '3x' is not a whole number from 1 to 10"},
      {{"--count", "99999999999999999999999"}, "--count: '99999999999999999999999' is not a whole number from 1 to 10"},
      {{"a", "b"}, "one input file only ('a' and 'b')"},
      {{"--loud", "--count", "2", "--bogus"}, "unknown option '--bogus'"},
  };
  for (const Case &c : cases) {
    Rig rig;
    const Parsed p = rig.parse(c.args);
    EXPECT_EQ(p.outcome, Outcome::Error) << c.args[0];
    EXPECT_EQ(p.message, c.message);
    // The last case has two good options before "--bogus" and still expects nothing applied, so
    // the parser has to check the spelling of the whole list before it runs the first callback.
    EXPECT_TRUE(rig.applied.empty()) << c.args[0] << ": applied " << rig.applied.size();
    EXPECT_TRUE(p.operands.empty());
  }
}

TEST(CliParser, CountsOperandsAgainstTheCommand) {
  struct Case {
    std::size_t min, max;
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  } cases[] = {
      {0, 0, {}, ""},
      {0, 0, {"x"}, "unexpected argument 'x' (prog takes none)"},
      {1, 1, {}, "needs the input file"},
      {1, 1, {"x"}, ""},
      {2, 2, {"x"}, "needs 2 input files"},
      {0, 3, {"a", "b", "c", "d"}, "at most 3 input files (4 given)"},
  };
  for (const Case &c : cases) {
    // Maximum first, as the constructor wants it, although the case lists the minimum first.
    Rig rig(c.max, c.min);
    const Parsed p = rig.parse(c.args);
    // An empty message stands for acceptance, and the comparison below then also requires that an
    // accepted list leaves no message.
    EXPECT_EQ(p.outcome, c.message.empty() ? Outcome::Run : Outcome::Error) << c.message;
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(CliParser, HelpAndVersionWinOverValuesAnOptionWouldRefuse) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
  } cases[] = {
      {{"--count", "0", "--help"}, Outcome::Help},
      {{"a", "b", "-h"}, Outcome::Help},
      {{"--version", "--count=0"}, Outcome::Version},
      {{"--help", "--version"}, Outcome::Help},
      // What cannot be read as an option at all still comes first.
      {{"--bogus", "--help"}, Outcome::Error},
      // The value of an option is not an option.
      {{"--name", "--help"}, Outcome::Run},
      {{"--", "--help"}, Outcome::Run},
  };
  for (const Case &c : cases) {
    // The 0 in "--count 0 --help" is refused only by the option's callback, so help has to be
    // noticed before callbacks run. With both help and version given, the case expects help, which
    // comes first there.
    Rig rig;
    const Parsed p = rig.parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0] << " " << c.args[1];
    // Run cases are left out because "--name --help" rightly records name=--help.
    if (c.outcome != Outcome::Run) {
      EXPECT_TRUE(rig.applied.empty());
    }
  }
}

TEST(CliParser, AConversionThatThrowsIsAUsageErrorNamingTheOption) {
  Command c{"prog", "", "", {}, "", 0, 0, ""};
  // std::stoul throws std::invalid_argument for "lots", not UsageError, so parse itself has to
  // catch it and add the option's name.
  c.options.push_back({"size", 0, "N", "a number", "", [](const std::string &v) { (void)std::stoul(v); }});
  const Parsed p = vaivel::cli::parse(c, {"--size", "lots"});
  EXPECT_EQ(p.outcome, Outcome::Error);
  // Only the start is compared, so whatever follows "is not usable" may vary.
  EXPECT_EQ(p.message.rfind("--size: 'lots' is not usable", 0), 0u) << p.message;
}

TEST(CliUsage, ListsEveryRowWithHelpAndVersion) {
  Rig rig;
  const std::string u = vaivel::cli::usage(rig.command);
  EXPECT_EQ(u.rfind("usage: prog [options] [FILE]\n\ndoes things\n\noptions:\n", 0), 0u) << u;
  // Options without a short letter are indented so that the long names line up, and the help texts
  // start in one column set by the widest row, "--name TEXT". For --version only the start of the
  // row is checked.
  for (const char *row : {"  -c, --count N    how many\n", "      --name TEXT  what to call it\n",
                          "  -l, --loud       a switch\n", "  -h, --help       this text\n", "      --version  "}) {
    EXPECT_NE(u.find(row), std::string::npos) << row << "\n" << u;
  }
  // The closing text must be the very last line, ended by a newline: "\nbye\n" is five characters.
  EXPECT_EQ(u.substr(u.size() - 5), "\nbye\n");
}

TEST(CliValues, DecimalNumbersAreWholeTextsInRange) {
  EXPECT_DOUBLE_EQ(vaivel::cli::decimal_number("d", "2.5", 0.001, 10), 2.5);
  // "2.5s" starts with a valid number but has text left over; "nan" and "inf" are spellings the C
  // library's conversions accept; "0" and "11" lie just outside 0.001 to 10; "1e999" is too large
  // for a double.
  for (const char *bad : {"", "x", "2.5s", "nan", "inf", "0", "11", "1e999"}) {
    EXPECT_THROW(vaivel::cli::decimal_number("d", bad, 0.001, 10), UsageError) << bad;
  }
  try {
    vaivel::cli::decimal_number("duration", "x", 0.001, 3600);
  } catch (const UsageError &e) {
    // The bounds appear in their short form, 0.001 and 3600, with no trailing zeros.
    EXPECT_STREQ(e.what(), "--duration: 'x' is not a number from 0.001 to 3600");
  }
}

}  // namespace
