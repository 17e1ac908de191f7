@ A read of a register no model implements (UART0 offset 0xF0).
#include "probe.inc"
        VECTORS
        UNEXPECTED
FUNC reset
        ldr r0, =0x4000C0F0
        .global fault_here
fault_here:
        ldr r1, [r0]
        b .
        .ltorg
