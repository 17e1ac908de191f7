// SPDX-License-Identifier: MIT
// The waveform of an image node (--vcd): the lines of the board, as for a
// host node, and the running task told from the image's own kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "session.h"
#include "vcd_reader.h"

using namespace vaivel::world;

namespace {

std::string firmware_image() {
  for (const char *p : {VAIVEL_IMAGE_OF_THIS_BUILD, VAIVEL_IMAGE_OF_MAKE_FIRMWARE}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// One image node from power-up into its tasks' first passes: its console
// text on the console line, and every task of the firmware and the idle
// task by number, as on a host node.
TEST(ImageWaveform, ShowsTheConsoleAndTheTasksOfTheImage) {
  const std::string image = firmware_image();
  if (image.empty()) {
    GTEST_SKIP() << "no firmware image (build it with FREERTOS_KERNEL_PATH set: make firmware); looked for "
                 << VAIVEL_IMAGE_OF_THIS_BUILD << " and " << VAIVEL_IMAGE_OF_MAKE_FIRMWARE;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("vaivel-image-vcd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SessionOptions o;
  o.duration = 3 * kSec;
  o.image = image;
  o.vcd_path = (dir / "image.vcd").string();
  Session s(parse_scenario(""), o, {VAIVEL_NODE_DIR, VAIVEL_TAG_A, VAIVEL_TAG_B});
  std::vector<std::string> console;
  s.on_event([&](const Observed &e) {
    if (e.ev == EventKind::Console) console.push_back(e.text);
  });
  s.run();
  const auto vcd = vaivel::world::testing::read_vcd(o.vcd_path);
  std::filesystem::remove_all(dir);
  ASSERT_GT(console.size(), 5u);
  EXPECT_EQ(vaivel::world::testing::text_lines(vaivel::world::testing::decode_uart(vcd.var("node1.console_txd"), {})), console);
  std::set<std::string> tasks;
  for (const auto &c : vcd.var("node1.task").changes) tasks.insert(c.value);
  EXPECT_EQ(tasks, (std::set<std::string>{"b0", "b1", "b10", "b11", "b100"}));
}

}  // namespace
