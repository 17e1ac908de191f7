// SPDX-License-Identifier: MIT
/*
 * Reset and exception entry of the LPC1769.
 *
 * The vector table g_pfnVectors (51 words: the initial main stack pointer, the
 * 15 Cortex-M3 system vectors and the 35 LPC17xx interrupt vectors) sits in
 * section .isr_vector, which the linker script places at address 0 of flash.
 * Fault handlers and interrupt entries are weak, so a module binds a vector by
 * defining a function of the same name (the UART driver defines
 * UART0_IRQHandler .. UART3_IRQHandler). The SVCall, PendSV and SysTick slots
 * name the kernel port's handlers directly.
 *
 * Slot 7 is the valid-code checksum the boot ROM checks (the first eight words
 * must sum to zero). It is 0 here; the build writes it into vaivel.bin.
 */
#include <stdint.h>

#include "lpc17xx.h"

extern "C" {

/* Symbols of the linker script (platform/lpc1769.ld). */
extern uint32_t _etext; /* flash address of the initial values of .data */
extern uint32_t _data;  /* start of .data in local SRAM */
extern uint32_t _edata; /* end of .data */
extern uint32_t _bss;   /* start of .bss (zero-initialised data, kernel heap) */
extern uint32_t _ebss;  /* end of .bss */
/* Top end of local SRAM, the initial main stack pointer. Declared as a
 * function so that its address is a value of the table's element type. */
extern void _vStackTop(void);

/* The C library's start-up: runs the C++ static constructors (.preinit_array,
 * _init, .init_array). Then main. */
void __libc_init_array(void);
int main(void);

/* Handlers of the kernel port (portable/GCC/ARM_CM3/port.c). */
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);

void ResetISR(void);

/* Fault handlers: each stops in an endless loop of its own, so a debugger
 * shows at once which fault was taken. */
__attribute__((weak)) void NMI_Handler(void) {
  for (;;) {
    __asm volatile("");
  }
}

__attribute__((weak)) void HardFault_Handler(void) {
  for (;;) {
    __asm volatile("");
  }
}

__attribute__((weak)) void MemManage_Handler(void) {
  for (;;) {
    __asm volatile("");
  }
}

__attribute__((weak)) void BusFault_Handler(void) {
  for (;;) {
    __asm volatile("");
  }
}

__attribute__((weak)) void UsageFault_Handler(void) {
  for (;;) {
    __asm volatile("");
  }
}

__attribute__((weak)) void DebugMon_Handler(void) {
  for (;;) {
    __asm volatile("");
  }
}

/* Every interrupt nobody binds ends here. */
void IntDefaultHandler(void) {
  for (;;) {
    __asm volatile("");
  }
}

#define VAIVEL_DEFAULT_IRQ(name) void name(void) __attribute__((weak, alias("IntDefaultHandler")))

VAIVEL_DEFAULT_IRQ(WDT_IRQHandler);
VAIVEL_DEFAULT_IRQ(TIMER0_IRQHandler);
VAIVEL_DEFAULT_IRQ(TIMER1_IRQHandler);
VAIVEL_DEFAULT_IRQ(TIMER2_IRQHandler);
VAIVEL_DEFAULT_IRQ(TIMER3_IRQHandler);
VAIVEL_DEFAULT_IRQ(UART0_IRQHandler);
VAIVEL_DEFAULT_IRQ(UART1_IRQHandler);
VAIVEL_DEFAULT_IRQ(UART2_IRQHandler);
VAIVEL_DEFAULT_IRQ(UART3_IRQHandler);
VAIVEL_DEFAULT_IRQ(PWM1_IRQHandler);
VAIVEL_DEFAULT_IRQ(I2C0_IRQHandler);
VAIVEL_DEFAULT_IRQ(I2C1_IRQHandler);
VAIVEL_DEFAULT_IRQ(I2C2_IRQHandler);
VAIVEL_DEFAULT_IRQ(SPI_IRQHandler);
VAIVEL_DEFAULT_IRQ(SSP0_IRQHandler);
VAIVEL_DEFAULT_IRQ(SSP1_IRQHandler);
VAIVEL_DEFAULT_IRQ(PLL0_IRQHandler);
VAIVEL_DEFAULT_IRQ(RTC_IRQHandler);
VAIVEL_DEFAULT_IRQ(EINT0_IRQHandler);
VAIVEL_DEFAULT_IRQ(EINT1_IRQHandler);
VAIVEL_DEFAULT_IRQ(EINT2_IRQHandler);
VAIVEL_DEFAULT_IRQ(EINT3_IRQHandler);
VAIVEL_DEFAULT_IRQ(ADC_IRQHandler);
VAIVEL_DEFAULT_IRQ(BOD_IRQHandler);
VAIVEL_DEFAULT_IRQ(USB_IRQHandler);
VAIVEL_DEFAULT_IRQ(CAN_IRQHandler);
VAIVEL_DEFAULT_IRQ(DMA_IRQHandler);
VAIVEL_DEFAULT_IRQ(I2S_IRQHandler);
VAIVEL_DEFAULT_IRQ(ENET_IRQHandler);
VAIVEL_DEFAULT_IRQ(RIT_IRQHandler);
VAIVEL_DEFAULT_IRQ(MCPWM_IRQHandler);
VAIVEL_DEFAULT_IRQ(QEI_IRQHandler);
VAIVEL_DEFAULT_IRQ(PLL1_IRQHandler);
VAIVEL_DEFAULT_IRQ(USBActivity_IRQHandler);
VAIVEL_DEFAULT_IRQ(CANActivity_IRQHandler);

#undef VAIVEL_DEFAULT_IRQ

typedef void (*vector_entry_t)(void);

#define VAIVEL_VECTOR_WORDS 51

extern vector_entry_t const g_pfnVectors[VAIVEL_VECTOR_WORDS];

__attribute__((section(".isr_vector"), used)) vector_entry_t const g_pfnVectors[VAIVEL_VECTOR_WORDS] = {
    /* Cortex-M3 core */
    _vStackTop,          /* 0: initial main stack pointer */
    ResetISR,            /* 1: reset */
    NMI_Handler,         /* 2 */
    HardFault_Handler,   /* 3 */
    MemManage_Handler,   /* 4 */
    BusFault_Handler,    /* 5 */
    UsageFault_Handler,  /* 6 */
    0,                   /* 7: valid-code checksum, written into the image by the build */
    0,                   /* 8: reserved */
    0,                   /* 9: reserved */
    0,                   /* 10: reserved */
    vPortSVCHandler,     /* 11: SVCall */
    DebugMon_Handler,    /* 12 */
    0,                   /* 13: reserved */
    xPortPendSVHandler,  /* 14: PendSV */
    xPortSysTickHandler, /* 15: SysTick */

    /* LPC17xx interrupts, in IRQ number order */
    WDT_IRQHandler,         /* 0 */
    TIMER0_IRQHandler,      /* 1 */
    TIMER1_IRQHandler,      /* 2 */
    TIMER2_IRQHandler,      /* 3 */
    TIMER3_IRQHandler,      /* 4 */
    UART0_IRQHandler,       /* 5 */
    UART1_IRQHandler,       /* 6 */
    UART2_IRQHandler,       /* 7 */
    UART3_IRQHandler,       /* 8 */
    PWM1_IRQHandler,        /* 9 */
    I2C0_IRQHandler,        /* 10 */
    I2C1_IRQHandler,        /* 11 */
    I2C2_IRQHandler,        /* 12 */
    SPI_IRQHandler,         /* 13 */
    SSP0_IRQHandler,        /* 14 */
    SSP1_IRQHandler,        /* 15 */
    PLL0_IRQHandler,        /* 16 */
    RTC_IRQHandler,         /* 17 */
    EINT0_IRQHandler,       /* 18 */
    EINT1_IRQHandler,       /* 19 */
    EINT2_IRQHandler,       /* 20 */
    EINT3_IRQHandler,       /* 21 */
    ADC_IRQHandler,         /* 22 */
    BOD_IRQHandler,         /* 23 */
    USB_IRQHandler,         /* 24 */
    CAN_IRQHandler,         /* 25 */
    DMA_IRQHandler,         /* 26 */
    I2S_IRQHandler,         /* 27 */
    ENET_IRQHandler,        /* 28 */
    RIT_IRQHandler,         /* 29 */
    MCPWM_IRQHandler,       /* 30 */
    QEI_IRQHandler,         /* 31 */
    PLL1_IRQHandler,        /* 32 */
    USBActivity_IRQHandler, /* 33 */
    CANActivity_IRQHandler, /* 34 */
};

/* The interrupt part of the table must line up with the IRQ numbers. */
static_assert(16 + CANActivity_IRQn + 1 == VAIVEL_VECTOR_WORDS, "vector table size");

/*
 * Reset: copy the initial values of .data from flash to the start of local
 * SRAM, zero .bss, set the clocks, then newlib's __libc_init_array (static
 * constructors) and main. main never returns; if it did, stop here.
 *
 * The compiler may turn the two loops into calls of memcpy and memset; both
 * use nothing but their arguments and the stack, so they are safe here.
 *
 * newlib's own _start (crt0) is not used: it would move the stack pointer to
 * its __stack symbol, clear .bss a second time and register exit handlers
 * that this firmware never runs.
 */
void ResetISR(void) {
  const uint32_t *src = &_etext;
  for (uint32_t *dst = &_data; dst < &_edata;) {
    *dst++ = *src++;
  }
  for (uint32_t *dst = &_bss; dst < &_ebss;) {
    *dst++ = 0;
  }

  SystemInit();

  __libc_init_array();
  main();

  for (;;) {
    __asm volatile("");
  }
}

} /* extern "C" */
