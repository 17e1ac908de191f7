// SPDX-License-Identifier: MIT
// Whole nodes on either kernel: the same scenario run by vaivel-sim on the
// kernel model and on FreeRTOS V7.1.0 writes the same trace, byte for byte
// (console lines, LEDs, module-link bytes, beacons, with their virtual
// times), so what the firmware does cannot tell the kernels apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Scenario {
  const char *name;
  const char *text;  // nullptr: scenarios/<name>.scn
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// Faults of every kind on three nodes: module silence, slow replies, a
// reboot, packet loss and a partition, tilts on each node.
const char *kFaults = R"(nodes 3
duration 60s
seed 5
network latency 2ms jitter 1ms
network loss 20%
at 6s tilt 1 x 0.5g for 1.5s
at 10s module 2 silent for 3s
at 16s tilt 3 y 0.5g for 1.5s
at 20s module 1 slow for 4s
at 25s reboot 2
at 30s tilt 2 z 0.6g for 1.5s
at 40s partition 1 | 2 3
at 42s tilt 1 x 0.5g for 1.5s
at 50s heal
)";

std::string read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class CrossWorld : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "cross_world_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "'").c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs one simulator on the scenario; its trace.
  std::string trace_of(const char *sim, const std::string &scenario, const char *which) {
    const std::string trace = dir_ + "/" + which + ".jsonl";
    const std::string cmd = std::string("'") + sim + "' --quiet --trace '" + trace + "' '" + scenario + "' > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read(trace);
  }

  std::string dir_;
};

TEST_P(CrossWorld, BothKernelsWriteTheSameTrace) {
  std::string scenario = std::string(VAIVEL_SCENARIOS) + "/" + GetParam().name + ".scn";
  if (GetParam().text != nullptr) {
    scenario = dir_ + "/" + GetParam().name + ".scn";
    std::ofstream(scenario) << GetParam().text;
  }
  const std::string model = trace_of(SIM_ON_MODEL, scenario, "model");
  const std::string real = trace_of(SIM_ON_FREERTOS, scenario, "freertos");
  ASSERT_GT(model.size(), 10000u) << "the run left too little trace to compare";
  ASSERT_NE(model.find("\"ev\":\"beacon_rx\""), std::string::npos) << "no beacon crossed the network";
  if (model != real) {
    std::size_t i = 0;
    while (i < model.size() && i < real.size() && model[i] == real[i]) ++i;
    const std::size_t line_start = model.rfind('\n', i) == std::string::npos ? 0 : model.rfind('\n', i) + 1;
    FAIL() << "traces differ from byte " << i << "\nmodel:    " << model.substr(line_start, 200)
           << "\nfreertos: " << real.substr(line_start, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrossWorld,
                         testing::Values(Scenario{"demo", nullptr}, Scenario{"one-node", nullptr},
                                         Scenario{"faults", kFaults}),
                         [](const testing::TestParamInfo<Scenario> &info) {
                           std::string n = info.param.name;
                           for (char &c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
