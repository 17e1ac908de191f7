// The host build of the node's firmware: the firmware's sources, compiled
// for the simulator with one group tag, running on the chip's fibers.
#include <memory>

#include "FreeRTOS.h"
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
    chip.start([] {
      SystemInit();
      vaivel_firmware_main();
    });
  }

  long heap_in_use() const override { return static_cast<long>(configTOTAL_HEAP_SIZE - xPortGetFreeHeapSize()); }
  long heap_size() const override { return static_cast<long>(configTOTAL_HEAP_SIZE); }
};

}  // namespace

std::unique_ptr<Firmware> host_firmware() { return std::make_unique<HostFirmware>(); }

Node::Node(const Options &options) : Node(options, host_firmware()) {}

const char *Node::group_tag() { return CLAVEB; }

}  // namespace vaivel::sim
