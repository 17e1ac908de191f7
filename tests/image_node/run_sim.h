// Running vaivel-sim as the user does, for the image node tests: its exit
// status and what it printed.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vaivel::testing {

struct SimResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Test cases run as processes of their own, at once: every file is theirs.
inline std::string temp(const std::string &name) { return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name; }

inline std::string quoted(const std::string &s) { return "'" + s + "'"; }

inline SimResult sim(const std::string &args) {
  std::string out = temp("sim.out"), err = temp("sim.err");
  std::string cmd = std::string(VAIVEL_SIM_COMMAND) + " " + args + " >" + out + " 2>" + err;
  int rc = std::system(cmd.c_str());
  SimResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

}  // namespace vaivel::testing
