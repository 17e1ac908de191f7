@ A UART interrupt driving output: UART3 at 62500 baud (1 MHz peripheral
@ clock from the 4 MHz internal oscillator, divisor 1) sends "PROBE OK\r\n",
@ one byte per THRE interrupt; the main code sleeps in WFI until the
@ handler has sent the last byte.
#include "probe.inc"
        VECTORS uart3=uart3_handler
        UNEXPECTED

FUNC reset
        ldr r0, =PCONP
        ldr r1, [r0]
        orr r1, r1, #(1 << 25)          @ UART3 powered
        str r1, [r0]
        ldr r0, =PINSEL0
        ldr r1, [r0]
        orr r1, r1, #0xA                @ P0.0 TXD3, P0.1 RXD3
        str r1, [r0]
        ldr r0, =UART3
        movs r1, #0x83                  @ 8N1, DLAB
        str r1, [r0, #0x0C]
        movs r1, #1
        str r1, [r0, #0x00]             @ DLL
        movs r1, #0
        str r1, [r0, #0x04]             @ DLM
        movs r1, #0x03
        str r1, [r0, #0x0C]             @ DLAB off
        movs r1, #0x07
        str r1, [r0, #0x08]             @ FIFOs on and reset
        ldr r2, =next
        ldr r1, =text
        str r1, [r2]
        movs r1, #0
        ldr r2, =irq_count
        str r1, [r2]
        ldr r2, =sent_all
        str r1, [r2]
        ldr r1, =NVIC_ISER0
        mov r3, #(1 << 8)               @ UART3 is interrupt 8
        str r3, [r1]
        movs r1, #0x02                  @ THRE interrupt: pends at once
        str r1, [r0, #0x04]
1:      ldr r1, =sent_all
        ldr r1, [r1]
        cmp r1, #0
        bne 2f
        wfi
        b 1b
2:      FINISH

FUNC uart3_handler
        ldr r0, =UART3
        ldr r1, [r0, #0x08]             @ IIR: acknowledges THRE
        ldr r2, =next
        ldr r3, [r2]
        ldrb r1, [r3], #1
        cbz r1, 1f
        str r1, [r0, #0x00]             @ THR
        str r3, [r2]
        ldr r1, =irq_count
        ldr r3, [r1]
        adds r3, #1
        str r3, [r1]
        bx lr
1:      movs r1, #0
        str r1, [r0, #0x04]             @ IER: no more interrupts
        ldr r1, =sent_all
        movs r3, #1
        str r3, [r1]
        bx lr
        .ltorg

        .section .rodata
text:   .asciz "PROBE OK\r\n"

        .bss
        .align 2
        .global irq_count, sent_all
next:      .space 4
irq_count: .space 4
sent_all:  .space 4
