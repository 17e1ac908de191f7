// SPDX-License-Identifier: MIT
// Firmware images unfit to run: refused before anything runs, with exit
// status 2 and a message saying what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "elf_writer.h"
#include "run_sim.h"
#include "session.h"

using namespace vaivel::world;
using namespace vaivel::testing;

namespace {

// Every way an image can be unfit to run, each refused with exit status 2
// and a message saying what is wrong, before any node process starts.
TEST(ImageRefusal, BadImagesAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    const char *message;
  };
  auto image_with = [](auto change) {
    ElfSpec s;
    s.segments.push_back(vector_table());
    change(s);
    return elf_bytes(s);
  };
  const std::string text = "#!/bin/sh\necho not an image\n";
  const std::vector<Case> cases = {
      {"not-elf", {text.begin(), text.end()}, "not an ELF"},
      {"empty", {}, "not an ELF"},
      {"class64", image_with([](ElfSpec &s) { s.elf_class = ELFCLASS64; }), "32-bit"},
      {"big-endian", image_with([](ElfSpec &s) { s.data = ELFDATA2MSB; }), "little-endian"},
      {"x86", image_with([](ElfSpec &s) { s.machine = EM_386; }), "ARM"},
      {"relocatable", image_with([](ElfSpec &s) { s.type = ET_REL; }), "executable"},
      {"in-peripherals", image_with([](ElfSpec &s) { s.segments.push_back({0x40000000u, words({1, 2, 3})}); }),
       "outside flash and RAM"},
      {"past-flash", image_with([](ElfSpec &s) { s.segments.push_back({0x0007FFFCu, words({1, 2})}); }),
       "outside flash and RAM"},
      {"no-vectors", image_with([](ElfSpec &s) { s.segments = {{0x10000000u, words({1, 2, 3, 4})}}; }), "vector table"},
      {"stack-in-flash", image_with([](ElfSpec &s) { s.segments[0].bytes[3] = 0x00; }), "vector table"},
      {"no-group-tag", image_with([](ElfSpec &) {}), "group tag"},
  };
  for (const Case &c : cases) {
    const std::string path = temp(std::string(c.name) + ".elf");
    write_file(path, c.bytes);
    const std::string trace = temp(std::string(c.name) + ".jsonl");
    SimResult r = sim("--quiet --trace " + quoted(trace) + " --image " + quoted(path));
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << c.name << " names the file: " << r.err;
    EXPECT_EQ(r.out, "") << c.name << ": nothing ran";
    EXPECT_EQ(read_file(trace), "") << c.name << ": nothing ran";
  }
}

// From a scenario, the refusal names the statement's line, and the file is
// found from the scenario's folder.
TEST(ImageRefusal, ScenarioImagesAreCheckedFromTheScenariosFolder) {
  const std::string dir = temp("scn");
  std::filesystem::create_directories(dir);
  write_file(dir + "/bad.elf", {'n', 'o'});
  std::ofstream(dir + "/run.scn") << "nodes 2\n# node 1 stays a host node\nnode 2 image bad.elf\n";
  SimResult r = sim(quoted(dir + "/run.scn"));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("run.scn:3: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(dir + "/bad.elf: not an ELF"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // A name that looks like an option is still a file name, all the way to
  // the image node program.
  write_file(dir + "/-v.elf", {'n', 'o'});
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  r = sim("--image=-v.elf");
  std::filesystem::current_path(here);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("-v.elf: not an ELF"), std::string::npos) << r.err;

  std::ofstream(dir + "/gone.scn") << "node 1 image missing.elf\n";
  r = sim(quoted(dir + "/gone.scn"));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(dir + "/missing.elf"), std::string::npos) << r.err;
  std::filesystem::remove_all(dir);
}

TEST(ImageRefusal, ImageNodeOptionsAreChecked) {
  struct Case {
    const char *args;
    const char *message;
  } cases[] = {
      {"--image-nodes 1", "--image-nodes: the nodes to run from an image need the image"},
      {"--image x.elf --image-nodes 3 --nodes 2", "--image-nodes: node 3 does not exist (the run has 2 nodes)"},
      {"--image x.elf --image-nodes 1,,2", "--image-nodes: '1,,2' is not a node list"},
      {"--image", "--image needs"},
  };
  for (const auto &c : cases) {
    SimResult r = sim(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

}  // namespace

