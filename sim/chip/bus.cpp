#include "bus.h"

#include <cstdio>
#include <string>

#include "chip.h"
#include "sim_reg.h"

// The register space the firmware's register objects live in.
extern "C" {
alignas(4096) unsigned char vaivel_sim_space[9][4096];
}

namespace vaivel::sim {

namespace {
constexpr unsigned kPollRepeats = 2;  // identical reads in a row that make a poll

// Index in Bus::kPages of the page holding `addr`, or -1. A switch rather
// than a search: every register access goes through here.
constexpr int page_index(std::uint32_t addr) {
  switch (addr & ~0xFFFu) {
    case 0x2009C000u: return 0;
    case 0x4000C000u: return 1;
    case 0x40010000u: return 2;
    case 0x4002C000u: return 3;
    case 0x40034000u: return 4;
    case 0x40098000u: return 5;
    case 0x4009C000u: return 6;
    case 0x400FC000u: return 7;
    case 0xE000E000u: return 8;
    default: return -1;
  }
}
}  // namespace

static_assert([] {
  for (std::size_t i = 0; i < Bus::kPages.size(); ++i) {
    if (page_index(Bus::kPages[i]) != static_cast<int>(i)) return false;
  }
  return true;
}(), "page_index follows Bus::kPages");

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
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    if ((p->base() & ~0xFFFu) == kPages[i]) pages_[i] = p;
  }
  all_.push_back(p);
}

Peripheral *Bus::find(std::uint32_t addr) const {
  const int i = page_index(addr);
  if (i < 0) return nullptr;
  Peripheral *p = pages_[i];
  if (p == nullptr || addr < p->base() || addr >= p->base() + p->size()) return nullptr;
  return p;
}

std::uint32_t Bus::chip_address(const volatile void *host) {
  const auto off = reinterpret_cast<std::uintptr_t>(host) - reinterpret_cast<std::uintptr_t>(&vaivel_sim_space[0][0]);
  return kPages[off >> 12] | static_cast<std::uint32_t>(off & 0xFFFu);
}

void *Bus::host_address(std::uint32_t chip_addr) { return vaivel_sim_block_host(chip_addr); }

std::uint32_t Bus::read(std::uint32_t addr, unsigned size) {
  Chip &c = chip_;
  Peripheral *p = find(addr);
  std::uint32_t value = 0;
  if (p == nullptr) {
    c.halt("read of unmodelled address 0x%08X", addr);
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

void Bus::write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  Chip &c = chip_;
  Peripheral *p = find(addr);
  if (p == nullptr) {
    c.halt("write of unmodelled address 0x%08X", addr);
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
