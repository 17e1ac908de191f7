/* SPDX-License-Identifier: MIT */
@ A kernel's tick: a thread on its process stack counts in a loop; the
@ SysTick handler (every 100 us) pends PendSV, the lowest priority, which
@ is taken as SysTick returns (tail-chained), before the thread runs again,
@ on the same frame.
@   ticks, pendsvs: handlers run
@   chained: PendSV entries that found the thread's counter as SysTick left
@            it and the same stacked return address
@   pendsv_lr: EXC_RETURN in the last PendSV (to thread mode, PSP)
@   cvr_sum: SysTick's current value as each PendSV starts, summed (the
@            time of the entry, to the cycle)
@   handler_control: CONTROL as the handlers read it, OR-ed (SPSEL reads 0
@            in handler mode)
@   thread_control: CONTROL as the thread reads it after the ticks
#include "probe.inc"
        VECTORS pendsv=pendsv_handler, systick=systick_handler
        UNEXPECTED

FUNC reset
        ldr r0, =ticks          @ RAM is painted at power-up: clear the words
        movs r1, #0
        movs r2, #10
2:      str r1, [r0], #4
        subs r2, #1
        bne 2b
        ldr r0, =SCB_SHPR3
        ldr r1, =0x00F80000     @ PendSV 0xF8 (lowest), SysTick 0
        str r1, [r0]
        ldr r0, =psp_top
        msr psp, r0
        movs r0, #2             @ SPSEL: thread mode on PSP
        msr control, r0
        isb
        ldr r0, =SYST_RVR
        ldr r1, =399            @ 100 us at the 4 MHz reset clock
        str r1, [r0]
        ldr r0, =SYST_CVR
        str r1, [r0]
        ldr r0, =SYST_CSR
        movs r1, #7
        str r1, [r0]
        ldr r4, =count
        ldr r6, =ticks
        movs r5, #0
1:      adds r5, #1
        str r5, [r4]
        ldr r0, [r6]
        cmp r0, #20
        blt 1b
        ldr r0, =SYST_CSR
        movs r1, #0
        str r1, [r0]
        mrs r0, control
        ldr r1, =thread_control
        str r0, [r1]
        movs r0, #0
        msr control, r0
        isb
        FINISH

FUNC systick_handler
        ldr r0, =ticks
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        ldr r0, =count
        ldr r1, [r0]
        ldr r2, =tick_count
        str r1, [r2]            @ the thread's counter as the tick found it
        mrs r3, psp
        ldr r1, [r3, #24]       @ the stacked return address
        ldr r2, =tick_pc
        str r1, [r2]
        mrs r0, control
        ldr r1, =handler_control
        ldr r2, [r1]
        orrs r2, r0
        str r2, [r1]
        ldr r0, =SCB_ICSR
        mov r1, #(1 << 28)      @ PENDSVSET
        str r1, [r0]
        bx lr

FUNC pendsv_handler
        ldr r0, =SYST_CVR
        ldr r0, [r0]
        ldr r1, =cvr_sum
        ldr r2, [r1]
        add r2, r0
        str r2, [r1]
        ldr r0, =pendsvs
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        ldr r0, =pendsv_lr
        str lr, [r0]
        mrs r0, control
        ldr r1, =handler_control
        ldr r2, [r1]
        orrs r2, r0
        str r2, [r1]
        ldr r0, =count
        ldr r1, [r0]
        ldr r2, =tick_count
        ldr r2, [r2]
        cmp r1, r2
        bne 1f
        mrs r3, psp
        ldr r1, [r3, #24]
        ldr r2, =tick_pc
        ldr r2, [r2]
        cmp r1, r2
        bne 1f
        ldr r0, =chained
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
1:      bx lr
        .ltorg

        .bss
        .align 3
        .global ticks, pendsvs, chained, pendsv_lr, handler_control, thread_control, cvr_sum
ticks:           .space 4
pendsvs:         .space 4
chained:         .space 4
pendsv_lr:       .space 4
handler_control: .space 4
thread_control:  .space 4
count:           .space 4
tick_count:      .space 4
tick_pc:         .space 4
cvr_sum:         .space 4
        .align 3
psp_stack:       .space 256
psp_top:
