@ A load from an address where nothing is mapped, at `fault_here`.
#include "probe.inc"
        VECTORS
        UNEXPECTED
FUNC reset
        ldr r0, =0x30000000
        .global fault_here
fault_here:
        ldr r1, [r0]
        b .
        .ltorg
