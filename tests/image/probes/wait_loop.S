@ A wait loop of loads and compares on a flag the SysTick handler sets, as
@ a kernel's idle task waits: 20 ticks of 1 ms, each waited for in the loop.
#include "probe.inc"
        VECTORS systick=systick_handler
        UNEXPECTED

FUNC reset
        ldr r0, =ticks
        movs r1, #0
        str r1, [r0]
        ldr r0, =SYST_RVR
        ldr r1, =3999
        str r1, [r0]
        ldr r0, =SYST_CVR
        str r1, [r0]
        ldr r0, =SYST_CSR
        movs r1, #7
        str r1, [r0]
        ldr r4, =ticks
        movs r6, #0
1:      adds r6, #1                     @ the waits done
        cmp r6, #21
        beq 3f
2:      ldr r5, [r4]                    @ the wait: loads and a compare
        cmp r5, r6
        blt 2b
        b 1b
3:      ldr r0, =SYST_CSR
        movs r1, #0
        str r1, [r0]
        ldr r0, =SYST_CVR
        ldr r1, [r0]
        ldr r0, =end_ticks
        ldr r1, [r4]
        str r1, [r0]
        FINISH

FUNC systick_handler
        ldr r0, =ticks
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        bx lr
        .ltorg

        .bss
        .align 2
        .global ticks, end_ticks
ticks:     .space 4
end_ticks: .space 4
