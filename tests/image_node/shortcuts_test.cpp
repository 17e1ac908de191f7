// SPDX-License-Identifier: MIT
// The image core's host-side shortcuts (the interpreter's fast path, the
// jumps over proven wait loops and counted delay loops) change nothing of a
// run but its host time: one image node from reset through a tilt and its
// readings (where the fast path runs the float code of the tilt check), with
// each shortcut left out in turn, executes the same instructions and shows
// the same events (console lines, LEDs, module traffic) at the same times.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chip.h"
#include "core.h"
#include "image_firmware.h"
#include "node.h"
#include "node_event.h"

using namespace vaivel::sim;

namespace {

std::string image_path() {
  for (const char *p : {VAIVEL_IMAGE_OF_THIS_BUILD, VAIVEL_IMAGE_OF_MAKE_FIRMWARE}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

struct Outcome {
  std::uint64_t instructions = 0;
  std::vector<std::string> events;  // every event of the node, as its trace line
  std::string leds;
};

enum Shortcut { kAll, kNoFastPath, kNoWaitLoopJump, kNoCountedJump };

Outcome run(const std::string &image, Shortcut s) {
  Chip::reset();  // one chip a process: each run starts from a new one
  auto firmware = std::make_unique<ImageFirmware>(image);
  ImageFirmware &fw = *firmware;
  Node::Options o;
  o.seed = 3;
  Node node(o, std::move(firmware));
  vaivel::image::ImageCore &core = *fw.core();
  if (s == kNoFastPath) core.set_fast_path(false);
  if (s == kNoWaitLoopJump) core.set_loop_skipping(false);
  if (s == kNoCountedJump) core.set_counted_loop_skipping(false);
  node.tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
  Outcome r;
  node.on_event([&](const NodeEvent &e) { r.events.push_back(e.to_json()); });
  const RunResult res = node.run_until(8 * kSec);
  EXPECT_EQ(res.reason, StopReason::TimeLimit) << res.where;
  r.instructions = core.stats().instructions;
  r.leds = node.led_pattern();
  return r;
}

TEST(ImageCoreShortcuts, LeaveTheRunAsItIs) {
  const std::string image = image_path();
  if (image.empty()) GTEST_SKIP() << "no firmware image (make firmware, with FREERTOS_KERNEL_PATH set)";
  const Outcome all = run(image, kAll);
  ASSERT_GT(all.events.size(), 20u);
  EXPECT_EQ(all.leds, "1000") << "the tilt stepped the state";
  for (const Shortcut s : {kNoFastPath, kNoWaitLoopJump, kNoCountedJump}) {
    SCOPED_TRACE(s == kNoFastPath ? "no fast path" : s == kNoWaitLoopJump ? "no wait-loop jump" : "no counted-loop jump");
    const Outcome r = run(image, s);
    EXPECT_EQ(r.instructions, all.instructions);
    EXPECT_EQ(r.events, all.events);
    EXPECT_EQ(r.leds, all.leds);
  }
}

}  // namespace
