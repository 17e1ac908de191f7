/* SPDX-License-Identifier: MIT */
@ Counted delay loops of the shapes compilers make, with the SysTick running
@ every 100 us so that its interrupts land inside them: a counter in a
@ stack slot (a `volatile` loop variable), a register counting down, a
@ signed bound counted up to, a CBZ countdown, and a loop that leaves on
@ equality; then a loop that polls a register, which no proof takes. Each one's results (counter, registers, flags) are stored.
#include "probe.inc"
        VECTORS systick=systick_handler
        UNEXPECTED

FUNC reset
        ldr r0, =ticks
        movs r1, #0
        str r1, [r0]
        ldr r0, =SYST_RVR
        ldr r1, =399                    @ 100 us at 4 MHz
        str r1, [r0]
        ldr r0, =SYST_CVR
        str r1, [r0]
        ldr r0, =SYST_CSR
        movs r1, #7
        str r1, [r0]
        ldr r7, =results

        @ 1. A volatile stack slot counted up to a bound in r1.
        sub sp, #8
        ldr r1, =20000
        movs r0, #0
        str r0, [sp, #4]
1:      ldr r3, [sp, #4]
        cmp r1, r3
        bhi 2f
        b 3f
2:      nop
        ldr r3, [sp, #4]
        adds r3, #1
        str r3, [sp, #4]
        b 1b
3:      ldr r0, [sp, #4]
        str r0, [r7, #0]
        str r3, [r7, #4]
        mrs r0, apsr
        str r0, [r7, #8]
        add sp, #8

        @ 2. A register counting down to zero, the flags of SUBS.
        ldr r0, =30001
4:      subs r0, #1
        bne 4b
        str r0, [r7, #12]
        mrs r0, apsr
        str r0, [r7, #16]

        @ 3. A signed count from -5000 up to 7000 with a step of 3.
        ldr r2, =-5000
        ldr r5, =7000
5:      adds r2, #3
        cmp r2, r5
        blt 5b
        str r2, [r7, #20]

        @ 4. CBZ out of a register counted down by two.
        ldr r4, =40000
6:      subs r4, r4, #2
        cbz r4, 8f
        b 6b
8:      str r4, [r7, #24]

        @ 5. Counting up until equal to a bound kept in memory.
        ldr r6, =bound
        ldr r1, =12345
        str r1, [r6]
        movs r2, #0
7:      adds r2, #1
        ldr r1, [r6]
        cmp r2, r1
        bne 7b
        str r2, [r7, #28]

        @ 6. Not a counted loop: it reads a register of the SysTick (the bus
        @ sees a poll) and stores what it read, 50 turns.
        ldr r0, =SYST_RVR
        ldr r2, =bound
        movs r3, #50
9:      ldr r1, [r0]
        str r1, [r2]
        subs r3, #1
        bne 9b

        ldr r0, =SYST_CSR
        movs r1, #0
        str r1, [r0]
        ldr r0, =ticks
        ldr r1, [r0]
        str r1, [r7, #32]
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
        .global ticks, results, bound
ticks:   .space 4
bound:   .space 4
results: .space 40
