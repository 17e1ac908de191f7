// The count line that ends `make test`: ctest runs on a fixture project with
// one test of each outcome ctest knows, their JUnit results summed by
// tools/count-results.sh, and the line and exit status checked against what
// ctest itself says happened.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> p(popen((command + " 2>/dev/null").c_str(), "r"), pclose);
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p.get())) out += buf;
  const int raw = p ? pclose(p.release()) : -1;
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

std::string quoted(const fs::path &p) { return "'" + p.string() + "'"; }

// One CMake project whose tests are the add_test lines given, configured
// without any language (fast), in a folder of its own.
class FixtureProject {
 public:
  FixtureProject(const std::string &name, const std::vector<std::string> &tests)
      : dir_(fs::temp_directory_path() / ("vaivel-count-" + name + "-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    std::ofstream cm(dir_ / "src" / "CMakeLists.txt");
    cm << "cmake_minimum_required(VERSION 3.22)\nproject(fixture NONE)\nenable_testing()\n";
    for (const std::string &t : tests) cm << t << "\n";
    cm.close();
    configured_ = run(std::string(VAIVEL_CMAKE) + " -S " + quoted(dir_ / "src") + " -B " +
                      quoted(dir_ / "build")).status == 0;
  }
  ~FixtureProject() { fs::remove_all(dir_); }

  bool configured() const { return configured_; }

  // ctest as `make test` runs it; returns where the results went.
  fs::path ctest(const std::string &results) const {
    const fs::path junit = dir_ / results;
    run(std::string(VAIVEL_CTEST) + " --test-dir " + quoted(dir_ / "build") +
        " --label-exclude unavailable --no-tests=ignore --output-junit " + quoted(junit));
    return junit;
  }

  const fs::path &dir() const { return dir_; }

 private:
  fs::path dir_;
  bool configured_ = false;
};

Outcome count(const std::vector<fs::path> &files) {
  std::string cmd = "sh " + quoted(VAIVEL_COUNT_RESULTS);
  for (const fs::path &f : files) cmd += " " + quoted(f);
  return run(cmd);
}

const std::string kPass = "add_test(NAME passes COMMAND true)";
const std::string kPass2 = "add_test(NAME passes-too COMMAND sh -c \"exit 0\")";
const std::string kFail = "add_test(NAME fails COMMAND false)";
const std::string kSkipCode =
    "add_test(NAME skips-by-code COMMAND sh -c \"exit 77\")\n"
    "set_tests_properties(skips-by-code PROPERTIES SKIP_RETURN_CODE 77)";
// What gtest_discover_tests gives every case, and what GTEST_SKIP prints.
const std::string kSkipGtest =
    "add_test(NAME skips-like-gtest COMMAND sh -c \"echo '[  SKIPPED ] 1 test'\")\n"
    "set_tests_properties(skips-like-gtest PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")";
const std::string kDisabled =
    "add_test(NAME disabled COMMAND true)\nset_tests_properties(disabled PROPERTIES DISABLED TRUE)";
// ctest cannot start it and counts it failed, though its JUnit totals file it
// under "skipped".
const std::string kMissing = "add_test(NAME missing-program COMMAND /nonexistent/vaivel-program)";
const std::string kTimeout =
    "add_test(NAME times-out COMMAND sleep 30)\nset_tests_properties(times-out PROPERTIES TIMEOUT 1)";
// A stand-in for a build that could not be made: it ran no test.
const std::string kStandIn =
    "add_test(NAME build_unavailable COMMAND sh -c \"echo 'skipped: no kernel'; exit 77\")\n"
    "set_tests_properties(build_unavailable PROPERTIES SKIP_RETURN_CODE 77 LABELS unavailable)";

TEST(TestCount, EveryOutcomeIsCountedAsCtestCountsIt) {
  FixtureProject p("mixed", {kPass, kPass2, kFail, kSkipCode, kSkipGtest, kDisabled, kMissing,
                             kTimeout, kStandIn});
  ASSERT_TRUE(p.configured());
  const Outcome o = count({p.ctest("results.xml")});
  EXPECT_EQ(o.out, "2 passed, 3 failed, 3 skipped\n");
  EXPECT_EQ(o.status, 1) << "a failed test makes the count fail";
}

TEST(TestCount, RunsOfSeveralBuildsAreSummedIntoOneLine) {
  FixtureProject a("sum-a", {kPass, kSkipGtest});
  FixtureProject b("sum-b", {kPass, kPass2, kSkipCode});
  ASSERT_TRUE(a.configured() && b.configured());
  const Outcome o = count({a.ctest("a.xml"), b.ctest("b.xml")});
  EXPECT_EQ(o.out, "3 passed, 0 failed, 2 skipped\n");
  EXPECT_EQ(o.status, 0);
}

TEST(TestCount, ABuildWithOnlyItsUnavailableStandInAddsNothing) {
  FixtureProject none("stand-in", {kStandIn});
  FixtureProject some("passing", {kPass});
  ASSERT_TRUE(none.configured() && some.configured());
  const Outcome o = count({none.ctest("none.xml"), some.ctest("some.xml")});
  EXPECT_EQ(o.out, "1 passed, 0 failed, 0 skipped\n");
  EXPECT_EQ(o.status, 0);
}

TEST(TestCount, ARunThatLeftNoResultsIsAFailure) {
  FixtureProject p("no-results", {kPass});
  ASSERT_TRUE(p.configured());
  const Outcome o = count({p.ctest("results.xml"), p.dir() / "never-written.xml"});
  EXPECT_EQ(o.out, "1 passed, 1 failed, 0 skipped\n");
  EXPECT_EQ(o.status, 1);
}

}  // namespace
