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
  install_task_switch();
}

void ImageFirmware::on_task_switch(Chip &, std::function<void(const std::string &)> report) {
  task_report_ = std::move(report);
  if (core_ != nullptr) install_task_switch();
}

void ImageFirmware::install_task_switch() {
  if (!task_report_) {
    core_->on_task_switch({});
    return;
  }
  core_->on_task_switch([this](std::uint32_t tcb, std::uint32_t pc) {
    auto it = task_names_.find(tcb);
    if (it == task_names_.end()) {
      // The first return into a task is to its entry function.
      std::string name = image_.function_at(pc);
      if (name.rfind("vGestion", 0) != 0 || name.find('+') != std::string::npos) {
        // The kernel's own (the idle task): the name it keeps, at +52 of
        // the V7.1.0 control block (configMAX_TASK_NAME_LEN 12).
        char kept[13] = {};
        name = core_->read_memory(tcb + 52, kept, 12) ? std::string(kept) : std::string();
      }
      it = task_names_.emplace(tcb, name).first;
    }
    task_report_(it->second);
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
