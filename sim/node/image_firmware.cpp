// SPDX-License-Identifier: MIT
#include "image_firmware.h"

#include <map>

#include "core.h"

namespace vaivel::sim {

ImageFirmware::ImageFirmware(const std::string &path)
    : image_(image::ElfImage::load(path)), tag_(image_.group_tag()) {}

ImageFirmware::~ImageFirmware() = default;

void ImageFirmware::power_up(Chip &chip) {
  core_ = &image::ImageCore::install(chip, image_);
  if (debugger_ != nullptr) core_->attach_debugger(debugger_);
  core_->on_stack_overflow([this](const image::StackOverflow &o) {
    if (report_) report_({o.task, o.stack_size, o.stack_size});
  });
}

std::vector<StackMark> ImageFirmware::stack_marks() const {
  std::vector<StackMark> out;
  if (core_ == nullptr) return out;
  for (const image::StackMark &m : core_->stack_marks()) out.push_back({m.name, m.size, m.used});
  // The kernel keeps only the first characters of a task's name
  // (configMAX_TASK_NAME_LEN), so tasks may share one: those are numbered
  // in the order the core lists them (the order they were created).
  std::map<std::string, int> count, seen;
  for (const StackMark &m : out) ++count[m.name];
  for (StackMark &m : out) {
    if (count[m.name] > 1) m.name += " #" + std::to_string(++seen[m.name]);
  }
  return out;
}

void ImageFirmware::on_stack_overflow(std::function<void(const StackMark &)> report) { report_ = std::move(report); }

}  // namespace vaivel::sim
