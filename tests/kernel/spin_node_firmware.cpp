// SPDX-License-Identifier: MIT
// A node firmware with a loop that makes no simulation point: the task
// "spinner" waits for a flag that the task "setter", of the same priority,
// sets. On the chip the tick hands the processor to the setter within a
// millisecond; on the host, where time passes only at simulation points,
// the tick never comes, and the node process's watchdog must stop the
// world naming the node, the task and the function (spin_world_test). The
// board runs it as it runs the node's firmware: the clocks, then its main,
// on the chip's fibers.
#include <memory>
#include <string>

#include "FreeRTOS.h"
#include "node.h"
#include "system_lpc17xx.h"
#include "task.h"

namespace {

volatile bool g_flag = false;

__attribute__((noinline)) void wait_for_setter() {
  while (!g_flag) {
  }
}

void spinner(void *) {
  wait_for_setter();
  for (;;) vTaskDelay(portMAX_DELAY);
}

void setter(void *) {
  g_flag = true;
  for (;;) vTaskDelay(portMAX_DELAY);
}

}  // namespace

int vaivel_firmware_main(void) {
  // Of equal priorities the last created runs first: the spinner.
  xTaskCreate(setter, reinterpret_cast<const signed char *>("setter"), 128, nullptr, 1, nullptr);
  xTaskCreate(spinner, reinterpret_cast<const signed char *>("spinner"), 128, nullptr, 1, nullptr);
  vTaskStartScheduler();
  return 0;
}

namespace vaivel::sim {

namespace {

class SpinFirmware final : public Firmware {
 public:
  const char *kind() const override { return "host"; }
  std::string group_tag() const override { return CLAVEB; }
  void power_up(Chip &chip) override {
    chip.start([] {
      SystemInit();
      vaivel_firmware_main();
    });
  }
};

}  // namespace

Node::Node(const Options &options) : Node(options, std::make_unique<SpinFirmware>()) {}

const char *Node::group_tag() { return CLAVEB; }

}  // namespace vaivel::sim
