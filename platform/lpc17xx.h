// SPDX-License-Identifier: MIT
/*
 * LPC1769 register interface: the peripheral blocks, core registers and
 * intrinsics the firmware uses, laid out at the chip's real offsets.
 *
 * One header for both builds. On the target a register is a volatile word at
 * its block's real address. In the simulator (VAIVEL_SIM) a register is a
 * 4-byte object whose reads and writes go to the virtual chip's bus; the bus
 * finds the block and offset from the object's address, so the same source
 * (read-modify-write, pointer arithmetic over data registers) behaves alike.
 * A read whose value is not wanted is still assigned to a variable: a cast
 * of a register to void reads it on the target but not in the simulator.
 */
#ifndef VAIVEL_PLATFORM_LPC17XX_H
#define VAIVEL_PLATFORM_LPC17XX_H

#include <stdint.h>

#if defined(VAIVEL_SIM)
#include "sim_reg.h"
typedef vaivel_sim_reg32 lpc_reg32_t;
typedef vaivel_sim_reg8 lpc_reg8_t;
#else
typedef volatile uint32_t lpc_reg32_t;
typedef volatile uint8_t lpc_reg8_t;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Interrupt numbers: core exceptions negative, LPC17xx sources 0..34 ---- */
typedef enum IRQn {
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WDT_IRQn = 0,
  TIMER0_IRQn = 1,
  TIMER1_IRQn = 2,
  TIMER2_IRQn = 3,
  TIMER3_IRQn = 4,
  UART0_IRQn = 5,
  UART1_IRQn = 6,
  UART2_IRQn = 7,
  UART3_IRQn = 8,
  PWM1_IRQn = 9,
  I2C0_IRQn = 10,
  I2C1_IRQn = 11,
  I2C2_IRQn = 12,
  SPI_IRQn = 13,
  SSP0_IRQn = 14,
  SSP1_IRQn = 15,
  PLL0_IRQn = 16,
  RTC_IRQn = 17,
  EINT0_IRQn = 18,
  EINT1_IRQn = 19,
  EINT2_IRQn = 20,
  EINT3_IRQn = 21,
  ADC_IRQn = 22,
  BOD_IRQn = 23,
  USB_IRQn = 24,
  CAN_IRQn = 25,
  DMA_IRQn = 26,
  I2S_IRQn = 27,
  ENET_IRQn = 28,
  RIT_IRQn = 29,
  MCPWM_IRQn = 30,
  QEI_IRQn = 31,
  PLL1_IRQn = 32,
  USBActivity_IRQn = 33,
  CANActivity_IRQn = 34
} IRQn_Type;

#define __NVIC_PRIO_BITS 5

/* ---- System control (clocks, PLLs, power, peripheral clock select) ---- */
typedef struct {
  lpc_reg32_t FLASHCFG; /* 0x000 */
  lpc_reg32_t RESERVED0[31];
  lpc_reg32_t PLL0CON;  /* 0x080 */
  lpc_reg32_t PLL0CFG;  /* 0x084 */
  lpc_reg32_t PLL0STAT; /* 0x088 */
  lpc_reg32_t PLL0FEED; /* 0x08C */
  lpc_reg32_t RESERVED1[4];
  lpc_reg32_t PLL1CON;  /* 0x0A0 */
  lpc_reg32_t PLL1CFG;  /* 0x0A4 */
  lpc_reg32_t PLL1STAT; /* 0x0A8 */
  lpc_reg32_t PLL1FEED; /* 0x0AC */
  lpc_reg32_t RESERVED2[4];
  lpc_reg32_t PCON;  /* 0x0C0 */
  lpc_reg32_t PCONP; /* 0x0C4 */
  lpc_reg32_t RESERVED3[15];
  lpc_reg32_t CCLKCFG;   /* 0x104 */
  lpc_reg32_t USBCLKCFG; /* 0x108 */
  lpc_reg32_t CLKSRCSEL; /* 0x10C */
  lpc_reg32_t CANSLEEPCLR;  /* 0x110 */
  lpc_reg32_t CANWAKEFLAGS; /* 0x114 */
  lpc_reg32_t RESERVED4[10];
  lpc_reg32_t EXTINT; /* 0x140 */
  lpc_reg32_t RESERVED5;
  lpc_reg32_t EXTMODE;  /* 0x148 */
  lpc_reg32_t EXTPOLAR; /* 0x14C */
  lpc_reg32_t RESERVED6[12];
  lpc_reg32_t RSID; /* 0x180 */
  lpc_reg32_t RESERVED7[7];
  lpc_reg32_t SCS;      /* 0x1A0 */
  lpc_reg32_t IRCTRIM;  /* 0x1A4 */
  lpc_reg32_t PCLKSEL0; /* 0x1A8 */
  lpc_reg32_t PCLKSEL1; /* 0x1AC */
  lpc_reg32_t RESERVED8[4];
  lpc_reg32_t USBIntSt;  /* 0x1C0 */
  lpc_reg32_t DMAREQSEL; /* 0x1C4 */
  lpc_reg32_t CLKOUTCFG; /* 0x1C8 */
} LPC_SC_TypeDef;

/* ---- Pin connect block ---- */
typedef struct {
  lpc_reg32_t PINSEL0; /* 0x00 */
  lpc_reg32_t PINSEL1;
  lpc_reg32_t PINSEL2;
  lpc_reg32_t PINSEL3;
  lpc_reg32_t PINSEL4;
  lpc_reg32_t PINSEL5;
  lpc_reg32_t PINSEL6;
  lpc_reg32_t PINSEL7;
  lpc_reg32_t PINSEL8;
  lpc_reg32_t PINSEL9;
  lpc_reg32_t PINSEL10; /* 0x28 */
  lpc_reg32_t RESERVED0[5];
  lpc_reg32_t PINMODE0; /* 0x40 */
  lpc_reg32_t PINMODE1;
  lpc_reg32_t PINMODE2;
  lpc_reg32_t PINMODE3;
  lpc_reg32_t PINMODE4;
  lpc_reg32_t PINMODE5;
  lpc_reg32_t PINMODE6;
  lpc_reg32_t PINMODE7;
  lpc_reg32_t PINMODE8;
  lpc_reg32_t PINMODE9; /* 0x64 */
  lpc_reg32_t PINMODE_OD0; /* 0x68 */
  lpc_reg32_t PINMODE_OD1;
  lpc_reg32_t PINMODE_OD2;
  lpc_reg32_t PINMODE_OD3;
  lpc_reg32_t PINMODE_OD4; /* 0x78 */
  lpc_reg32_t I2CPADCFG;   /* 0x7C */
} LPC_PINCON_TypeDef;

/* ---- GPIO port (fast registers) ---- */
typedef struct {
  lpc_reg32_t FIODIR; /* 0x00 */
  lpc_reg32_t RESERVED0[3];
  lpc_reg32_t FIOMASK; /* 0x10 */
  lpc_reg32_t FIOPIN;  /* 0x14 */
  lpc_reg32_t FIOSET;  /* 0x18 */
  lpc_reg32_t FIOCLR;  /* 0x1C, write only */
} LPC_GPIO_TypeDef;

/* ---- UART (UART1 adds the modem registers at 0x10 and 0x18) ---- */
typedef struct {
  union {
    lpc_reg32_t RBR; /* 0x00 read, DLAB 0 */
    lpc_reg32_t THR; /* 0x00 write, DLAB 0 */
    lpc_reg32_t DLL; /* 0x00, DLAB 1 */
  };
  union {
    lpc_reg32_t DLM; /* 0x04, DLAB 1 */
    lpc_reg32_t IER; /* 0x04, DLAB 0 */
  };
  union {
    lpc_reg32_t IIR; /* 0x08 read */
    lpc_reg32_t FCR; /* 0x08 write */
  };
  lpc_reg32_t LCR; /* 0x0C */
  lpc_reg32_t MCR; /* 0x10, UART1 only */
  lpc_reg32_t LSR; /* 0x14 */
  lpc_reg32_t MSR; /* 0x18, UART1 only */
  lpc_reg32_t SCR; /* 0x1C */
  lpc_reg32_t ACR; /* 0x20 */
  lpc_reg32_t ICR; /* 0x24 */
  lpc_reg32_t FDR; /* 0x28 */
  lpc_reg32_t RESERVED0;
  lpc_reg32_t TER; /* 0x30 */
} LPC_UART_TypeDef;

/* ---- ADC ---- */
typedef struct {
  lpc_reg32_t ADCR;  /* 0x00 */
  lpc_reg32_t ADGDR; /* 0x04 */
  lpc_reg32_t RESERVED0;
  lpc_reg32_t ADINTEN; /* 0x0C */
  lpc_reg32_t ADDR0;   /* 0x10 */
  lpc_reg32_t ADDR1;
  lpc_reg32_t ADDR2;
  lpc_reg32_t ADDR3;
  lpc_reg32_t ADDR4;
  lpc_reg32_t ADDR5;
  lpc_reg32_t ADDR6;
  lpc_reg32_t ADDR7; /* 0x2C */
  lpc_reg32_t ADSTAT; /* 0x30 */
  lpc_reg32_t ADTRM;  /* 0x34 */
} LPC_ADC_TypeDef;

/* ---- Cortex-M3 core: SysTick, NVIC, system control block ---- */
typedef struct {
  lpc_reg32_t CTRL;  /* 0x00 */
  lpc_reg32_t LOAD;  /* 0x04 */
  lpc_reg32_t VAL;   /* 0x08 */
  lpc_reg32_t CALIB; /* 0x0C */
} SysTick_Type;

typedef struct {
  lpc_reg32_t ISER[8]; /* 0x000 */
  lpc_reg32_t RESERVED0[24];
  lpc_reg32_t ICER[8]; /* 0x080 */
  lpc_reg32_t RESERVED1[24];
  lpc_reg32_t ISPR[8]; /* 0x100 */
  lpc_reg32_t RESERVED2[24];
  lpc_reg32_t ICPR[8]; /* 0x180 */
  lpc_reg32_t RESERVED3[24];
  lpc_reg32_t IABR[8]; /* 0x200 */
  lpc_reg32_t RESERVED4[56];
  lpc_reg8_t IP[240]; /* 0x300, one priority byte per interrupt */
} NVIC_Type;

typedef struct {
  lpc_reg32_t CPUID; /* 0x00 */
  lpc_reg32_t ICSR;  /* 0x04 */
  lpc_reg32_t VTOR;  /* 0x08 */
  lpc_reg32_t AIRCR; /* 0x0C */
  lpc_reg32_t SCR;   /* 0x10 */
  lpc_reg32_t CCR;   /* 0x14 */
  lpc_reg8_t SHP[12]; /* 0x18: priorities of exceptions 4..15 */
  lpc_reg32_t SHCSR; /* 0x24 */
} SCB_Type;

/* SCB_ICSR bits used to pend and clear the system exceptions */
#define SCB_ICSR_PENDSVSET (1UL << 28)
#define SCB_ICSR_PENDSVCLR (1UL << 27)
#define SCB_ICSR_PENDSTSET (1UL << 26)
#define SCB_ICSR_PENDSTCLR (1UL << 25)

/* SysTick CTRL bits */
#define SysTick_CTRL_ENABLE (1UL << 0)
#define SysTick_CTRL_TICKINT (1UL << 1)
#define SysTick_CTRL_CLKSOURCE (1UL << 2)
#define SysTick_CTRL_COUNTFLAG (1UL << 16)

/* ---- Block addresses ---- */
#define LPC_GPIO0_BASE 0x2009C000UL
#define LPC_UART0_BASE 0x4000C000UL
#define LPC_UART1_BASE 0x40010000UL
#define LPC_PINCON_BASE 0x4002C000UL
#define LPC_ADC_BASE 0x40034000UL
#define LPC_UART2_BASE 0x40098000UL
#define LPC_UART3_BASE 0x4009C000UL
#define LPC_SC_BASE 0x400FC000UL
#define SysTick_BASE 0xE000E010UL
#define NVIC_BASE 0xE000E100UL
#define SCB_BASE 0xE000ED00UL

#if defined(VAIVEL_SIM)
#define VAIVEL_BLOCK(type, addr) ((type *)vaivel_sim_block_host(addr))
#else
#define VAIVEL_BLOCK(type, addr) ((type *)(addr))
#endif

#define LPC_GPIO0 VAIVEL_BLOCK(LPC_GPIO_TypeDef, LPC_GPIO0_BASE)
#define LPC_UART0 VAIVEL_BLOCK(LPC_UART_TypeDef, LPC_UART0_BASE)
#define LPC_UART1 VAIVEL_BLOCK(LPC_UART_TypeDef, LPC_UART1_BASE)
#define LPC_UART2 VAIVEL_BLOCK(LPC_UART_TypeDef, LPC_UART2_BASE)
#define LPC_UART3 VAIVEL_BLOCK(LPC_UART_TypeDef, LPC_UART3_BASE)
#define LPC_PINCON VAIVEL_BLOCK(LPC_PINCON_TypeDef, LPC_PINCON_BASE)
#define LPC_ADC VAIVEL_BLOCK(LPC_ADC_TypeDef, LPC_ADC_BASE)
#define LPC_SC VAIVEL_BLOCK(LPC_SC_TypeDef, LPC_SC_BASE)
#define SysTick VAIVEL_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC VAIVEL_BLOCK(NVIC_Type, NVIC_BASE)
#define SCB VAIVEL_BLOCK(SCB_Type, SCB_BASE)

/* A register of a block at a byte offset from its base, for code that indexes
 * registers (the ADC data registers, for one). */
#define LPC_REG_AT(block, offset) (*(lpc_reg32_t *)((uint8_t *)(block) + (offset)))

/* ---- Core intrinsics ---- */
#if defined(VAIVEL_SIM)
/* The simulator provides these: __NOP costs a fixed slice of virtual time,
 * __WFI sleeps to the next device event, PRIMASK is modelled. */
#else
static inline void __NOP(void) { __asm volatile("nop"); }
static inline void __WFI(void) { __asm volatile("wfi"); }
static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
#endif

static inline void NVIC_EnableIRQ(IRQn_Type irq) {
  NVIC->ISER[((uint32_t)irq) >> 5] = 1UL << (((uint32_t)irq) & 0x1F);
}

static inline void NVIC_DisableIRQ(IRQn_Type irq) {
  NVIC->ICER[((uint32_t)irq) >> 5] = 1UL << (((uint32_t)irq) & 0x1F);
}

/* Priority of an interrupt or system exception, in the implemented top bits. */
static inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  if ((int32_t)irq < 0) {
    SCB->SHP[(((uint32_t)irq) & 0xF) - 4] = (uint8_t)((priority << (8 - __NVIC_PRIO_BITS)) & 0xFF);
  } else {
    NVIC->IP[(uint32_t)irq] = (uint8_t)((priority << (8 - __NVIC_PRIO_BITS)) & 0xFF);
  }
}

/* ---- CMSIS system variables and start-up ---- */
extern uint32_t SystemCoreClock;
void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif /* VAIVEL_PLATFORM_LPC17XX_H */
