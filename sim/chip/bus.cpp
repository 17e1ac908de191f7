// SPDX-License-Identifier: MIT
#include "bus.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "blocks.h"
#include "chip.h"
#include "sim_reg.h"

// The register space the firmware's register objects live in, and the chip
// page of the address of no block that reached the trap page last.
extern "C" {
alignas(4096) unsigned char vaivel_sim_space[VAIVEL_SIM_PAGES][4096];

static std::uint32_t g_trap_base = 0;

void *vaivel_sim_trap_host(uint32_t chip_addr) {
  g_trap_base = chip_addr & ~0xFFFu;
  return &vaivel_sim_space[VAIVEL_SIM_TRAP_PAGE][chip_addr & 0xFFFu];
}
}

namespace vaivel::sim {

namespace {
constexpr unsigned kPollRepeats = 2;  // identical reads in a row that make a poll
}  // namespace

std::string format_time(Time t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%09llu s", static_cast<unsigned long long>(t / kSec),
                static_cast<unsigned long long>(t % kSec));
  return buf;
}

std::string Access::describe() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s %c%s %s.%s = 0x%08X", format_time(t).c_str(), write ? 'W' : 'R',
                size == 1 ? "8" : "", block, reg != nullptr ? reg : "?", value);
  return buf;
}

void Bus::attach(Peripheral *p) {
  Page &page = pages_[static_cast<std::size_t>(p->block().page)];
  if (page.count == kMaxBlocksPerPage) throw std::logic_error("too many blocks on one page");
  page.slots[page.count++] = {p->base(), p->size(), p};
  all_.push_back(p);
}

int Bus::page_of(std::uint32_t addr) {
  const std::uint32_t base = chip_page(addr);
  for (int i = 0; i < kTrapPage; ++i) {
    if (kPageBases[static_cast<std::size_t>(i)] == base) return i;
  }
  return kTrapPage;
}

std::uint32_t Bus::trap_base() { return g_trap_base; }

void *Bus::host_address(std::uint32_t chip_addr) { return vaivel_sim_block_host(chip_addr); }

std::uint32_t Bus::read_in(int page, std::uint32_t addr, unsigned size) {
  Chip &c = chip_;
  Peripheral *p = find_in(page, addr);
  std::uint32_t value = 0;
  if (p == nullptr) {
    c.halt("read of unmodelled address 0x%08X (no block there)", addr);
    return 0;
  }
  const std::uint32_t off = addr - p->base();
  ++access_count_;
  if (!p->read(off, size, value)) {
    c.halt("read of unmodelled register 0x%08X in block %s", addr, p->block_name(off));
    return 0;
  }
  if (recording_) log_.push_back({c.now(), addr, value, static_cast<std::uint8_t>(size), false, p->block_name(off), p->reg_name(off, false)});
  // The same read giving the same value with nothing in between is a poll:
  // the register cannot change before the next device event.
  const std::uint64_t mark = access_count_ + c.activity();
  if (last_was_read_ && last_addr_ == addr && last_value_ == value && last_read_mark_ + 1 == mark) {
    ++repeats_;
  } else {
    repeats_ = 0;
  }
  last_was_read_ = true;
  last_addr_ = addr;
  last_value_ = value;
  last_read_mark_ = mark;
  // Only a hint: the fiber runner sleeps to the next event, a core may run on.
  if (repeats_ >= kPollRepeats) c.poll_hint(addr);
  c.advance(c.bus_access_ns());
  return value;
}

void Bus::write_in(int page, std::uint32_t addr, std::uint32_t value, unsigned size) {
  Chip &c = chip_;
  Peripheral *p = find_in(page, addr);
  if (p == nullptr) {
    c.halt("write of unmodelled address 0x%08X (no block there)", addr);
    return;
  }
  const std::uint32_t off = addr - p->base();
  ++access_count_;
  last_was_read_ = false;
  if (recording_) log_.push_back({c.now(), addr, value, static_cast<std::uint8_t>(size), true, p->block_name(off), p->reg_name(off, true)});
  if (!p->write(off, size, value)) {
    c.halt("write of unmodelled register 0x%08X in block %s", addr, p->block_name(off));
    return;
  }
  c.advance(c.bus_access_ns());
}

bool Bus::peek(std::uint32_t addr, std::uint32_t &value) const {
  Peripheral *p = find(addr);
  return p != nullptr && p->peek(addr - p->base(), value);
}

std::vector<Access> Bus::log_for(std::uint32_t base, std::uint32_t size) const {
  std::vector<Access> out;
  for (const Access &a : log_) {
    if (a.addr >= base && a.addr < base + size) out.push_back(a);
  }
  return out;
}

}  // namespace vaivel::sim
