/* SPDX-License-Identifier: MIT */
/*
 * Memory layout of the vaivel firmware on the LPC1769.
 *
 * Flash (MFlash512): the vector table at address 0, the code, the read-only
 * data, the C++ init/fini arrays and unwind index, then the initial values of
 * .data.
 * Local SRAM (RamLoc32): .data from its start (copied from flash by ResetISR),
 * then .bss (zeroed by ResetISR; it holds the kernel heap, and with it every
 * task stack), and the main stack growing down from the top end, used by the
 * reset code, main and every interrupt handler.
 * The two AHB SRAM banks are declared but nothing is placed in them.
 *
 * Symbols for ResetISR (startup.cpp): _etext (flash address of the .data
 * image), _data/_edata, _bss/_ebss, _vStackTop. For newlib: the init/fini
 * array bounds used by __libc_init_array, end/_end where sbrk's heap starts,
 * __bss_start__/__bss_end__ for its crt0 (linked in by the toolchain, never
 * run).
 */

MEMORY
{
  MFlash512 (rx)  : ORIGIN = 0x00000000, LENGTH = 512K
  RamLoc32  (rwx) : ORIGIN = 0x10000000, LENGTH = 32K
  RamAHB16  (rwx) : ORIGIN = 0x2007C000, LENGTH = 16K
  RamAHB16b (rwx) : ORIGIN = 0x20080000, LENGTH = 16K
}

ENTRY(ResetISR)

/* Initial main stack pointer: the top end of local SRAM. */
_vStackTop = ORIGIN(RamLoc32) + LENGTH(RamLoc32);

SECTIONS
{
  .isr_vector ORIGIN(MFlash512) :
  {
    KEEP(*(.isr_vector))
  } > MFlash512

  /* 16 core words + 35 LPC17xx interrupt words. */
  ASSERT(SIZEOF(.isr_vector) == 51 * 4, "the vector table must be 51 words at address 0")

  .text : ALIGN(4)
  {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
  } > MFlash512

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    KEEP(*(.eh_frame*))
    . = ALIGN(4);
  } > MFlash512

  .preinit_array : ALIGN(4)
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } > MFlash512

  .init_array : ALIGN(4)
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > MFlash512

  .fini_array : ALIGN(4)
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } > MFlash512

  .ARM.extab : ALIGN(4)
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > MFlash512

  .ARM.exidx : ALIGN(4)
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > MFlash512

  /* The initial values of .data follow everything else in flash. */
  . = ALIGN(4);
  _etext = .;

  .data : AT(_etext) ALIGN(4)
  {
    _data = .;
    *(vtable)
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    _edata = .;
  } > RamLoc32

  .bss (NOLOAD) : ALIGN(4)
  {
    _bss = .;
    __bss_start__ = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = .;
  } > RamLoc32

  /* newlib's sbrk hands out memory from here up towards the main stack. */
  PROVIDE(end = _ebss);
  PROVIDE(_end = _ebss);

  ASSERT(_etext + (_edata - _data) <= ORIGIN(MFlash512) + LENGTH(MFlash512),
         "code and initial data do not fit in flash")

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
