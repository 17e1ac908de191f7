// SPDX-License-Identifier: MIT
// The host build of the node's firmware: the firmware's sources, compiled
// for the simulator with one group tag, running on the chip's fibers.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "chip.h"
#include "fiber_runner.h"
#include "main.h"
#include "node.h"
#include "portable.h"
#include "system_lpc17xx.h"

// The firmware's entry point. main.cpp is compiled for the simulator with
// main renamed to this, so it does not clash with the host program's own.
int vaivel_firmware_main(void);

namespace vaivel::sim {

namespace {

class HostFirmware final : public Firmware {
 public:
  const char *kind() const override { return "host"; }
  std::string group_tag() const override { return CLAVEB; }

  // Reset: the clocks, then the firmware's main. The loader's work (the
  // copy of initialised data, the zeroed rest) is the host's: the
  // firmware's globals start at their initial values in a fresh process.
  void power_up(Chip &chip) override {
    chip_ = &chip;
    chip.start([] {
      SystemInit();
      vaivel_firmware_main();
    });
  }

  long heap_in_use() const override { return static_cast<long>(configTOTAL_HEAP_SIZE - xPortGetFreeHeapSize()); }
  long heap_size() const override { return static_cast<long>(configTOTAL_HEAP_SIZE); }

  // The host stacks the firmware ran on: the start-up code's ("main") and
  // each task's, named by its task function ("kernel task" for the
  // kernel's own, the idle task), in bytes. They are the simulator's
  // stacks, not the board's: what they show is how close the host build
  // came to its stack's end (a fiber that ran past it would have hit its
  // guard page, or skipped it with a large frame).
  std::vector<StackMark> stack_marks() const override {
    std::vector<StackMark> out;
    if (chip_ == nullptr) return out;
    const FiberRunner &runner = chip_->fibers();
    auto add = [&out](std::string name, const Fiber &f) {
      out.push_back({std::move(name), static_cast<std::uint32_t>(f.stack_size()),
                     static_cast<std::uint32_t>(f.stack_used())});
    };
    if (runner.main_context() != nullptr) add("main", *runner.main_context());
    const std::map<const void *, const char *> tasks = {
        {reinterpret_cast<const void *>(&vGestionWifly), "vGestionWifly"},
        {reinterpret_cast<const void *>(&vGestionAcelerometro), "vGestionAcelerometro"},
        {reinterpret_cast<const void *>(&vGestionLeds), "vGestionLeds"},
    };
    std::map<std::string, int> count, seen;
    std::vector<std::string> names;
    for (const auto &f : runner.contexts()) {
      auto it = tasks.find(f->entry());
      names.push_back(it != tasks.end() ? it->second : "kernel task");
      ++count[names.back()];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string name = names[i];
      if (count[name] > 1) name += " #" + std::to_string(++seen[name]);
      add(std::move(name), *runner.contexts()[i]);
    }
    return out;
  }

 private:
  Chip *chip_ = nullptr;
};

}  // namespace

std::unique_ptr<Firmware> host_firmware() { return std::make_unique<HostFirmware>(); }

Node::Node(const Options &options) : Node(options, host_firmware()) {}

const char *Node::group_tag() { return CLAVEB; }

}  // namespace vaivel::sim
