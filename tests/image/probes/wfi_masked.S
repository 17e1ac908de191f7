@ WFI with interrupts masked wakes when its interrupt pends: SysTick (every
@ 4000 cycles of the 4 MHz clock, 1 ms) pends while PRIMASK is set; WFI
@ wakes, the probe notes that the handler has not run yet, unmasks, and the
@ handler runs at once.
#include "probe.inc"
        VECTORS systick=systick_handler
        UNEXPECTED

FUNC reset
        ldr r0, =ticks
        movs r1, #0
        str r1, [r0]
        cpsid i
        ldr r0, =SYST_RVR
        ldr r1, =3999
        str r1, [r0]
        ldr r0, =SYST_CVR
        str r1, [r0]
        ldr r0, =SYST_CSR
        movs r1, #7                     @ core clock, interrupt, on
        str r1, [r0]
        wfi
        ldr r0, =ticks                  @ awake, masked: the handler waits
        ldr r1, [r0]
        ldr r2, =ticks_at_wake
        str r1, [r2]
        ldr r0, =SYST_CVR               @ the counter's value at the wake
        ldr r1, [r0]
        ldr r2, =cvr_at_wake
        str r1, [r2]
        cpsie i
        nop
        ldr r0, =ticks
        ldr r1, [r0]
        ldr r2, =ticks_after_unmask
        str r1, [r2]
        ldr r0, =SYST_CSR
        movs r1, #0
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
        .global ticks, ticks_at_wake, ticks_after_unmask, cvr_at_wake
ticks:              .space 4
ticks_at_wake:      .space 4
ticks_after_unmask: .space 4
cvr_at_wake:        .space 4
