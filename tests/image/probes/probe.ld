/* Bare-metal probe programs for the instruction-level core: flash at 0,
 * local SRAM at 0x10000000, the main stack from its top. Results live in
 * .bss, which no start-up code clears (the probes write what they report). */
MEMORY
{
  flash (rx)  : ORIGIN = 0x00000000, LENGTH = 512K
  ram   (rwx) : ORIGIN = 0x10000000, LENGTH = 32K
}
ENTRY(reset)
_stack_top = ORIGIN(ram) + LENGTH(ram);
SECTIONS
{
  .isr_vector 0 : { KEEP(*(.isr_vector)) } > flash
  .text : ALIGN(4) { *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > flash
  .bss (NOLOAD) : ALIGN(8) { *(.bss .bss.*) *(COMMON) . = ALIGN(8); _ebss = .; } > ram
}
