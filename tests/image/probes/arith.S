@ Arithmetic and flags, IT blocks, exclusive access, divide: each result in
@ a word of `results`.
#include "probe.inc"
        VECTORS
        UNEXPECTED

FUNC reset
        ldr r7, =results
        @ 0: a sum by a loop with flags (10 + 9 + ... + 1)
        movs r0, #10
        movs r1, #0
1:      adds r1, r1, r0
        subs r0, #1
        bne 1b
        str r1, [r7, #0]
        @ 4: carry and overflow of 0x7FFFFFFF + 1: N and V set, C clear
        ldr r0, =0x7FFFFFFF
        adds r0, r0, #1
        mrs r2, apsr
        lsrs r2, r2, #28
        str r2, [r7, #4]
        @ 8: 64-bit add with carry: 0xFFFFFFFF_FFFFFFFF + 1 -> high word 0
        mvn r0, #0
        mvn r1, #0
        adds r0, r0, #1
        adc r1, r1, #0
        str r1, [r7, #8]
        @ 12: IT blocks: max(17, 42) by ITE, then a clamp by IT GT
        movs r0, #17
        movs r1, #42
        cmp r0, r1
        ite gt
        movgt r2, r0
        movle r2, r1
        cmp r2, #40
        it gt
        movgt r2, #40
        str r2, [r7, #12]
        @ 16: LDREX/STREX: the store succeeds (0), the value is incremented
        ldr r3, =shared
        movs r0, #5
        str r0, [r3]
        ldrex r0, [r3]
        adds r0, #1
        strex r4, r0, [r3]
        ldr r5, [r3]
        lsls r4, r4, #16
        orrs r4, r5
        str r4, [r7, #16]
        @ 20: a STREX after CLREX fails (1)
        ldrex r0, [r3]
        clrex
        strex r4, r0, [r3]
        str r4, [r7, #20]
        @ 24, 28, 32: UDIV 100 / 7, SDIV -100 / 7, UDIV by 0 (0: no trap)
        movs r0, #100
        movs r1, #7
        udiv r2, r0, r1
        str r2, [r7, #24]
        rsbs r0, r0, #0
        sdiv r2, r0, r1
        str r2, [r7, #28]
        movs r1, #0
        udiv r2, r0, r1
        str r2, [r7, #32]
        @ 36: CLZ, RBIT-free bit work: clz(0x00010000) = 15, ubfx
        ldr r0, =0x00010000
        clz r1, r0
        ldr r0, =0x12345678
        ubfx r2, r0, #8, #8
        lsls r1, r1, #8
        orrs r1, r2
        str r1, [r7, #36]
        @ 40: TBB picks the third case
        movs r0, #2
        tbb [pc, r0]
2:      .byte (3f - 2b) / 2, (4f - 2b) / 2, (5f - 2b) / 2, 0
3:      movs r1, #0xA
        b 6f
4:      movs r1, #0xB
        b 6f
5:      movs r1, #0xC
6:      str r1, [r7, #40]
        @ 44: long multiply 0x10000 * 0x10000 -> high word 1
        ldr r0, =0x10000
        umull r1, r2, r0, r0
        str r2, [r7, #44]
        FINISH
        .ltorg

        .bss
        .align 3
        .global results
results: .space 48
shared:  .space 4
