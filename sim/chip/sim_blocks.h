/*
 * The memory map of the virtual LPC1769: one row per register block, the
 * one place a block's facts are written. The register space's page switch
 * (sim_reg.h), the bus's pages, the chip's construction of its models and
 * the handlers bound by vector name all come from these rows.
 *
 *   X(name, base, size, page, exc, pconp, vector, model, instance)
 *
 * name      the block's name in traces and diagnostics (an identifier)
 * base      the chip address of its first register
 * size      the bytes of its window from base; an access past it, or to an
 *           address of no block, stops the run naming the address
 * page      its host page in the register space: blocks on one 4 KB chip
 *           page share one, every chip page its own, numbered from 0
 * exc       the exception it raises: 16 + n for interrupt n, 15 for
 *           SysTick, 0 for none
 * pconp     its power bit in PCONP, -1 when always powered
 * vector    the handler the firmware binds by name for exc (the host build
 *           binds it as a C++ function; vaivel_sim_no_handler where exc is 0)
 * model     the class that models it, constructed with (chip, block row)
 * instance  which one of several blocks of one model (UART0..UART3)
 *
 * Rows are in construction order: a model may use the blocks above it from
 * its constructor (the clock tree first, then the exception logic, the pin
 * functions, and what depends on them).
 */
#ifndef VAIVEL_SIM_BLOCKS_H
#define VAIVEL_SIM_BLOCKS_H

#define VAIVEL_SIM_BLOCKS(X)                                                                                 \
  X(SC, 0x400FC000u, 0x1000u, 7, 0, -1, vaivel_sim_no_handler, SystemControl, 0)                             \
  X(NVIC, 0xE000E100u, 0x0F00u, 8, 0, -1, vaivel_sim_no_handler, Nvic, 0)                                    \
  X(SysTick, 0xE000E010u, 0x0010u, 8, 15, -1, xPortSysTickHandler, SysTickTimer, 0)                          \
  X(PINCON, 0x4002C000u, 0x1000u, 3, 0, -1, vaivel_sim_no_handler, PinConnect, 0)                            \
  X(GPIO0, 0x2009C000u, 0x1000u, 0, 0, 15, vaivel_sim_no_handler, Gpio, 0)                                   \
  X(UART0, 0x4000C000u, 0x1000u, 1, 21, 3, UART0_IRQHandler, Uart, 0)                                        \
  X(UART1, 0x40010000u, 0x1000u, 2, 22, 4, UART1_IRQHandler, Uart, 1)                                        \
  X(UART2, 0x40098000u, 0x1000u, 5, 23, 24, UART2_IRQHandler, Uart, 2)                                       \
  X(UART3, 0x4009C000u, 0x1000u, 6, 24, 25, UART3_IRQHandler, Uart, 3)                                       \
  X(ADC, 0x40034000u, 0x1000u, 4, 38, 12, ADC_IRQHandler, Adc, 0)

/* The core's own exceptions that belong to no block, with their handlers. */
#define VAIVEL_SIM_CORE_VECTORS(X) \
  X(11, vPortSVCHandler)           \
  X(14, xPortPendSVHandler)

/* Host pages of the blocks, and one more: the trap page that every address
 * of no block reaches, so an access there stops the run naming its address
 * instead of landing in another block. */
#define VAIVEL_SIM_BLOCK_PAGES 9
#define VAIVEL_SIM_TRAP_PAGE VAIVEL_SIM_BLOCK_PAGES
#define VAIVEL_SIM_PAGES (VAIVEL_SIM_BLOCK_PAGES + 1)

#endif /* VAIVEL_SIM_BLOCKS_H */
