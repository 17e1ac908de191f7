@ SVC from thread mode on MSP, then a PendSV context switch between two
@ tasks on their own process stacks, as a kernel does it.
@   svc_seen: IPSR in the handler (11) | EXC_RETURN low byte << 8
@   svc_r0: R0 after the SVC (the handler's value 0x55 written to the frame)
@   turns[]: which task ran at each of 6 turns (A = 1, B = 2)
@   kept: 0x600D when each task's R4..R11 survived its switches
#include "probe.inc"
        VECTORS svc=svc_handler, pendsv=pendsv_handler
        UNEXPECTED

FUNC reset
        movs r0, #0
        ldr r1, =kept
        str r0, [r1]
        ldr r1, =kept_bad
        str r0, [r1]
        movs r0, #0x11
        svc 7
        ldr r1, =svc_r0
        str r0, [r1]
        @ Two tasks: an initial frame on each stack, as the first switch
        @ will unstack it; task B's stack is left 4 bytes off 8-byte
        @ alignment so its frames carry the realignment bit.
        ldr r0, =stack_a_top
        ldr r1, =task_a
        bl make_frame
        ldr r2, =psp_a
        str r0, [r2]
        ldr r0, =stack_b_top
        subs r0, #4
        ldr r1, =task_b
        bl make_frame
        ldr r2, =psp_b
        str r0, [r2]
        ldr r0, =current
        movs r1, #0
        str r1, [r0]
        ldr r0, =turn
        str r1, [r0]
        @ Start task A: PSP to its context, SPSEL, then pend PendSV.
        ldr r0, =stack_a_top    @ task A starts afresh on its stack
        msr psp, r0
        movs r0, #2
        msr control, r0
        isb
        ldr r0, =task_a
        orr r0, r0, #1
        bx r0

@ r0 = stack top, r1 = entry: pushes a hardware frame and R4..R11 (zeros).
FUNC make_frame
        ldr r2, =0x01000000     @ xPSR: Thumb
        str r2, [r0, #-4]!
        str r1, [r0, #-4]!      @ PC
        movs r2, #0
        mvn r3, #0
        str r3, [r0, #-4]!      @ LR
        str r2, [r0, #-4]!      @ R12
        str r2, [r0, #-4]!      @ R3
        str r2, [r0, #-4]!      @ R2
        str r2, [r0, #-4]!      @ R1
        str r2, [r0, #-4]!      @ R0
        movs r3, #8
1:      str r2, [r0, #-4]!
        subs r3, #1
        bne 1b
        bx lr

@ Each task marks its turn, checks its callee-saved registers, yields.
        .macro TASK name, mark, seed
FUNC \name
        ldr r4, =\seed
        adds r5, r4, #1
        adds r6, r4, #2
        adds r7, r4, #3
        add r8, r4, #4
        add r9, r4, #5
        add r10, r4, #6
        add r11, r4, #7
1:      ldr r0, =turn
        ldr r1, [r0]
        cmp r1, #6
        bge 3f
        ldr r2, =turns
        movs r3, #\mark
        str r3, [r2, r1, lsl #2]
        adds r1, #1
        str r1, [r0]
        @ The registers must be intact after every switch.
        ldr r0, =\seed
        cmp r4, r0
        bne 2f
        add r0, r0, #7
        cmp r11, r0
        bne 2f
        sub r0, r11, r10
        cmp r0, #1
        bne 2f
        ldr r0, =SCB_ICSR
        mov r1, #(1 << 28)      @ PENDSVSET
        str r1, [r0]
        dsb
        isb
        b 1b
2:      ldr r0, =kept_bad
        str r4, [r0]
        b 1b
3:      ldr r0, =kept_bad
        ldr r0, [r0]
        cmp r0, #0
        bne 4f
        ldr r0, =kept
        ldr r1, =0x600D
        str r1, [r0]
4:      svc 1                   @ back to the probe's end
        .endm
        TASK task_a, 1, 0xA0000000
        TASK task_b, 2, 0xB0000000

FUNC svc_handler
        tst lr, #4              @ the caller's frame: MSP or PSP
        ite eq
        mrseq r3, msp
        mrsne r3, psp
        ldr r1, [r3, #24]       @ the stacked return address
        subs r1, #2
        ldrb r1, [r1]           @ the SVC number
        cmp r1, #7
        bne 1f
        mrs r0, ipsr
        and r2, lr, #0xFF
        orr r0, r0, r2, lsl #8
        ldr r2, =svc_seen
        str r0, [r2]
        movs r0, #0x55
        str r0, [r3]            @ the caller's R0
        bx lr
1:      @ svc 1 from a task: return to `finish`, thread mode on MSP, with
        @ a frame made for it.
        mrs r0, msp
        subs r0, #32
        ldr r1, =finish
        bic r1, r1, #1
        str r1, [r0, #24]
        ldr r1, =0x01000000
        str r1, [r0, #28]
        msr msp, r0
        ldr lr, =0xFFFFFFF9
        bx lr

FUNC finish
        movs r0, #0
        msr control, r0
        isb
        FINISH

FUNC pendsv_handler
        mrs r0, psp
        stmdb r0!, {r4-r11}
        ldr r1, =current
        ldr r2, [r1]
        ldr r3, =psp_a
        cmp r2, #0
        it ne
        ldrne r3, =psp_b
        str r0, [r3]
        eor r2, r2, #1
        str r2, [r1]
        ldr r3, =psp_a
        cmp r2, #0
        it ne
        ldrne r3, =psp_b
        ldr r0, [r3]
        ldmia r0!, {r4-r11}
        msr psp, r0
        bx lr
        .ltorg

        .bss
        .align 3
        .global svc_seen, svc_r0, turns, kept, kept_bad
svc_seen: .space 4
svc_r0:   .space 4
turns:    .space 24
kept:     .space 4
kept_bad: .space 4
turn:     .space 4
current:  .space 4
psp_a:    .space 4
psp_b:    .space 4
        .align 3
stack_a:  .space 256
stack_a_top:
stack_b:  .space 256
stack_b_top:
