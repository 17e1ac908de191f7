@ An undefined instruction at `fault_here`.
#include "probe.inc"
        VECTORS
        UNEXPECTED
FUNC reset
        movs r0, #1
        movs r1, #2
        .global fault_here
fault_here:
        udf #0
        b .
