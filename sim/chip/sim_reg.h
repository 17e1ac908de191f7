// SPDX-License-Identifier: MIT
/*
 * The simulator's side of the register interface.
 *
 * Every peripheral block the firmware can reach has a 4 KB host page in one
 * static array (the register space), as the block table (sim_blocks.h)
 * places it; every address of no block reaches one more page, the trap
 * page, whose accesses stop the run naming the address. The register map casts a block's page to
 * its register struct, so a register is a 4-byte (or 1-byte) object inside a
 * page; its reads and writes call the virtual chip's bus with the object's
 * host address, from which the bus recovers the chip address. The bytes of the
 * pages themselves are never used as storage: the peripheral models hold the
 * state.
 *
 * The core intrinsics are here too: __NOP costs one fixed slice of virtual
 * time, __WFI sleeps to the next event, PRIMASK is modelled by the NVIC.
 */
#ifndef VAIVEL_SIM_REG_H
#define VAIVEL_SIM_REG_H

#include <stdint.h>

#include "sim_blocks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Virtual time in nanoseconds, and the time at which the next simulation
 * point must call into the chip (next event, run limit, pending interrupt). */
extern uint64_t vaivel_sim_now_ns;
extern uint64_t vaivel_sim_deadline_ns;

void vaivel_sim_service(void);
uint32_t vaivel_sim_read(const volatile void *host, unsigned size);
void vaivel_sim_write(volatile void *host, uint32_t value, unsigned size);

/* The host register space: one 4 KB page per chip page holding a block,
 * then the trap page. */
extern unsigned char vaivel_sim_space[VAIVEL_SIM_PAGES][4096];

/* Host address in the trap page for an address of no block; remembers the
 * address's chip page, so the access there can name it. */
void *vaivel_sim_trap_host(uint32_t chip_addr);

/* Host address of a block's registers; folds to a constant for the fixed
 * block addresses of the register map. */
static inline void *vaivel_sim_block_host(uint32_t chip_addr) {
#define VAIVEL_SIM_PAGE_OF(name, base, size, page, ...) \
  if ((chip_addr & ~0xFFFu) == ((base) & ~0xFFFu)) return &vaivel_sim_space[page][chip_addr & 0xFFFu];
  VAIVEL_SIM_BLOCKS(VAIVEL_SIM_PAGE_OF)
#undef VAIVEL_SIM_PAGE_OF
  return vaivel_sim_trap_host(chip_addr);
}
void vaivel_sim_wfi(void);
void vaivel_sim_set_primask(uint32_t value);
void vaivel_sim_set_basepri(uint32_t value);
uint32_t vaivel_sim_get_basepri(void);

/* Virtual time one __NOP costs: 7140 of them last about one millisecond. */
#define VAIVEL_SIM_NOP_NS 140u

static inline void __NOP(void) {
  vaivel_sim_now_ns += VAIVEL_SIM_NOP_NS;
  if (vaivel_sim_now_ns >= vaivel_sim_deadline_ns) vaivel_sim_service();
}
static inline void __WFI(void) { vaivel_sim_wfi(); }
static inline void __enable_irq(void) { vaivel_sim_set_primask(0); }
static inline void __disable_irq(void) { vaivel_sim_set_primask(1); }
static inline void __set_BASEPRI(uint32_t value) { vaivel_sim_set_basepri(value); }
static inline uint32_t __get_BASEPRI(void) { return vaivel_sim_get_basepri(); }

#ifdef __cplusplus
}

/* The register operators below are C++ inline functions: where a call is
 * not inlined (an unoptimised build) each source using them emits a copy
 * and the linker keeps one for the whole program, the chip's and the
 * kernel's calls included. In the block-time build the firmware's copies
 * are instrumented, so the kept copy could charge the chip's own register
 * accesses as firmware blocks and start the chip's servicing from inside
 * the chip. Always inlined, no copy exists: each access is part of the
 * code that makes it, in every build. */
#define VAIVEL_SIM_REG_OP inline __attribute__((always_inline))

/* A 32-bit register: every read and write is one bus access. Compound
 * assignments are a read followed by a write, as on the chip. */
struct vaivel_sim_reg32 {
  vaivel_sim_reg32() = default;
  vaivel_sim_reg32(const vaivel_sim_reg32 &) = delete;

  VAIVEL_SIM_REG_OP operator uint32_t() const { return vaivel_sim_read(this, 4); }
  VAIVEL_SIM_REG_OP vaivel_sim_reg32 &operator=(uint32_t v) {
    vaivel_sim_write(this, v, 4);
    return *this;
  }
  VAIVEL_SIM_REG_OP vaivel_sim_reg32 &operator=(const vaivel_sim_reg32 &other) { return *this = static_cast<uint32_t>(other); }
  VAIVEL_SIM_REG_OP vaivel_sim_reg32 &operator|=(uint32_t v) { return *this = static_cast<uint32_t>(*this) | v; }
  VAIVEL_SIM_REG_OP vaivel_sim_reg32 &operator&=(uint32_t v) { return *this = static_cast<uint32_t>(*this) & v; }
  VAIVEL_SIM_REG_OP vaivel_sim_reg32 &operator^=(uint32_t v) { return *this = static_cast<uint32_t>(*this) ^ v; }

 private:
  uint32_t unused_;
};

/* An 8-bit register (priority bytes). */
struct vaivel_sim_reg8 {
  vaivel_sim_reg8() = default;
  vaivel_sim_reg8(const vaivel_sim_reg8 &) = delete;

  VAIVEL_SIM_REG_OP operator uint8_t() const { return static_cast<uint8_t>(vaivel_sim_read(this, 1)); }
  VAIVEL_SIM_REG_OP vaivel_sim_reg8 &operator=(uint8_t v) {
    vaivel_sim_write(this, v, 1);
    return *this;
  }
  VAIVEL_SIM_REG_OP vaivel_sim_reg8 &operator=(const vaivel_sim_reg8 &other) { return *this = static_cast<uint8_t>(other); }
  VAIVEL_SIM_REG_OP vaivel_sim_reg8 &operator|=(uint8_t v) { return *this = static_cast<uint8_t>(static_cast<uint8_t>(*this) | v); }
  VAIVEL_SIM_REG_OP vaivel_sim_reg8 &operator&=(uint8_t v) { return *this = static_cast<uint8_t>(static_cast<uint8_t>(*this) & v); }

 private:
  uint8_t unused_;
};

static_assert(sizeof(vaivel_sim_reg32) == 4, "a register object is one word");
static_assert(sizeof(vaivel_sim_reg8) == 1, "a priority register is one byte");
#endif

#endif /* VAIVEL_SIM_REG_H */
