// SPDX-License-Identifier: MIT
#include "core.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "counted_loop.h"
#include "memory_map.h"
#include "thumb_interpreter.h"
#include "sc.h"

namespace vaivel::image {

namespace {

using sim::Time;

constexpr unsigned kExceptionEntryCycles = 12;
constexpr unsigned kExceptionReturnCycles = 10;
constexpr std::uint8_t kCountTries = 8;  // failed counted-loop proofs before a block is left alone
constexpr std::uint32_t kXpsrAlign = 1u << 9;   // frame realigned to 8 bytes on entry
constexpr std::uint32_t kXpsrThumb = 1u << 24;
// The xPSR bits the core keeps: N Z C V Q, the IT bits, T, the exception
// number (no GE bits on the Cortex-M3; the rest is reserved).
constexpr std::uint32_t kXpsrKept = 0xFF00FDFFu;
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kScBase = 0x400FC000u;
constexpr std::uint32_t kFlashcfg = 0x000;
constexpr std::uint32_t kNeverAddress = 0xFFFFFFFFu;  // uc_emu_start's `until`: never reached

// Unicorn's interrupt numbers for the Cortex-M3 model.
constexpr std::uint32_t kIntrUndef = 1;
constexpr std::uint32_t kIntrSvc = 2;
constexpr std::uint32_t kIntrPrefetchAbort = 3;  // also a branch to an EXC_RETURN value
constexpr std::uint32_t kIntrBkpt = 7;
constexpr std::uint32_t kIntrExceptionExit = 8;

const int kFrameRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

// ---------------------------------------------------------------- set-up

// Memory as the core's executor reaches it: the core's RAM and the image's
// flash directly, the peripheral pages through the core's bus accesses (the
// same calls the engine's I/O callbacks make).
class ImageCore::ExecBus final : public ExecMemory {
 public:
  explicit ExecBus(ImageCore &core) : core_(core), pages_(1u << 20, false) {
    for (const std::uint32_t base : sim::Bus::kPages) pages_[base >> 12] = true;
  }
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t &value) override {
    value = core_.bus_read(addr, size);
    return true;
  }
  bool bus_write(std::uint32_t addr, std::uint32_t value, unsigned size) override {
    core_.bus_write(addr, value, size);
    return true;
  }
  bool is_bus(std::uint32_t addr) const override { return pages_[addr >> 12]; }

 private:
  ImageCore &core_;
  std::vector<bool> pages_;  // by 4 KB page: a peripheral page the bus serves
};

ImageCore &ImageCore::install(sim::Chip &chip, const ElfImage &image) {
  auto core = std::make_unique<ImageCore>(chip, image);
  ImageCore &ref = *core;
  chip.set_executor(std::move(core));
  return ref;
}

ImageCore::ImageCore(sim::Chip &chip, const ElfImage &image) : chip_(chip), image_(image) {
  uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
  if (err != UC_ERR_OK) throw ImageError(std::string("cannot start the core engine: ") + uc_strerror(err));
  // The Cortex-M3 model (UC_MODE_MCLASS alone would select a Cortex-M33).
  err = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
  if (err != UC_ERR_OK) throw ImageError(std::string("the core engine has no Cortex-M3 model: ") + uc_strerror(err));

  auto map = [&](const Region &r, std::uint32_t perms) {
    const uc_err e = uc_mem_map(uc_, r.base, r.size, perms);
    if (e != UC_ERR_OK) throw ImageError(std::string("cannot map ") + r.name + ": " + uc_strerror(e));
  };
  map(kFlash, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_write(uc_, kFlash.base, image_.flash_bytes().data(), image_.flash_bytes().size());
  // Model choice: the SRAM blocks are this core's own memory, reached
  // through the engine's I/O callbacks. The engine's RAM takes a slow path
  // on every store (several times slower than a callback), and it could run
  // code from RAM, which this model does not: an instruction fetch from RAM
  // is a fault. RAM is painted at power-up, so the main stack's high-water
  // mark is the lowest word changed.
  for (const Region &r : kRam) {
    ram_.push_back(std::make_unique<RamBlock>(RamBlock{r.base, std::vector<std::uint8_t>(r.size, kPaintByte)}));
    const uc_err e = uc_mmio_map(uc_, r.base, r.size, ram_read, ram_.back().get(), ram_write, ram_.back().get());
    if (e != UC_ERR_OK) throw ImageError(std::string("cannot map ") + r.name + ": " + uc_strerror(e));
  }
  for (const std::uint32_t base : sim::Bus::kPages) {
    pages_.push_back(std::make_unique<Page>(Page{this, base}));
    const uc_err e = uc_mmio_map(uc_, base, 0x1000, mmio_read, pages_.back().get(), mmio_write, pages_.back().get());
    if (e != UC_ERR_OK) throw ImageError(std::string("cannot map the peripheral page ") + hex(base) + ": " + uc_strerror(e));
  }

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&ImageCore::block_hook), this, 1, 0);
  hooks_.push_back(h);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&ImageCore::intr_hook), this, 1, 0);
  hooks_.push_back(h);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&ImageCore::unmapped_hook), this, 1, 0);
  hooks_.push_back(h);

  flash_index_.assign(kFlash.size / 2, nullptr);
  exec_bus_ = std::make_unique<ExecBus>(*this);
  for (std::size_t i = 0; i < ram_.size() && i < 2; ++i) {
    exec_bus_->ram[i] = ExecMemory::Span{ram_[i]->base, static_cast<std::uint32_t>(ram_[i]->bytes.size()), ram_[i]->bytes.data()};
  }
  exec_bus_->flash = image_.flash_bytes().data();
  exec_bus_->flash_size = static_cast<std::uint32_t>(std::min<std::size_t>(image_.flash_bytes().size(), kFlash.size));
  trace_ = std::getenv("VAIVEL_CORE_TRACE") != nullptr;
  if (const char *v = std::getenv("VAIVEL_CORE_SHORTCUTS"); v != nullptr && std::strcmp(v, "0") == 0) set_shortcuts(false);
  stack_layout_ = StackLayout::of(image_);

  // The NVIC takes its masks from these registers and its vectors from the
  // image's table.
  chip_.nvic().use_core_masks(this);
  chip_.nvic().load_vector_table([this](std::uint32_t addr, std::uint32_t &w) { return read_memory(addr, &w, 4); });

  // Reset: MSP from word 0, PC from word 1, thread mode, privileged, on MSP.
  const std::uint32_t sp = image_.initial_sp();
  reg_write(UC_ARM_REG_MSP, sp);
  reg_write(UC_ARM_REG_SP, sp);
  reg_write(UC_ARM_REG_XPSR, kXpsrThumb);
  pc_ = image_.reset_vector() & ~1u;
  base_ns_ = chip_.now();
  rebase_clock();
}

ImageCore::~ImageCore() {
  if (uc_ != nullptr) uc_close(uc_);
}

void ImageCore::reg_write(int uc_reg, std::uint32_t v) {
  if (cpu_owned_) {
    cpu_reg_write(uc_reg, v);
    return;
  }
  stats_.register_calls += 1;
  stats_.registers_written += 1;
  if (uc_reg == UC_ARM_REG_PC && in_emulation_) stats_.engine_restarts += 1;
  uc_reg_write(uc_, uc_reg, &v);
}

std::uint32_t ImageCore::reg(int uc_reg) const {
  if (cpu_owned_) return cpu_reg(uc_reg);
  stats_.register_calls += 1;
  stats_.registers_read += 1;
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void ImageCore::reg_read_n(const int *ids, std::uint32_t *vals, int n) const {
  if (cpu_owned_) {
    for (int i = 0; i < n; ++i) vals[i] = cpu_reg(ids[i]);
    return;
  }
  constexpr int kMax = 16;
  int id[kMax];
  void *ptr[kMax];
  for (int i = 0; i < n; ++i) {
    id[i] = ids[i];
    ptr[i] = &vals[i];
  }
  stats_.register_calls += 1;
  stats_.registers_read += static_cast<std::uint64_t>(n);
  uc_reg_read_batch(uc_, id, ptr, n);
}

void ImageCore::reg_write_n(const int *ids, const std::uint32_t *vals, int n) {
  if (cpu_owned_) {
    for (int i = 0; i < n; ++i) cpu_reg_write(ids[i], vals[i]);  // in order, as the engine takes them
    return;
  }
  constexpr int kMax = 16;
  int id[kMax];
  const void *ptr[kMax];
  for (int i = 0; i < n; ++i) {
    id[i] = ids[i];
    ptr[i] = &vals[i];
    if (ids[i] == UC_ARM_REG_PC && in_emulation_) stats_.engine_restarts += 1;
  }
  stats_.register_calls += 1;
  stats_.registers_written += static_cast<std::uint64_t>(n);
  uc_reg_write_batch(uc_, id, const_cast<void *const *>(ptr), n);
}

// The registers while the executor holds them, as the engine reads and
// writes them (PC inside a block reads as the block's start).
std::uint32_t ImageCore::cpu_reg(int uc_reg) const {
  if (uc_reg >= UC_ARM_REG_R0 && uc_reg <= UC_ARM_REG_R12) return cpu_.r[uc_reg - UC_ARM_REG_R0];
  switch (uc_reg) {
    case UC_ARM_REG_SP: return cpu_.r[13];
    case UC_ARM_REG_LR: return cpu_.r[14];
    case UC_ARM_REG_PC: return in_block_ ? block_pc_ : cpu_.r[15];
    case UC_ARM_REG_XPSR: return cpu_.xpsr();
    case UC_ARM_REG_IPSR: return cpu_.ipsr;
    case UC_ARM_REG_MSP: return cpu_.msp();
    case UC_ARM_REG_PSP: return cpu_.psp();
    case UC_ARM_REG_CONTROL: return cpu_.control;
    case UC_ARM_REG_PRIMASK: return cpu_.primask;
    case UC_ARM_REG_BASEPRI: return cpu_.basepri;
    case UC_ARM_REG_FAULTMASK: return cpu_.faultmask;
    default: return 0;
  }
}

void ImageCore::cpu_reg_write(int uc_reg, std::uint32_t v) {
  if (uc_reg >= UC_ARM_REG_R0 && uc_reg <= UC_ARM_REG_R12) {
    cpu_.r[uc_reg - UC_ARM_REG_R0] = v;
    return;
  }
  switch (uc_reg) {
    case UC_ARM_REG_SP: cpu_.r[13] = v; break;
    case UC_ARM_REG_LR: cpu_.r[14] = v; break;
    case UC_ARM_REG_PC: cpu_.r[15] = v & ~1u; break;
    case UC_ARM_REG_XPSR: cpu_.set_xpsr(v); break;
    case UC_ARM_REG_MSP: cpu_.set_msp(v); break;
    case UC_ARM_REG_PSP: cpu_.set_psp(v); break;
    case UC_ARM_REG_CONTROL: cpu_.set_control(v); break;
    case UC_ARM_REG_PRIMASK: cpu_.primask = v & 1u; break;
    case UC_ARM_REG_BASEPRI: cpu_.basepri = v & 0xFFu; break;
    default: break;
  }
}

namespace {
// The registers handed between the engine and the executor, in the order
// the engine takes them: thread mode first (so CONTROL's SPSEL counts),
// the masks, both stack pointers, CONTROL, then the real xPSR (mode and
// stack in use), the general registers, PC last.
constexpr int kHandover[] = {UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_MSP, UC_ARM_REG_PSP,
                             UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                             UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,
                             UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC};
constexpr int kHandoverCount = static_cast<int>(sizeof kHandover / sizeof kHandover[0]);
constexpr int kTakeover[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                             UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                             UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK,
                             UC_ARM_REG_BASEPRI};
constexpr int kTakeoverCount = static_cast<int>(sizeof kTakeover / sizeof kTakeover[0]);
}  // namespace

void ImageCore::to_engine() {
  if (!cpu_owned_) return;
  const CpuState &c = cpu_;
  std::uint32_t v[kHandoverCount] = {kXpsrThumb, c.primask, c.basepri, c.msp(), c.psp(), c.control, c.xpsr()};
  for (int i = 0; i < 13; ++i) v[7 + i] = c.r[i];
  v[20] = c.r[14];
  v[21] = c.r[15] | 1u;
  void *ptrs[kHandoverCount];
  for (int i = 0; i < kHandoverCount; ++i) ptrs[i] = &v[i];
  uc_reg_write_batch(uc_, const_cast<int *>(kHandover), ptrs, kHandoverCount);
  cpu_owned_ = false;
  pc_ = c.r[15];
  stats_.engine_handovers += 1;
  if (trace_) {
    std::fprintf(stderr, "core %s: the executor hands over to the engine at %s\n", sim::format_time(time_now()).c_str(),
                 hex(pc_).c_str());
  }
}

bool ImageCore::from_engine() {
  std::uint32_t v[kTakeoverCount] = {};
  void *ptrs[kTakeoverCount];
  for (int i = 0; i < kTakeoverCount; ++i) ptrs[i] = &v[i];
  uc_reg_read_batch(uc_, const_cast<int *>(kTakeover), ptrs, kTakeoverCount);
  const std::uint32_t xpsr = v[15], control = v[18];
  // Inside an IT block, or unprivileged (the engine reads the stack
  // pointers as zero there): the engine keeps it.
  if ((xpsr & 0x0600FC00u) != 0 || (control & 1u) != 0) return false;
  CpuState c;
  for (int i = 0; i < 13; ++i) c.r[i] = v[i];
  c.r[14] = v[14];
  c.r[15] = pc_;
  c.n = (xpsr >> 31) & 1;
  c.z = (xpsr >> 30) & 1;
  c.c = (xpsr >> 29) & 1;
  c.v = (xpsr >> 28) & 1;
  c.q = (xpsr >> 27) & 1;
  c.ipsr = xpsr & 0x1FFu;
  c.control = control;
  c.primask = v[19] & 1u;
  c.basepri = v[20] & 0xFFu;
  c.r[13] = v[13];
  c.other_sp = c.using_psp() ? v[16] : v[17];
  cpu_ = c;
  cpu_owned_ = true;
  return true;
}

std::uint32_t ImageCore::engine_block_pc() const {
  // The engine knows the start of the translated block it runs; the rest
  // of a block the executor began is the block the executor began.
  return resumed_start_ ? *resumed_start_ : reg(UC_ARM_REG_PC);
}

void ImageCore::set_fast_path(bool on) {
  if (!on && cpu_owned_) to_engine();
  fast_path_ = on;
}

std::uint8_t *ImageCore::ram_at(std::uint32_t addr, std::size_t len) const {
  for (const auto &b : ram_) {
    if (addr >= b->base && len <= b->bytes.size() && addr - b->base <= b->bytes.size() - len) {
      return const_cast<std::uint8_t *>(b->bytes.data()) + (addr - b->base);
    }
  }
  return nullptr;
}

bool ImageCore::read_memory(std::uint32_t addr, void *out, std::size_t len) const {
  if (const std::uint8_t *p = ram_at(addr, len)) {
    std::memcpy(out, p, len);
    return true;
  }
  // Flash never changes after it is programmed: read from the image.
  if (!kFlash.contains(addr, static_cast<std::uint32_t>(len))) return false;
  std::memcpy(out, image_.flash_bytes().data() + addr, len);
  return true;
}

bool ImageCore::write_ram(std::uint32_t addr, const void *data, std::size_t len) {
  std::uint8_t *p = ram_at(addr, len);
  if (p == nullptr) return false;
  std::memcpy(p, data, len);
  return true;
}

std::uint64_t ImageCore::ram_read(uc_engine *, std::uint64_t offset, unsigned size, void *block) {
  const auto *b = static_cast<const RamBlock *>(block);
  std::uint64_t v = 0;
  if (offset + size <= b->bytes.size()) std::memcpy(&v, b->bytes.data() + offset, size);
  return v;
}

void ImageCore::ram_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *block) {
  auto *b = static_cast<RamBlock *>(block);
  if (offset + size <= b->bytes.size()) std::memcpy(b->bytes.data() + offset, &value, size);
}

std::uint32_t ImageCore::word(std::uint32_t addr) const {
  std::uint32_t w = 0;
  read_memory(addr, &w, 4);
  return w;
}

// The NVIC reads both masks each time it looks for a takable exception.
// Wherever no instruction can run until the core is done (its hooks
// between blocks, device events, a bus access in progress, WFI) both are
// read in one call, once, and kept until then: only an instruction (MSR,
// CPS) changes them.
std::uint32_t ImageCore::primask() const {
  if (masks_.held) return held_masks().primask & 1u;
  return reg(UC_ARM_REG_PRIMASK) & 1u;
}
std::uint32_t ImageCore::basepri() const {
  if (masks_.held) return held_masks().basepri;
  return reg(UC_ARM_REG_BASEPRI);
}

const ImageCore::HeldMasks &ImageCore::held_masks() const {
  if (!masks_.read) {
    const int ids[2] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};
    std::uint32_t v[2];
    reg_read_n(ids, v, 2);
    masks_.primask = v[0];
    masks_.basepri = v[1];
    masks_.read = true;
  }
  return masks_;
}

ImageCore::MaskHold::MaskHold(const ImageCore &core) : core_(core), outer_(core.masks_.held) {
  if (!outer_) {
    core_.masks_.held = true;
    core_.masks_.read = false;
  }
}
ImageCore::MaskHold::~MaskHold() {
  if (!outer_) core_.masks_.held = false;
}

// ---------------------------------------------------------------- time

void ImageCore::rebase_clock() {
  base_ns_ = time_now();
  base_cycles_ = cycles_;
  hz_ = chip_.sc().cclk_hz();
  ns_per_cycle_ = (hz_ != 0 && 1000000000ull % hz_ == 0) ? 1000000000ull / hz_ : 0;
  std::uint32_t cfg = 0;
  chip_.bus().peek(kScBase + kFlashcfg, cfg);
  // FLASHCFG bits 15:12 (FLASHTIM): a flash access takes FLASHTIM + 1 clocks.
  flash_clocks_ = ((cfg >> 12) & 0xF) + 1;
}

Time ImageCore::time_now() const {
  const std::uint64_t d = cycles_ - base_cycles_;
  if (ns_per_cycle_ != 0) return base_ns_ + d * ns_per_cycle_;
  if (hz_ == 0) return base_ns_;
  return base_ns_ + static_cast<Time>(static_cast<unsigned __int128>(d) * 1000000000u / hz_);
}

std::uint64_t ImageCore::cycles_until(Time t) const {
  const Time now = time_now();
  if (t <= now || hz_ == 0) return 0;
  const Time d = t - now;
  if (ns_per_cycle_ != 0) return (d + ns_per_cycle_ - 1) / ns_per_cycle_;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(d) * hz_ + 999999999u) / 1000000000u);
}

void ImageCore::sync_chip_time() {
  // The chip's clock never passes the run's limit: events after it belong
  // to the next step. The core's own count may be a few cycles beyond it
  // (the block that crossed it); the next step starts from there.
  const Time t = std::min(time_now(), horizon_);
  if (t > chip_.now()) vaivel_sim_now_ns = t;
}

void ImageCore::fire_events() {
  const MaskHold hold(*this);  // the NVIC looks at the masks for what the events raise
  sync_chip_time();
  while (chip_.fire_due_events()) check_ = true;
  if (chip_.sc().cclk_hz() != hz_) rebase_clock();
  recompute_deadline();
}

void ImageCore::recompute_deadline() { next_event_ = chip_.events().next_time(); }

// Model choice: the flash accelerator's buffers are taken to hold the last
// four 16-byte lines fetched. Sequential fetches are prefetched; a taken
// branch to a line held costs the 2-cycle refill, to any other flash line
// the refill plus the flash's wait states (FLASHCFG).
unsigned ImageCore::refill_cycles(std::uint32_t target) {
  if (!kFlash.contains(target)) return kRefillCycles;
  const std::uint32_t tag = (target >> 4) + 1;
  if (fetch_lines_[0] == tag || fetch_lines_[1] == tag || fetch_lines_[2] == tag || fetch_lines_[3] == tag) {
    return kRefillCycles;
  }
  return kRefillCycles + flash_clocks_ - 1;
}

void ImageCore::note_fetch_lines(const BlockInfo &b) {
  if (b.size == 0 || !kFlash.contains(b.start)) return;
  const std::uint32_t first = b.start >> 4;
  const std::uint32_t last = (b.start + b.size - 1) >> 4;
  for (std::uint32_t l = (last - first >= 4 ? last - 3 : first); l <= last; ++l) {
    const std::uint32_t tag = l + 1;  // +1: line 0 stays distinct from an empty slot
    if (fetch_lines_[0] == tag || fetch_lines_[1] == tag || fetch_lines_[2] == tag || fetch_lines_[3] == tag) continue;
    fetch_lines_[fetch_next_] = tag;
    fetch_next_ = (fetch_next_ + 1) & 3u;
  }
}

void ImageCore::charge_previous(std::uint32_t next_start) {
  const BlockInfo *p = current_;
  if (p == nullptr) return;
  current_ = nullptr;
  std::uint64_t c = p->cycles;
  if (p->ends_in_branch && next_start != p->start + p->size) c += refill_cycles(next_start);
  cycles_ += c;
  stats_.cycles += c;
  stats_.instructions += p->insns;
  stats_.blocks += 1;
}

// ---------------------------------------------------------------- blocks

BlockInfo &ImageCore::block_info(std::uint32_t addr, std::uint32_t size) {
  BlockInfo **slot = nullptr;
  if (kFlash.contains(addr)) {
    slot = &flash_index_[addr / 2];
  } else {
    slot = &other_index_[(static_cast<std::uint64_t>(addr) << 32) | size];
  }
  if (*slot != nullptr && (*slot)->size == size) return **slot;
  auto fetch = [this](std::uint32_t a) {
    std::uint16_t hw = 0;
    read_memory(a, &hw, 2);
    return hw;
  };
  BlockInfo b = analyse_block(addr, size, fetch);
  b.executable = b.insns > 0 && kFlash.contains(addr, size);
  b.count_candidate = b.insns > 0 && b.ends_in_branch && !b.wait_loop && kFlash.contains(addr, size);
  for (std::uint32_t pc = addr; pc < addr + size;) {
    const std::uint16_t hw = fetch(pc);
    const bool wide = (hw >> 11) >= 0x1D;
    if (!executable(hw, wide ? fetch(pc + 2) : 0)) b.executable = false;
    if (wide || !counted_loop_instruction(hw)) b.count_candidate = false;
    pc += wide ? 4 : 2;
  }
  blocks_.push_back(b);
  *slot = &blocks_.back();
  return blocks_.back();
}

namespace {
const int kThumbRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                            UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                            UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
}  // namespace

// RAM and flash as the interpreter and the loop proofs read them: straight
// into the engine's own memory, never through the bus.
ThumbMemory ImageCore::thumb_memory() {
  return ThumbMemory{
      [this](std::uint32_t a, unsigned n) { return ram_at(a, n); },
      [this](std::uint32_t a, unsigned n) -> const std::uint8_t * {
        return kFlash.contains(a, n) ? image_.flash_bytes().data() + a : nullptr;
      }};
}

ThumbState ImageCore::thumb_state() const {
  ThumbState st;
  for (int i = 0; i < 15; ++i) st.r[i] = reg(kThumbRegs[i]);
  st.r[15] = pc_;
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  st.n = (xpsr >> 31) & 1;
  st.z = (xpsr >> 30) & 1;
  st.c = (xpsr >> 29) & 1;
  st.v = (xpsr >> 28) & 1;
  return st;
}

// Hands the interpreter's state back to the core's registers (the engine's,
// or the executor's while it holds them). Writing PC makes the
// engine leave its block and start afresh from the state written, even
// where PC comes back to this block.
void ImageCore::write_thumb_state(const ThumbState &st, std::uint32_t xpsr) {
  for (int i = 0; i < 15; ++i) reg_write(kThumbRegs[i], st.r[i]);
  reg_write(UC_ARM_REG_XPSR, (xpsr & 0x0FFFFFFFu) | (st.n ? 1u << 31 : 0) | (st.z ? 1u << 30 : 0) |
                                 (st.c ? 1u << 29 : 0) | (st.v ? 1u << 28 : 0));
  loop_start_ = 0;
  reg_write(UC_ARM_REG_PC, st.r[15] | 1u);
  pc_ = st.r[15];
  current_ = nullptr;
}

bool ImageCore::counted_head_at(std::uint32_t addr) const {
  if (!kFlash.contains(addr, 2)) return false;
  const BlockInfo *b = flash_index_[addr / 2];
  return b != nullptr && b->start == addr && b->counted_head;
}

// A counted delay loop (counted_loop.h) whose head block starts now: its
// turns up to the next event or the run's limit are jumped in closed form.
// The jump stops where the run turn by turn would next look at the time (a
// block start at or past it), so what follows sees the same state at the
// same cycle: the counter as the loop leaves it, the registers and flags of
// its last turn (run here by the interpreter), the same instruction, block
// and cycle counts.
bool ImageCore::try_skip_counted_loop(BlockInfo &b) {
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  if ((xpsr & 0x0600FC00u) != 0) return false;  // inside an IT block
  ThumbState st = thumb_state();
  st.r[15] = b.start;
  const ThumbMemory mem = thumb_memory();
  const std::optional<CountedLoop> loop = analyse_counted_loop(st, mem);
  if (!loop) {
    if (b.count_failures < kCountTries) ++b.count_failures;
    if (b.count_failures >= kCountTries) b.count_candidate = false;
    return false;
  }
  b.count_failures = 0;
  b.counted_head = true;
  // The turn's blocks as the engine makes them (each seen already), their
  // costs, and the flash lines they fetch, all held by the accelerator:
  // then every turn costs the same.
  std::uint64_t period = 0, last_block_at = 0;
  std::uint64_t blocks = 0;
  const std::vector<std::uint32_t> &path = loop->path;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::uint32_t start = path[i];
    const BlockInfo *bi = flash_index_[start / 2];
    if (bi == nullptr || bi->start != start) return false;
    const std::size_t first = i;
    while (i < path.size() && path[i] < start + bi->size) ++i;
    if (i - first != bi->insns || path[i - 1] != bi->last_insn) return false;
    for (std::uint32_t l = start >> 4; l <= (start + bi->size - 1) >> 4; ++l) {
      const std::uint32_t tag = l + 1;
      if (fetch_lines_[0] != tag && fetch_lines_[1] != tag && fetch_lines_[2] != tag && fetch_lines_[3] != tag) {
        return false;
      }
    }
    last_block_at = period;
    period += bi->cycles;
    const std::uint32_t next = i < path.size() ? path[i] : loop->head;
    if (bi->ends_in_branch && next != start + bi->size) period += refill_cycles(next);
    ++blocks;
  }
  // Turns whose every block starts before the next event and the limit.
  const std::uint64_t need = cycles_until(std::min(next_event_, horizon_));
  if (need <= last_block_at || period == 0) return false;
  const std::uint64_t by_time = (need - 1 - last_block_at) / period + 1;
  const std::uint32_t c0 = loop->in_memory ? word(loop->slot) : st.r[loop->reg];
  const std::uint64_t turns = loop->turns_staying(c0, by_time);
  if (turns < 2) return false;
  // The last turn, run from its counter value.
  const std::uint32_t c_last = c0 + static_cast<std::uint32_t>(turns - 1) * loop->step;
  if (loop->in_memory) {
    write_ram(loop->slot, &c_last, 4);
  } else {
    st.r[loop->reg] = c_last;
  }
  for (std::size_t k = 0; k < path.size(); ++k) {
    std::uint16_t hw = 0;
    std::memcpy(&hw, image_.flash_bytes().data() + st.r[15], 2);
    if (st.r[15] != path[k] || interpret(st, hw, mem) != InterpStep::Done) {
      raise_fault("HardFault (the core's counted-loop jump left the loop's path at " + hex(st.r[15]) + ")", st.r[15]);
      return true;
    }
  }
  if (st.r[15] != loop->head) {
    raise_fault("HardFault (the core's counted-loop jump did not come back to the loop's head)", st.r[15]);
    return true;
  }
  const Time before = time_now();
  cycles_ += turns * period;
  stats_.cycles += turns * period;
  stats_.instructions += turns * path.size();
  stats_.jumped_instructions += (turns - 1) * path.size();  // the last turn was run
  stats_.blocks += turns * blocks;
  stats_.counted_skips += 1;
  stats_.counted_turns += turns;
  stats_.counted_ns += time_now() - before;
  if (trace_) {
    std::fprintf(stderr, "core %s: counted loop at %s: %llu turns of %llu cycles\n", sim::format_time(time_now()).c_str(),
                 hex(b.start).c_str(), static_cast<unsigned long long>(turns), static_cast<unsigned long long>(period));
  }
  write_thumb_state(st, xpsr);
  return true;
}

void ImageCore::block_hook(uc_engine *, std::uint64_t addr, std::uint32_t size, void *self) {
  static_cast<ImageCore *>(self)->on_block(static_cast<std::uint32_t>(addr), size);
}

void ImageCore::on_block(std::uint32_t addr, std::uint32_t size, BlockInfo *known) {
  if (halted_) return;
  // The rest of a block a debugger's stop cut runs on as that block.
  if (debug_ && debug_resumes(addr)) return;
  // The rest of a block the executor left to the engine, likewise.
  if (resume_armed_) {
    resume_armed_ = false;
    if (addr == resume_at_) return;
  }
  resumed_start_.reset();
  const BlockInfo *prev = current_;
  const std::uint64_t loads = mmio_hash_;
  mmio_hash_ = 0;
  charge_previous(addr);
  // After CPSIE, MSR BASEPRI or MSR PRIMASK an exception held back may be
  // takable now. Model choice: it is taken at the next block (the rest of
  // the block holding the instruction runs first).
  if (prev != nullptr && prev->sets_masks) check_ = true;
  const Time now = time_now();
  if (now >= next_event_ || now >= horizon_) fire_events();
  if (now >= horizon_) {
    stop(Stop::Horizon);
    pc_ = addr;
    return;
  }
  if (check_) {
    check_ = false;
    if (take_exception(addr)) return;  // the block runs after the handler
    if (halted_) return;
  }
  BlockInfo &b = known != nullptr ? *known : block_info(addr, size);
  if (b.wait_loop) {
    const std::uint64_t act = chip_.activity();
    if (prev != nullptr && prev->start == addr && loop_start_ == addr) {
      // An iteration just ended with `loads`; the one before with
      // loop_hash_, and nothing happened since that one began. An iteration
      // that read no peripheral read only memory that nothing changes while
      // the loop runs: the next one runs the same, so one is proof enough.
      const bool memory_only = bus_reads_ == loop_bus_reads_;
      if (skip_loops_ && (loop_iterations_ >= 1 || memory_only) && loads == loop_hash_ && act == loop_activity_ &&
          !(debug_ && debug_holds(b)) && try_skip_wait_loop(b)) {
        return;
      }
      if (halted_) return;
      if (loads != loop_hash_ || act != loop_activity_) loop_iterations_ = 0;
      loop_hash_ = loads;
      loop_activity_ = chip_.activity();
      ++loop_iterations_;
    } else {
      loop_start_ = addr;
      loop_iterations_ = 0;
      loop_hash_ = 0;
      loop_activity_ = act;
    }
    loop_bus_reads_ = bus_reads_;
  } else {
    loop_start_ = 0;
  }
  if (skip_counted_ && b.count_candidate && try_skip_counted_loop(b)) return;
  if (halted_) return;
  note_fetch_lines(b);
  current_ = &b;
  if (fast_path_ && b.executable && in_emulation_ && !debug_) {
    // The executor takes over from this block's first instruction.
    block_ready_ = true;
    pc_ = addr;
    stop(Stop::Executor);
  }
}

// The executor runs block after block, each block's start kept as the
// engine's block hook keeps it (on_block: charges, events, exceptions, the
// loop proofs), so a run is the same cycle for cycle. It gives the state
// back to the engine at a block it has not seen run or cannot run whole,
// or before an instruction it leaves to the engine (the rest of that block
// then runs in the engine as the same block).
ImageCore::ExecExit ImageCore::run_executor() {
  BlockInfo *last = nullptr;  // the block run just before
  for (;;) {
    if (halted_ || chip_.halted() || stop_ != Stop::None) return ExecExit::Stopped;
    const std::uint32_t pc = cpu_.r[15];
    if (!block_ready_) {
      BlockInfo *known = nullptr;
      if (last != nullptr && last->next[0] != nullptr && last->next[0]->start == pc) {
        known = last->next[0];
      } else if (last != nullptr && last->next[1] != nullptr && last->next[1]->start == pc) {
        known = last->next[1];
      } else {
        known = kFlash.contains(pc, 2) ? flash_index_[pc / 2] : nullptr;
        if (known != nullptr && known->start == pc && last != nullptr) {
          last->next[1] = last->next[0];
          last->next[0] = known;
        }
      }
      if (known == nullptr || known->start != pc || !known->executable || cpu_.it != 0) {
        to_engine();
        return ExecExit::Engine;
      }
      on_block(pc, known->size, known);
      if (halted_ || chip_.halted() || stop_ != Stop::None) return ExecExit::Stopped;
      if (current_ != known || cpu_.r[15] != pc) continue;  // an exception taken, a loop jumped
    }
    block_ready_ = false;
    BlockInfo &b = *const_cast<BlockInfo *>(current_);
    last = &b;
    in_block_ = true;
    block_pc_ = b.start;
    // Straight code: only the block's last instruction may branch (the
    // engine ends a block at every instruction that writes PC).
    ExecStep r = ExecStep::Done;
    std::uint64_t n = 0;
    while (n < b.insns) {
      r = execute(cpu_, *exec_bus_);
      if (r != ExecStep::Done) break;
      ++n;
      if (halted_) break;
    }
    in_block_ = false;
    stats_.fast_instructions += n + (r == ExecStep::Wfi || r == ExecStep::ExceptionReturn ? 1 : 0);
    if (halted_ || chip_.halted()) return ExecExit::Stopped;
    switch (r) {
      case ExecStep::Done: break;
      case ExecStep::Wfi:
        // As the engine stops at WFI: the block is charged, the core sleeps.
        charge_previous(cpu_.r[15]);
        pc_ = cpu_.r[15];
        asleep_ = true;
        slept_since_ = time_now();
        stats_.wfi_sleeps += 1;
        return ExecExit::Slept;
      case ExecStep::ExceptionReturn:
        // As the engine reports a branch to an EXC_RETURN value.
        on_interrupt(kIntrPrefetchAbort);
        break;
      case ExecStep::Unsupported:
        // The engine runs the rest of the block, from this instruction.
        resume_at_ = cpu_.r[15];
        resume_armed_ = true;
        resumed_start_ = b.start;
        to_engine();
        return ExecExit::Engine;
    }
  }
}

// A wait loop ran twice with the same loaded values and nothing happened in
// between: until the next device event it runs the same way, so time jumps
// there in whole iterations (the loop then notices the event at the
// iteration it would have noticed it at).
bool ImageCore::try_skip_wait_loop(const BlockInfo &b) {
  const Time target = std::min(next_event_, horizon_);
  const std::uint64_t need = cycles_until(target);
  if (need == 0) return false;
  const std::uint64_t period = b.cycles + refill_cycles(b.start);
  const std::uint64_t iterations = (need + period - 1) / period;
  const Time before = time_now();
  cycles_ += iterations * period;
  stats_.instructions += iterations * b.insns;
  stats_.blocks += iterations;
  stats_.jumped_instructions += iterations * b.insns;
  stats_.loop_skips += 1;
  stats_.skipped_ns += time_now() - before;
  loop_iterations_ = 0;
  fire_events();
  if (time_now() >= horizon_) {
    stop(Stop::Horizon);
    pc_ = b.start;
    return true;
  }
  check_ = false;
  if (take_exception(b.start)) return true;
  // The event changed nothing the loop reads yet: it runs on from here.
  loop_start_ = 0;
  note_fetch_lines(b);
  current_ = &b;
  return true;
}

// ---------------------------------------------------------------- exceptions

bool ImageCore::take_exception(std::uint32_t return_addr) {
  const MaskHold hold(*this);
  const int exc = chip_.nvic().acknowledge();
  if (exc < 0) return false;
  return enter_exception(exc, return_addr);
}

namespace {
// What an exception entry reads, in one call: xPSR (IPSR with it), CONTROL,
// the stack pointer in use (R13 is the banked one the mode selects) and the
// frame's registers.
constexpr int kEntryRegs[9] = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP,  UC_ARM_REG_R0, UC_ARM_REG_R1,
                               UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R12, UC_ARM_REG_LR};
}  // namespace

// ARMv7-M exception entry: the 8-word frame {R0-R3, R12, LR, return
// address, xPSR} on the stack in use (PSP in thread mode with SPSEL, else
// MSP), realigned to 8 bytes with xPSR bit 9 recording it; handler mode on
// MSP; LR = EXC_RETURN; PC from the vector table. `known`, when given, is
// the state the registers hold now (a return just wrote it), so they are
// not read back.
bool ImageCore::enter_exception(int exc, std::uint32_t return_addr, const EntryState *known) {
  chip_.count_exception();
  EntryState st;
  if (known != nullptr) {
    st = *known;
  } else {
    std::uint32_t v[9];
    reg_read_n(kEntryRegs, v, 9);
    st.xpsr = v[0];
    st.control = v[1];
    st.sp = v[2];
    std::copy(v + 3, v + 9, st.r.begin());
  }
  const std::uint32_t xpsr = st.xpsr;
  const std::uint32_t ipsr = xpsr & 0x1FF;
  const bool on_psp = ipsr == 0 && (st.control & kControlSpsel) != 0;
  std::uint32_t sp = st.sp;
  const bool realign = (sp & 4u) != 0;
  sp = (sp - 32u) & ~7u;
  std::uint32_t frame[8];
  std::copy(st.r.begin(), st.r.end(), frame);
  frame[6] = return_addr & ~1u;
  frame[7] = (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0);
  if (!write_ram(sp, frame, sizeof frame)) {
    raise_fault("HardFault (stacking error: exception " + std::to_string(exc) + " frame at " + hex(sp) +
                    " outside RAM)",
                return_addr);
    return true;
  }
  if (exc == sim::kExcPendSV && on_psp) check_task_stack_at_switch(sp);
  if (!on_psp) check_main_stack(sp);
  // The stack pointer first, while the mode still selects the stack the
  // frame went on; from PSP, CONTROL.SPSEL cleared (handler mode runs on
  // MSP and reads SPSEL as 0; the return sets it from EXC_RETURN), while
  // still in thread mode, where the engine takes the write; then IPSR (the
  // engine then runs in handler mode), EXC_RETURN in LR, and PC, which
  // restarts the engine at the handler.
  std::uint32_t vector = 0;
  const bool vector_read = chip_.nvic().vector(exc, vector);
  int ids[5];
  std::uint32_t vals[5];
  int n = 0;
  ids[n] = UC_ARM_REG_SP;
  vals[n++] = sp;
  if (on_psp) {
    ids[n] = UC_ARM_REG_CONTROL;
    vals[n++] = st.control & ~kControlSpsel;
  }
  ids[n] = UC_ARM_REG_XPSR;
  vals[n++] = kXpsrThumb | static_cast<std::uint32_t>(exc) | (xpsr & 0xF8000000u);
  ids[n] = UC_ARM_REG_LR;
  vals[n++] = ipsr != 0 ? 0xFFFFFFF1u : (on_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u);
  ids[n] = UC_ARM_REG_PC;
  vals[n++] = vector | 1u;
  if (!vector_read || (vector & 1u) == 0) {
    reg_write_n(ids, vals, n - 1);  // the fault shows the entry as far as it went
    if (!vector_read) {
      raise_fault("HardFault (vector read error: exception " + std::to_string(exc) + ")", return_addr);
    } else {
      raise_fault("UsageFault (invalid state: the vector of exception " + std::to_string(exc) + ", " + hex(vector) +
                      ", is not a Thumb address)",
                  return_addr);
    }
    return true;
  }
  reg_write_n(ids, vals, n);
  if (trace_) std::fprintf(stderr, "core %s: enter %d from %s, frame %s\n", sim::format_time(time_now()).c_str(), exc, hex(return_addr).c_str(), hex(sp).c_str());
  cycles_ += kExceptionEntryCycles;
  stats_.cycles += kExceptionEntryCycles;
  stats_.taken[static_cast<std::size_t>(exc)] += 1;
  current_ = nullptr;
  loop_start_ = 0;
  pc_ = vector & ~1u;
  return true;
}

// ARMv7-M exception return: EXC_RETURN 0xFFFFFFF1 (to handler mode, MSP),
// 0xFFFFFFF9 (thread, MSP) or 0xFFFFFFFD (thread, PSP); anything else, a
// return to thread mode with exceptions still active, or to handler mode
// with none, is an INVPC UsageFault.
void ImageCore::exception_return(std::uint32_t exc_return, std::uint32_t xpsr, std::uint32_t control,
                                 std::uint32_t msp, std::uint32_t psp) {
  const bool to_thread = (exc_return & 8u) != 0;
  const bool to_psp = (exc_return & 4u) != 0;
  const std::uint32_t ipsr = xpsr & 0x1FF;
  const std::uint32_t low = exc_return & 0xF;
  if ((exc_return & 0xFFFFFFF0u) != 0xFFFFFFF0u || (low != 0x1 && low != 0x9 && low != 0xD)) {
    raise_fault("UsageFault (invalid EXC_RETURN " + hex(exc_return) + ")", branch_pc_);
    return;
  }
  if (!chip_.nvic().complete(static_cast<int>(ipsr))) {
    raise_fault("UsageFault (exception return from " + std::to_string(ipsr) +
                    ", which is not the innermost active exception)",
                branch_pc_);
    return;
  }
  const bool nested = chip_.nvic().current_exception() != 0;
  if (to_thread == nested) {
    raise_fault(std::string("UsageFault (invalid EXC_RETURN ") + hex(exc_return) +
                    (to_thread ? ": return to thread mode with an exception still active)"
                               : ": return to handler mode with no exception active)"),
                branch_pc_);
    return;
  }
  std::uint32_t sp = to_psp ? psp : msp;
  std::uint32_t frame[8];
  if (!read_memory(sp, frame, sizeof frame)) {
    raise_fault("HardFault (unstacking error: frame at " + hex(sp) + " outside RAM)", branch_pc_);
    return;
  }
  const std::uint32_t frame_ipsr = frame[7] & 0x1FF;
  if ((frame[7] & kXpsrThumb) == 0) {
    raise_fault("UsageFault (invalid state: the frame's xPSR " + hex(frame[7]) + " has no Thumb bit)", frame[6]);
    return;
  }
  if (to_thread != (frame_ipsr == 0)) {
    raise_fault("UsageFault (invalid EXC_RETURN " + hex(exc_return) + ": the frame's IPSR is " +
                    std::to_string(frame_ipsr) + ")",
                frame[6]);
    return;
  }
  if (task_cb_ && to_thread && to_psp && stack_layout_.current_tcb) {
    const std::uint32_t tcb = word(*stack_layout_.current_tcb);
    if (tcb != last_task_tcb_) {
      last_task_tcb_ = tcb;
      task_cb_(tcb, frame[6] & ~1u);
    }
  }
  sp += 32u + ((frame[7] & kXpsrAlign) != 0 ? 4u : 0u);
  // One call: the frame's registers, the stack pointer unstacked, xPSR
  // (back to thread mode) before CONTROL (the engine ignores SPSEL in
  // handler mode; written only when it changes), PC last.
  int ids[10];
  std::uint32_t vals[10];
  int n = 0;
  for (int i = 0; i < 6; ++i) {
    ids[n] = kFrameRegs[i];
    vals[n++] = frame[i];
  }
  ids[n] = to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
  vals[n++] = sp;
  ids[n] = UC_ARM_REG_XPSR;
  vals[n++] = frame[7] & ~kXpsrAlign;
  std::uint32_t new_control = control;
  if (to_thread) {
    new_control = (control & ~kControlSpsel) | (to_psp ? kControlSpsel : 0);
    if (new_control != control) {
      ids[n] = UC_ARM_REG_CONTROL;
      vals[n++] = new_control;
    }
  }
  if (trace_) std::fprintf(stderr, "core %s: return from %u to %s\n", sim::format_time(time_now()).c_str(), ipsr, hex(frame[6]).c_str());
  pc_ = frame[6] & ~1u;
  pending_fault_name_.clear();  // the engine's fetch of the EXC_RETURN value
  stats_.exception_returns += 1;
  cycles_ += kExceptionReturnCycles;
  stats_.cycles += kExceptionReturnCycles;
  current_ = nullptr;
  loop_start_ = 0;
  // Tail-chaining and late arrival, as a return followed by an entry: what
  // the next block's hook would do at the address returned to (look at the
  // time, take the exception now takable) is done here, so the engine
  // restarts once, at the handler, not first at the return address. At the
  // run's limit, or with a debugger attached (it may stop at that block),
  // the block's hook does it.
  const Time now = time_now();
  if (debug_ || now >= horizon_) {
    ids[n] = UC_ARM_REG_PC;
    vals[n++] = frame[6] | 1u;
    reg_write_n(ids, vals, n);
    check_ = true;
    return;
  }
  reg_write_n(ids, vals, n);
  const MaskHold hold(*this);
  if (now >= next_event_) fire_events();
  if (!halted_) {
    EntryState st;
    st.xpsr = frame[7] & kXpsrKept;  // as the engine reads xPSR back
    st.control = new_control;
    st.sp = sp;
    std::copy(frame, frame + 6, st.r.begin());
    check_ = false;
    mmio_hash_ = 0;
    const int exc = chip_.nvic().acknowledge();
    if (exc >= 0 && enter_exception(exc, pc_, &st)) return;
  }
  if (halted_) return;
  reg_write(UC_ARM_REG_PC, frame[6] | 1u);
}

void ImageCore::intr_hook(uc_engine *, std::uint32_t intno, void *self) {
  static_cast<ImageCore *>(self)->on_interrupt(intno);
}

void ImageCore::on_interrupt(std::uint32_t intno) {
  if (halted_) return;
  const MaskHold hold(*this);
  // What an exception return needs comes in the same call.
  const int ids[5] = {UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP};
  std::uint32_t v[5];
  reg_read_n(ids, v, 5);
  const std::uint32_t pc = v[0];
  const std::uint32_t xpsr = v[1];
  branch_pc_ = current_ != nullptr ? current_->last_insn : pc;
  charge_previous(pc);
  sim::Nvic &nvic = chip_.nvic();
  const std::uint32_t ipsr = xpsr & 0x1FF;
  if (intno == kIntrSvc) {
    // SVC is synchronous: SVCall is taken now, or the fault escalates to
    // HardFault when the execution priority does not let it preempt.
    sync_chip_time();
    if (nvic.priority(sim::kExcSVCall) >= nvic.execution_priority()) {
      raise_fault("HardFault (SVC executed at execution priority " + std::to_string(nvic.execution_priority()) +
                      ", where SVCall cannot be taken)",
                  pc - 2);
      return;
    }
    nvic.set_pending(sim::kExcSVCall);
    if (!take_exception(pc)) raise_fault("HardFault (SVCall could not be taken)", pc - 2);
    return;
  }
  if ((intno == kIntrPrefetchAbort || intno == kIntrExceptionExit) && pc >= 0xFFFFFFF0u && ipsr != 0) {
    exception_return(pc | 1u, xpsr, v[2], v[3], v[4]);
    return;
  }
  if (intno == kIntrBkpt) {
    raise_fault("HardFault (BKPT with no debugger attached)", pc);
  } else if (intno == kIntrUndef) {
    raise_fault("UsageFault (undefined instruction)", pc);
  } else if (intno == kIntrPrefetchAbort) {
    raise_fault("BusFault (instruction fetch from " + hex(pc) + ")", pc);
  } else {
    raise_fault("HardFault (engine exception " + std::to_string(intno) + ")", pc);
  }
}

bool ImageCore::wake_pending() const {
  // WFI wakes on an exception that would preempt were PRIMASK clear.
  const sim::Nvic &nvic = chip_.nvic();
  int exec = 256;
  for (const int e : nvic.active()) exec = std::min<int>(exec, nvic.priority(e));
  const std::uint32_t bp = basepri() & sim::Nvic::kPrioBits;
  if (bp != 0) exec = std::min<int>(exec, static_cast<int>(bp));
  for (int e = 2; e < sim::kNumExceptions; ++e) {
    if (!nvic.is_pending(e)) continue;
    if (e >= sim::kExcIrq0 && !nvic.is_enabled(e - sim::kExcIrq0)) continue;
    if (nvic.priority(e) < exec) return true;
  }
  return false;
}

// ---------------------------------------------------------------- memory

std::uint64_t ImageCore::mmio_read(uc_engine *, std::uint64_t offset, unsigned size, void *page) {
  auto *p = static_cast<Page *>(page);
  return p->core->bus_read(p->base + static_cast<std::uint32_t>(offset), size);
}

void ImageCore::mmio_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *page) {
  auto *p = static_cast<Page *>(page);
  p->core->bus_write(p->base + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
}

std::uint32_t ImageCore::bus_read(std::uint32_t addr, unsigned size) {
  if (halted_) return 0;
  const MaskHold hold(*this);  // no instruction runs while the bus answers
  sync_chip_time();
  const std::uint32_t v = chip_.bus().read(addr, size);
  ++bus_reads_;
  mmio_hash_ = mix(mix(mmio_hash_, addr), v);
  check_ = true;  // a read may acknowledge or raise an interrupt (IIR, RBR)
  recompute_deadline();
  return v;
}

void ImageCore::bus_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  if (halted_) return;
  const MaskHold hold(*this);  // no instruction runs while the bus answers
  sync_chip_time();
  chip_.bus().write(addr, value, size);
  check_ = true;
  recompute_deadline();
  if ((addr & ~0xFFFu) == kScBase && !halted_) rebase_clock();
}

bool ImageCore::unmapped_hook(uc_engine *, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void *self) {
  auto *core = static_cast<ImageCore *>(self);
  const char *what = type == UC_MEM_WRITE_UNMAPPED ? "write" : type == UC_MEM_FETCH_UNMAPPED ? "fetch" : "read";
  char detail[96];
  std::snprintf(detail, sizeof detail, "%s of %d bytes at unmapped address 0x%08" PRIX64, what, size, addr);
  core->pending_fault_name_ = std::string(type == UC_MEM_FETCH_UNMAPPED ? "BusFault (instruction " : "BusFault (data ") +
                              detail + ")";
  return false;  // the engine stops with an error; run_until reports it
}

// ---------------------------------------------------------------- running

void ImageCore::stop(Stop why) {
  stop_ = why;
  if (in_emulation_) uc_emu_stop(uc_);
}

CoreFault ImageCore::capture_fault(const std::string &name, std::uint32_t pc, const char *at) const {
  CoreFault f;
  f.name = name;
  f.pc = pc;
  f.lr = reg(UC_ARM_REG_LR);
  f.xpsr = reg(UC_ARM_REG_XPSR);
  f.msp = reg(UC_ARM_REG_MSP);
  f.psp = reg(UC_ARM_REG_PSP);
  for (int i = 0; i < 13; ++i) f.r[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_R0 + i);
  char regs[400];
  std::snprintf(regs, sizeof regs,
                "; LR 0x%08X xPSR 0x%08X; R0 %08X R1 %08X R2 %08X R3 %08X R4 %08X R5 %08X R6 %08X R7 %08X R8 %08X "
                "R9 %08X R10 %08X R11 %08X R12 %08X MSP %08X PSP %08X",
                f.lr, f.xpsr, f.r[0], f.r[1], f.r[2], f.r[3], f.r[4], f.r[5], f.r[6], f.r[7], f.r[8], f.r[9], f.r[10],
                f.r[11], f.r[12], f.msp, f.psp);
  const std::string func = image_.function_at(pc);
  f.report = name + " " + at + " " + hex(pc) + (func.empty() ? "" : " (" + func + ")") + regs;
  return f;
}

void ImageCore::raise_fault(const std::string &name, std::uint32_t pc) {
  if (halted_) return;
  fault_ = capture_fault(name, pc, "at PC");
  const CoreFault &f = *fault_;
  halted_ = true;
  sync_chip_time();
  if (!chip_.halted()) chip_.halt("%s", f.report.c_str());
  stop(Stop::Fault);
}

void ImageCore::halt() {
  // The chip halted on an access of this core (an unmodelled register): a
  // bus fault of an instruction of the block running. Model choice: the
  // engine knows only that block's first instruction.
  if (halted_) return;
  fault_ = capture_fault("BusFault (" + chip_.halt_message() + ")", engine_block_pc(), "in the block at PC");
  halted_ = true;
  stop(Stop::Fault);
}

void ImageCore::service() {
  // Called from the bus (Chip::advance) while an instruction runs: the
  // core looks at events and exceptions at its next block.
  check_ = true;
}

void ImageCore::reschedule() {
  check_ = true;
  vaivel_sim_deadline_ns = sim::kNever;  // the core keeps its own deadline
  recompute_deadline();
}

void ImageCore::wait(sim::WaitKind) {
  // The host build's intrinsics only; an image sleeps with its own WFI.
  check_ = true;
}

void ImageCore::poll_hint(std::uint32_t addr) {
  // The image really runs its polls: the bus's hint (two identical reads of
  // a register in a row, nothing in between) is what the core's wait-loop
  // proof sees too, and more: the proof also checks that the loop changes
  // nothing but registers it reloads, so it can jump the loop to the next
  // event in whole turns. The hint is counted, and counted apart when it
  // comes from a block the core does not prove (a poll the core runs turn by
  // turn): in the firmware every poll (the ADC's data registers, the PLL's
  // status at start-up) is a loop the core proves.
  stats_.poll_hints += 1;
  if (current_ == nullptr || !current_->wait_loop) {
    stats_.unproven_polls += 1;
    if (trace_) {
      std::fprintf(stderr, "core %s: poll of 0x%08X at %s, a loop the core does not prove\n",
                   sim::format_time(time_now()).c_str(), addr, current_ != nullptr ? hex(current_->start).c_str() : "?");
    }
  }
}

void ImageCore::sleep() {
  // Asleep in WFI: wake on an exception that could preempt (PRIMASK aside),
  // else jump to the next device event, never past the run's limit.
  const MaskHold hold(*this);
  while (!halted_) {
    if (wake_pending()) {
      asleep_ = false;
      check_ = true;
      stats_.slept_ns += time_now() - slept_since_;
      return;
    }
    const Time now = time_now();
    const Time target = std::min(next_event_, horizon_);
    if (target > now) {
      base_ns_ = target;  // time passes, no cycle executes
      base_cycles_ = cycles_;
    }
    fire_events();
    if (time_now() >= horizon_ && !wake_pending()) return;
  }
}

sim::RunResult ImageCore::run_until(Time t) {
  sim::RunResult result{sim::StopReason::TimeLimit, chip_.now(), {}};
  horizon_ = t;
  vaivel_sim_deadline_ns = sim::kNever;
  recompute_deadline();
  check_ = true;
  if (debug_) debug_on_run();
  while (!halted_ && !chip_.halted()) {
    if (asleep_) {
      sleep();
      if (asleep_) break;  // reached the limit asleep
      continue;
    }
    if (time_now() >= horizon_) {
      fire_events();
      break;
    }
    stop_ = Stop::None;
    if (cpu_owned_) {
      const ExecExit x = run_executor();
      if (x == ExecExit::Slept) continue;
      if (x == ExecExit::Stopped) {
        if (halted_ || chip_.halted()) break;
        if (stop_ == Stop::Horizon) {
          fire_events();
          break;
        }
        continue;
      }
      stop_ = Stop::None;
    }
    in_emulation_ = true;
    stats_.engine_runs += 1;
    const uc_err err = uc_emu_start(uc_, pc_ | 1u, kNeverAddress, 0, 0);
    in_emulation_ = false;
    if (halted_ || chip_.halted()) break;
    if (stop_ == Stop::Executor) {
      if (!from_engine()) {
        // It stays with the engine, which runs the block its hook has kept.
        block_ready_ = false;
        resume_at_ = pc_;
        resume_armed_ = true;
      }
      continue;
    }
    if (stop_ == Stop::Debug) {
      debug_stopped();  // a breakpoint or a step's end: the debugger has it
      continue;
    }
    if (stop_ == Stop::Horizon) {
      fire_events();
      break;
    }
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    if (err != UC_ERR_OK) {
      std::uint16_t hw = 0;
      read_memory(pc, &hw, 2);
      if (err == UC_ERR_INSN_INVALID && hw == 0xBF20) {
        // WFE: sleeps as WFI does (model choice: no event is ever sent).
        charge_previous(pc + 2);
        pc_ = pc + 2;
        reg_write(UC_ARM_REG_PC, pc_ | 1u);
        asleep_ = true;
        slept_since_ = time_now();
        stats_.wfi_sleeps += 1;
        continue;
      }
      std::string name = pending_fault_name_;
      const bool data_fault = !name.empty() || err == UC_ERR_READ_UNALIGNED || err == UC_ERR_WRITE_UNALIGNED ||
                              err == UC_ERR_WRITE_PROT;
      if (name.empty()) {
        switch (err) {
          case UC_ERR_INSN_INVALID: name = "UsageFault (undefined instruction)"; break;
          case UC_ERR_READ_UNALIGNED:
          case UC_ERR_WRITE_UNALIGNED:
          case UC_ERR_FETCH_UNALIGNED: name = "UsageFault (unaligned access)"; break;
          case UC_ERR_WRITE_PROT: name = "BusFault (write to flash)"; break;
          case UC_ERR_FETCH_PROT: name = "MemManage (instruction fetch from a non-executable region)"; break;
          default: name = std::string("HardFault (") + uc_strerror(err) + ")"; break;
        }
      }
      if (data_fault && !halted_) {
        // Model choice: after a data access fault the engine reports the
        // first instruction of the block that made the access.
        fault_ = capture_fault(name, engine_block_pc(), "in the block at PC");
        halted_ = true;
        sync_chip_time();
        chip_.halt("%s", fault_->report.c_str());
        break;
      }
      raise_fault(name, pc);
      break;
    }
    // Stopped by WFI: the engine returns with PC past it.
    std::uint16_t hw = 0;
    std::uint32_t w = 0;
    read_memory(pc - 2, &hw, 2);
    read_memory(pc - 4, &w, 4);
    if (hw == 0xBF30 || w == 0x8003F3AFu) {
      charge_previous(pc);
      pc_ = pc;
      asleep_ = true;
      slept_since_ = time_now();
      stats_.wfi_sleeps += 1;
      continue;
    }
    raise_fault("HardFault (the engine stopped for no known reason)", pc);
    break;
  }
  sync_chip_time();
  result.time = chip_.now();
  if (halted_ || chip_.halted()) {
    result.reason = sim::StopReason::Halted;
    result.where = fault_ ? fault_->report : chip_.halt_message();
  } else {
    result.where = where();
  }
  return result;
}

std::string ImageCore::where() const {
  if (fault_) return "stopped: " + fault_->report;
  const std::string func = image_.function_at(pc_);
  std::string s = asleep_ ? "asleep in WFI at PC " : "at PC ";
  s += hex(pc_);
  if (!func.empty()) s += " (" + func + ")";
  return s;
}

// ---------------------------------------------------------------- stacks

std::vector<StackMark> ImageCore::stack_marks() const {
  return read_stack_marks(stack_layout_, [this](std::uint32_t a, void *out, std::size_t n) { return read_memory(a, out, n); });
}

// At a context switch (PendSV entered from a task on PSP, `psp` below the
// frame just pushed): the outgoing task's stack must hold that frame and the
// eight registers the kernel's switch saves below it, and its lowest 16
// bytes must still hold the kernel's fill. The bounds of each task's stack
// are read once, while the stack is whole, and kept by its control block:
// a switch then reads only the control block's stack address (to see the
// block still holds the same task) and the 16 bytes of fill.
void ImageCore::check_task_stack_at_switch(std::uint32_t psp) {
  if (!stack_layout_.current_tcb) return;
  const std::uint32_t tcb = word(*stack_layout_.current_tcb);
  if (tcb == 0 || std::find(overflowed_tcbs_.begin(), overflowed_tcbs_.end(), tcb) != overflowed_tcbs_.end()) return;
  constexpr std::uint32_t kTcbStackField = 48;  // pxStack (stack_marks.h)
  std::uint32_t stack_now = 0;
  const bool tcb_readable = read_memory(tcb + kTcbStackField, &stack_now, 4);
  auto known = std::find_if(task_bounds_.begin(), task_bounds_.end(), [&](const auto &k) { return k.first == tcb; });
  if (known != task_bounds_.end() && tcb_readable && stack_now == known->second.base) {
    // The common case: a task seen before, still in its control block.
    const StackMark &k = known->second;
    std::uint8_t bottom[16];
    if (psp - 32u >= k.base && read_memory(k.base, bottom, sizeof bottom) &&
        std::all_of(std::begin(bottom), std::end(bottom), [](std::uint8_t b) { return b == kTaskFillByte; })) {
      return;
    }
  }
  std::optional<StackMark> m;
  if (known != task_bounds_.end() && tcb_readable && stack_now == known->second.base) {
    m = known->second;
  } else {
    // A stack's size is in its heap block's header, just below the stack:
    // an overflow of more than a few words writes over it. The bounds read
    // while the stack was whole are kept for that; a task that overflows
    // before its first switch is still found from its TCB's stack base
    // (size unknown).
    const MemoryReader mem = [this](std::uint32_t a, void *out, std::size_t n) { return read_memory(a, out, n); };
    m = task_stack_bounds(tcb, mem);
    if (known != task_bounds_.end() && m && m->base != known->second.base) {
      known->second = *m;  // another task in the same control block
    } else if (known != task_bounds_.end()) {
      m = known->second;
    } else if (m) {
      task_bounds_.emplace_back(tcb, *m);
    } else {
      char name[13] = {};
      std::uint32_t base = 0;
      if (!read_memory(tcb + 48, &base, 4) || !read_memory(tcb + 52, name, 12) || !ram_at(base, 16)) return;
      m = StackMark{};
      m->name = name;
      m->base = base;
      m->size = 0;
    }
  }
  const std::uint32_t lowest = psp - 32u;
  std::uint8_t bottom[16];
  const bool fill_intact = read_memory(m->base, bottom, sizeof bottom) &&
                           std::all_of(std::begin(bottom), std::end(bottom), [](std::uint8_t b) { return b == kTaskFillByte; });
  if (lowest >= m->base && fill_intact) return;
  overflowed_tcbs_.push_back(tcb);
  StackOverflow o;
  o.task = m->name;
  o.stack_base = m->base;
  o.stack_size = m->size;
  o.sp = lowest;
  char text[200];
  if (m->size != 0) {
    std::snprintf(text, sizeof text, "stack overflow in task '%s' (stack 0x%08X..0x%08X, %u bytes; SP 0x%08X at the switch)",
                  m->name.c_str(), m->base, m->base + m->size, m->size, lowest);
  } else {
    std::snprintf(text, sizeof text, "stack overflow in task '%s' (stack from 0x%08X, its size overwritten; SP 0x%08X at the switch)",
                  m->name.c_str(), m->base, lowest);
  }
  o.text = text;
  overflows_.push_back(o);
  if (overflow_cb_) overflow_cb_(o);
}

void ImageCore::check_main_stack(std::uint32_t msp) {
  if (main_stack_overflow_reported_ || msp >= stack_layout_.main_limit) return;
  main_stack_overflow_reported_ = true;
  StackOverflow o;
  o.task = "main";
  o.stack_base = stack_layout_.main_limit;
  o.stack_size = stack_layout_.main_top - stack_layout_.main_limit;
  o.sp = msp;
  char text[200];
  std::snprintf(text, sizeof text, "main stack overflow (stack 0x%08X..0x%08X; MSP 0x%08X at an exception entry)",
                o.stack_base, stack_layout_.main_top, msp);
  o.text = text;
  overflows_.push_back(o);
  if (overflow_cb_) overflow_cb_(o);
}

}  // namespace vaivel::image
