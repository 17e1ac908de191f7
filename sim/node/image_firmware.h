// SPDX-License-Identifier: MIT
// The flashed firmware image as a node's firmware: the ELF the lpc1769 build
// links, run instruction by instruction by the image core (sim/image) on the
// node's board. The image is read and checked when this is made, before
// anything runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elf_image.h"
#include "node.h"

namespace vaivel::image {
class ImageCore;
class CoreDebugger;
}

namespace vaivel::sim {

class ImageFirmware final : public Firmware {
 public:
  // Reads and checks the image at `path` and the group tag it was built
  // with; throws vaivel::image::ImageError saying what is wrong.
  explicit ImageFirmware(const std::string &path);
  ~ImageFirmware() override;

  const char *kind() const override { return "image"; }
  std::string group_tag() const override { return tag_; }
  // Programs the chip's flash, paints its RAM and takes reset.
  void power_up(Chip &chip) override;
  std::vector<StackMark> stack_marks() const override;
  void on_stack_overflow(std::function<void(const StackMark &)> report) override;
  // Each task is named by its entry function where the image's symbols
  // tell it (vGestionLeds, ...), else by the name the kernel keeps (IDLE).
  void on_task_switch(Chip &chip, std::function<void(const std::string &)> report) override;

  // A debugger attached to the core from its power-up on (before its
  // first instruction): vaivel-image-node --gdb-port.
  void attach_debugger(image::CoreDebugger *d) { debugger_ = d; }

  const image::ElfImage &image() const { return image_; }
  // The core, once powered up (null before).
  const image::ImageCore *core() const { return core_; }
  image::ImageCore *core() { return core_; }

 private:
  image::ElfImage image_;
  std::string tag_;
  image::ImageCore *core_ = nullptr;
  image::CoreDebugger *debugger_ = nullptr;
  std::function<void(const StackMark &)> report_;
  void install_task_switch();
  std::function<void(const std::string &)> task_report_;
  std::map<std::uint32_t, std::string> task_names_;  // by control block
};

}  // namespace vaivel::sim
