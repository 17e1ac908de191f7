// SPDX-License-Identifier: MIT
// Every fenced block of README.md is either reproduced here or says why it
// cannot be run (a comment line right above it):
//
//   <!-- example: output of CMD -->   CMD's standard output holds the
//                                      block's lines, in order ("..." lines
//                                      stand for lines left out)
//   <!-- example: trace of CMD -->    likewise the trace CMD writes to TRACE
//   <!-- example: session -->         "$ CMD" lines, each followed by exactly
//                                      what CMD prints
//   <!-- example: file PATH -->       the file, without its leading comment
//                                      lines, is the block
//   <!-- example: layout -->          every path the listing names exists
//   <!-- example: coverage line -->   the shape tools/coverage.sh prints
//   <!-- not run: REASON -->
//
// Commands run from the repository with build/sim/ standing for this build.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Block {
  int line = 0;         // of the opening fence
  std::string marker;   // the comment's text, "" without one
  std::vector<std::string> lines;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

std::vector<Block> blocks() {
  const std::vector<std::string> readme = split_lines(slurp(VAIVEL_SOURCE_DIR "/README.md"));
  static const std::regex kMarker(R"(^<!-- (.*) -->$)");
  std::vector<Block> out;
  for (std::size_t i = 0; i < readme.size(); ++i) {
    if (readme[i].rfind("```", 0) != 0) continue;
    Block b;
    b.line = static_cast<int>(i + 1);
    std::smatch m;
    if (i > 0 && std::regex_match(readme[i - 1], m, kMarker)) b.marker = m[1];
    for (++i; i < readme.size() && readme[i].rfind("```", 0) != 0; ++i) b.lines.push_back(readme[i]);
    out.push_back(b);
  }
  return out;
}

std::string temp(const std::string &name) { return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name; }

// The command as a user types it in the repository, build/sim/ being this
// build; its standard output.
std::string run(std::string command, int *status = nullptr) {
  const std::string prefix = "build/sim/";
  if (command.rfind(prefix, 0) == 0) command = std::string(VAIVEL_BUILD_DIR) + "/" + command.substr(prefix.size());
  const std::string out = temp("out");
  const int raw = std::system(("cd '" VAIVEL_SOURCE_DIR "' && " + command + " >" + out + " 2>/dev/null").c_str());
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return slurp(out);
}

// The block's lines in `text`, in order, each a whole line; "..." skips.
void expect_lines_in(const Block &b, const std::string &text) {
  const std::vector<std::string> have = split_lines(text);
  std::size_t at = 0;
  for (const std::string &want : b.lines) {
    if (want == "...") continue;
    std::size_t found = at;
    while (found < have.size() && have[found] != want) ++found;
    if (found == have.size()) {
      ADD_FAILURE() << "README.md:" << b.line << ": not in the output (after line " << at << "): " << want;
      return;
    }
    at = found + 1;
  }
}

std::string after(const std::string &marker, const std::string &kind) { return marker.substr(kind.size()); }

TEST(ReadmeExamples, EveryBlockIsReproducedOrSaysWhyNot) {
  const std::vector<Block> all = blocks();
  ASSERT_GT(all.size(), 5u);
  for (const Block &b : all) {
    EXPECT_TRUE(b.marker.rfind("example: ", 0) == 0 || b.marker.rfind("not run: ", 0) == 0)
        << "README.md:" << b.line << ": a block without <!-- example: ... --> or <!-- not run: ... --> above it";
  }
}

TEST(ReadmeExamples, OutputsAndTracesAreWhatTheCommandsPrint) {
  int outputs = 0;
  for (const Block &b : blocks()) {
    if (b.marker.rfind("example: output of ", 0) == 0) {
      int status = -1;
      const std::string out = run(after(b.marker, "example: output of "), &status);
      EXPECT_EQ(status, 0) << "README.md:" << b.line;
      expect_lines_in(b, out);
      ++outputs;
    } else if (b.marker.rfind("example: trace of ", 0) == 0) {
      std::string command = after(b.marker, "example: trace of ");
      const std::string trace = temp("trace.jsonl");
      command.replace(command.find("TRACE"), 5, trace);
      int status = -1;
      run(command, &status);
      EXPECT_EQ(status, 0) << "README.md:" << b.line;
      expect_lines_in(b, slurp(trace));
      ++outputs;
    }
  }
  EXPECT_GE(outputs, 3);
}

TEST(ReadmeExamples, SessionsPrintExactlyWhatIsShown) {
  int sessions = 0;
  for (const Block &b : blocks()) {
    if (b.marker != "example: session") continue;
    ++sessions;
    for (std::size_t i = 0; i < b.lines.size();) {
      ASSERT_EQ(b.lines[i].rfind("$ ", 0), 0u) << "README.md:" << b.line << ": a session starts with a $ line";
      const std::string command = b.lines[i].substr(2);
      std::string shown;
      for (++i; i < b.lines.size() && b.lines[i].rfind("$ ", 0) != 0; ++i) shown += b.lines[i] + "\n";
      EXPECT_EQ(run(command), shown) << "README.md:" << b.line << ": " << command;
    }
  }
  EXPECT_GE(sessions, 1);
}

TEST(ReadmeExamples, ShippedFilesAreTheBlocks) {
  int files = 0;
  for (const Block &b : blocks()) {
    if (b.marker.rfind("example: file ", 0) != 0) continue;
    ++files;
    const std::string path = std::string(VAIVEL_SOURCE_DIR) + "/" + after(b.marker, "example: file ");
    ASSERT_TRUE(fs::exists(path)) << path;
    std::vector<std::string> lines = split_lines(slurp(path));
    std::size_t first = 0;
    while (first < lines.size() && lines[first].rfind("#", 0) == 0) ++first;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(first), lines.end()), b.lines) << path;
  }
  EXPECT_GE(files, 1);
}

TEST(ReadmeExamples, TheLayoutNamesPathsThatExist) {
  for (const Block &b : blocks()) {
    if (b.marker != "example: layout") continue;
    for (const std::string &line : b.lines) {
      // The paths come first, two spaces apart; the description follows
      // after a wider gap.
      const std::string paths = line.substr(0, line.find("   "));
      std::stringstream words(paths);
      for (std::string w; words >> w;) {
        EXPECT_TRUE(fs::exists(std::string(VAIVEL_SOURCE_DIR) + "/" + w)) << "README.md:" << b.line << ": " << w;
      }
    }
  }
}

TEST(ReadmeExamples, TheCoverageLineHasTheShapeTheScriptPrints) {
  const std::string script = slurp(VAIVEL_SOURCE_DIR "/tools/coverage.sh");
  ASSERT_NE(script.find(R"(echo "coverage: lines $lines, branches $branches; report $report/index.html")"),
            std::string::npos);
  static const std::regex kShape(
      R"(^coverage: lines \d+\.\d% \(\d+ out of \d+\), branches \d+\.\d% \(\d+ out of \d+\); report build/coverage/coverage-report/index\.html$)");
  int lines = 0;
  for (const Block &b : blocks()) {
    if (b.marker != "example: coverage line") continue;
    for (const std::string &l : b.lines) {
      EXPECT_TRUE(std::regex_match(l, kShape)) << l;
      ++lines;
    }
  }
  EXPECT_GE(lines, 1);
}

}  // namespace
