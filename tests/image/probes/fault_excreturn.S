@ An SVC handler that returns with a bad EXC_RETURN (0xFFFFFFF5) at
@ `fault_here`.
#include "probe.inc"
        VECTORS svc=svc_handler
        UNEXPECTED
FUNC reset
        svc 0
        b .
FUNC svc_handler
        ldr r0, =0xFFFFFFF5
        .global fault_here
fault_here:
        bx r0
        .ltorg
