// SPDX-License-Identifier: MIT
// The host build of the node's firmware: the firmware's sources, compiled
// for the simulator with one group tag, running on the chip's fibers.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FreeRTOS.h"
#include "chip.h"
#include "fiber_runner.h"
#include "kernel_model.h"
#include "node.h"
#include "portable.h"
#include "system_lpc17xx.h"

// The firmware's entry point. main.cpp is compiled for the simulator with
// main renamed to this, so it does not clash with the host program's own.
int vaivel_firmware_main(void);
// The firmware's task entry functions (main.h, whose driver headers are
// not on this file's path).
void vGestionWifly(void *pvParameters);
void vGestionAcelerometro(void *pvParameters);
void vGestionLeds(void *pvParameters);

namespace vaivel::sim {

namespace {

// The firmware's tasks, by entry function.
const std::pair<void (*)(void *), const char *> kTaskEntries[] = {
    {vGestionWifly, "vGestionWifly"},
    {vGestionAcelerometro, "vGestionAcelerometro"},
    {vGestionLeds, "vGestionLeds"},
};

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

  // Every task switch goes through the chip's context switch (the sim
  // port's SVC and PendSV handlers), with the kernel's current task already
  // the one that runs next.
  void on_task_switch(Chip &chip, std::function<void(const std::string &)> report) override {
    if (!report) {
      chip.on_context_switch({});
      return;
    }
    chip.on_context_switch([report = std::move(report)](Fiber *to) {
      // The kernel keeps the first configMAX_TASK_NAME_LEN - 1 characters of
      // a name, which the firmware's three tasks share ("Tarea gesti"):
      // they are told by their entry functions.
      const auto entry = vaivel_port_task_entry(to);
      for (const auto &[code, name] : kTaskEntries) {
        if (entry == code) return report(name);
      }
      const char *name = vaivel_kernel_current_task_name();
      report(name != nullptr ? name : "");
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
    std::map<std::string, int> count, seen;
    std::vector<std::string> names;
    for (const auto &f : runner.contexts()) {
      const auto entry = vaivel_port_task_entry(f.get());
      const char *name = "kernel task";
      for (const auto &[code, task] : kTaskEntries) {
        if (entry == code) name = task;
      }
      names.push_back(name);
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
