// SPDX-License-Identifier: MIT
// What a newcomer meets before any test runs: the package step
// (tools/ensure-packages.sh, with stand-in id, sudo and apt-get commands),
// the kernel fetch of a configure (against a repository that cannot be
// reached), and the configure make demo makes (the simulator alone).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

std::string slurp(const fs::path &p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string quoted(const fs::path &p) { return "'" + p.string() + "'"; }

// Runs `command` through sh, its standard output and error kept apart.
Outcome run(const std::string &command, const fs::path &scratch) {
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  const int raw = std::system((command + " >" + quoted(out) + " 2>" + quoted(err) + " </dev/null").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

std::size_t count(const std::string &text, const std::string &piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class Scratch {
 public:
  explicit Scratch(const std::string &name)
      : dir_(fs::temp_directory_path() / ("vaivel-setup-" + name + "-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path &dir() const { return dir_; }

 private:
  fs::path dir_;
};

void write_script(const fs::path &p, const std::string &body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// ---- The package step ----

// A stand-in system: `id -u` answers `uid`; sudo and apt-get are scripts of
// the case (absent when empty); every other command the script needs is the
// real one, and nothing else is on the path.
struct PackageCase {
  const char *name;
  const char *uid;
  const char *sudo;     // body of the sudo stand-in, or nullptr for none
  const char *apt_get;  // body of the apt-get stand-in, or nullptr for none
  int status;
  std::vector<const char *> says;      // each once, on standard output or error
  std::vector<const char *> never;     // nowhere in the output
};

void PrintTo(const PackageCase &c, std::ostream *os) { *os << c.name; }

class PackageStep : public ::testing::TestWithParam<PackageCase> {};

// apt-get that installs nothing, but talks like dpkg does.
const char *kChattyApt = "echo 'Selecting previously unselected package cmake.'; echo 'Unpacking cmake ...'; exit 0";
const char *kMissing = "vaivel-no-such-package";
const char *kWholeCommand = "apt-get update && apt-get install -y --no-install-recommends vaivel-no-such-package";

TEST_P(PackageStep, SaysOnceWhatItDoesOrWhatToRunAsRoot) {
  const PackageCase &c = GetParam();
  Scratch s(c.name);
  const fs::path bin = s.dir() / "bin";
  fs::create_directories(bin);
  for (const char *tool : {"sh", "bash", "dpkg-query", "grep", "mktemp", "tail", "rm", "cat", "env"}) {
    for (const char *dir : {"/usr/bin", "/bin"}) {
      if (fs::exists(fs::path(dir) / tool)) {
        fs::create_symlink(fs::path(dir) / tool, bin / tool);
        break;
      }
    }
  }
  write_script(bin / "id", std::string("echo ") + c.uid);
  if (c.sudo) write_script(bin / "sudo", c.sudo);
  if (c.apt_get) write_script(bin / "apt-get", c.apt_get);
  const Outcome o = run("PATH=" + quoted(bin) + " " + quoted(bin / "bash") + " " + quoted(VAIVEL_ENSURE_PACKAGES) +
                            " " + kMissing,
                        s.dir());
  const std::string all = o.out + o.err;
  EXPECT_EQ(o.status, c.status) << all;
  for (const char *text : c.says) EXPECT_EQ(count(all, text), 1u) << "\"" << text << "\" in:\n" << all;
  for (const char *text : c.never) EXPECT_EQ(count(all, text), 0u) << "\"" << text << "\" in:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(
    Systems, PackageStep,
    ::testing::Values(
        PackageCase{"RootInstallsQuietly", "0", nullptr, kChattyApt, 0,
                    {"installing missing Debian packages: vaivel-no-such-package"},
                    {"Unpacking", "Selecting", "run as root"}},
        PackageCase{"NotRootWithoutSudo", "1000", nullptr, kChattyApt, 1,
                    {"not root, and no sudo", kWholeCommand},
                    {"Unpacking"}},
        PackageCase{"SudoRefuses", "1000", "echo 'sudo: a password is required' >&2; exit 1", kChattyApt, 1,
                    {"sudo refused", kWholeCommand},
                    {"Unpacking"}},
        PackageCase{"ThroughSudo", "1000", "[ \"$1\" = -v ] && exit 0; exec \"$@\"", kChattyApt, 0,
                    {"installing missing Debian packages: vaivel-no-such-package"},
                    {"Unpacking", "run as root"}},
        PackageCase{"AptGetFails", "0", nullptr, "echo 'E: Unable to locate package vaivel-no-such-package' >&2; exit 100",
                    1,
                    {"apt-get failed", "E: Unable to locate package vaivel-no-such-package", kWholeCommand},
                    {}},
        PackageCase{"NoAptGet", "0", nullptr, nullptr, 1, {"no apt-get here", kWholeCommand}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PackageStepNothingMissing, SaysNothing) {
  Scratch s("installed");
  // dpkg-query itself belongs to an installed package on any Debian system.
  const Outcome o = run(std::string("bash ") + quoted(VAIVEL_ENSURE_PACKAGES) + " dpkg", s.dir());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out + o.err, "");
}

// ---- The kernel fetch ----

// A project that only looks for the kernel as the builds do, with a
// repository that cannot be reached and no kernel path.
TEST(KernelFetch, AFailedFetchIsTriedAgainAtTheNextConfigure) {
  Scratch s("fetch");
  fs::create_directories(s.dir() / "src");
  std::ofstream(s.dir() / "src" / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.22)\nproject(fetch NONE)\ninclude(" << VAIVEL_SOURCE_DIR
      << "/cmake/freertos.cmake)\n";
  const std::string configure = "env -u FREERTOS_KERNEL_PATH " + std::string(VAIVEL_CMAKE) + " -S " +
                                quoted(s.dir() / "src") + " -B " + quoted(s.dir() / "build") +
                                " -DVAIVEL_FREERTOS_GIT_REPOSITORY=" + quoted(s.dir() / "no-such-repository");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Outcome o = run(configure, s.dir());
    EXPECT_EQ(o.status, 0) << "a kernel that cannot be fetched fails no configure:\n" << o.out << o.err;
    EXPECT_EQ(count(o.out, "FreeRTOS V7.1.0: fetching tag V7.1.0"), 1u) << o.out;
    EXPECT_NE(o.out.find("fetching tag V7.1.0 failed"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("earlier"), std::string::npos) << "nothing of the last attempt is remembered:\n" << o.out;
  }
}

// ---- make demo's configure ----

TEST(DemoConfigure, BuildsTheSimulatorAloneAndSaysNothingOfTheKernelOrTheImage) {
  Scratch s("demo");
  const fs::path build = s.dir() / "build";
  const Outcome o = run("env -u FREERTOS_KERNEL_PATH " + std::string(VAIVEL_CMAKE) + " -S " + quoted(VAIVEL_SOURCE_DIR) +
                            " -B " + quoted(build) + " -G Ninja -DVAIVEL_TESTS=OFF",
                        s.dir());
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const char *quiet : {"FreeRTOS", "fetch", "image tests"}) {
    EXPECT_EQ(o.out.find(quiet), std::string::npos) << quiet << " in:\n" << o.out;
    EXPECT_EQ(o.err.find(quiet), std::string::npos) << quiet << " in:\n" << o.err;
  }
  // What building the demo's target would do (make demo builds vaivel-sim).
  const Outcome plan = run("ninja -C " + quoted(build) + " -n vaivel-sim", s.dir());
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("Linking CXX executable vaivel-sim"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("Linking CXX executable nodes/vaivel-node-"), std::string::npos) << plan.out;
  for (const char *left_out : {"tests/", "bench/", "vaivel-heap-budget", "vaivel_firmware_image"}) {
    EXPECT_EQ(plan.out.find(left_out), std::string::npos) << left_out << " is built by the demo";
  }
}

}  // namespace
