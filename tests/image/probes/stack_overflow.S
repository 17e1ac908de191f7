/* SPDX-License-Identifier: MIT */
@ A task that overflows its stack, laid out as the kernel lays one out: a
@ task control block (pxStack at +48, the name at +52) that pxCurrentTCB
@ points to, and a 256-byte stack filled with 0xA5 in a heap block whose
@ 16-byte header (the block's size at +4) lies just below it. The task runs
@ on PSP, yields once with its stack intact (PendSV returns to it), then
@ pushes 320 bytes, past its stack and over the header below, and yields
@ again: that switch finds the overflow. The image also carries the two
@ task functions whose literal pools hold the group tag, so a node of the
@ simulator runs it as an image node of that group.
#include "probe.inc"
        VECTORS pendsv=pendsv_handler
        UNEXPECTED

        .equ STACK_BYTES, 256
        .equ ICSR, 0xE000ED04
        .equ PENDSVSET, 0x10000000

FUNC reset
        ldr r0, =task_stack             @ the kernel's fill
        ldr r1, =task_stack_end
        ldr r2, =0xA5A5A5A5
1:      str r2, [r0], #4
        cmp r0, r1
        blo 1b
        ldr r0, =task_header            @ heap_2: header + stack, the block's size
        ldr r1, =(16 + STACK_BYTES)
        str r1, [r0, #4]
        ldr r0, =tcb
        ldr r1, =task_stack
        str r1, [r0, #48]
        movs r1, #1
        str r1, [r0, #44]
        ldr r2, =task_name
        ldr r3, [r2]
        str r3, [r0, #52]
        ldr r3, [r2, #4]
        str r3, [r0, #56]
        ldr r3, [r2, #8]
        str r3, [r0, #60]
        ldr r1, =pxCurrentTCB
        str r0, [r1]
        ldr r0, =switches
        movs r1, #0
        str r1, [r0]
        ldr r0, =task_stack_end         @ thread mode on PSP, the task's stack
        msr psp, r0
        movs r0, #2
        msr control, r0
        isb

        @ The task: a first yield with 32 bytes in use.
        push {r0-r3, r5-r7, lr}
        bl yield
        @ Then 320 bytes more: 96 past the stack's lowest word.
        movs r4, #10
2:      push {r0-r3, r5-r7, lr}
        subs r4, #1
        bne 2b
        bl yield
3:      b 3b

FUNC yield
        ldr r0, =ICSR
        ldr r1, =PENDSVSET
        str r1, [r0]
        dsb
        isb
        bx lr

FUNC pendsv_handler
        ldr r0, =switches
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        cmp r1, #2
        bge 4f
        bx lr                           @ back to the task
4:      FINISH

@ The task functions of the firmware, as the group tag is read from them.
        .text
        .global vGestionLeds
        .type vGestionLeds, %function
        .thumb_func
vGestionLeds:
        ldr r0, 5f
        bx lr
        .align 2
5:      .word group_tag
        .size vGestionLeds, . - vGestionLeds

        .global vGestionWifly
        .type vGestionWifly, %function
        .thumb_func
vGestionWifly:
        ldr r0, 6f
        bx lr
        .align 2
6:      .word group_tag
        .size vGestionWifly, . - vGestionWifly
        .ltorg

        .section .rodata
        .align 2
task_name: .asciz "probe task"
        .space 1
group_tag: .asciz GROUP_TAG

        .bss
        .align 3
        .global pxCurrentTCB, tcb, switches, guard, task_header, task_stack, task_stack_end
pxCurrentTCB: .space 4
switches:     .space 4
tcb:          .space 76
        .align 3
guard:        .space 128
task_header:  .space 16
task_stack:   .space STACK_BYTES
task_stack_end:
