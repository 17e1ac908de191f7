// SPDX-License-Identifier: MIT
/*
 * ADC driver: software-started single conversions of the on-chip 12-bit
 * converter, polled until done. No interrupt, no burst mode, no state of its
 * own; every multi-channel read initialises the converter afresh.
 */
#ifndef VAIVEL_DRIVERS_ADC_H
#define VAIVEL_DRIVERS_ADC_H

#include <stdint.h>

#include "lpc17xx.h"

#define ADC_INTERRUPT_FLAG 0 /* conversions are polled */
#define BURST_MODE 0         /* no hardware-repeated conversions */

#define ADC_OFFSET 0x10 /* ADDR0 from the block's base */
#define ADC_INDEX 4     /* bytes between consecutive ADDRn */

#define ADC_DONE 0x80000000U     /* ADDRn bit 31 */
#define ADC_OVERRUN 0x40000000U  /* ADDRn bit 30 */
#define ADC_ADINT 0x00010000U    /* ADSTAT interrupt flag; unused when polling */

#define ADC_NUM 8       /* inputs AD0.0 .. AD0.7 */
#define ADC_CLK 1000000 /* converter clock, Hz */

/* One result per converter input: 0..4095, or 0 when the conversion overran. */
typedef struct {
  int32_t channel0;
  int32_t channel1;
  int32_t channel2;
  int32_t channel3;
  int32_t channel4;
  int32_t channel5;
  int32_t channel6;
  int32_t channel7;
} ADC_reg_channels;

/* Powers the converter, routes AD0.0..AD0.5 to their pins and programs ADCR
 * for a converter clock of ADC_Clk Hz (pclk / 256 <= ADC_Clk <= pclk).
 * Returns 1. */
uint32_t ADCInit(uint32_t ADC_Clk);

/* One conversion of input AD0.channelNum (above 7 means input 0), waiting
 * for it without bound. Returns 0..4095, or 0 on overrun. ADCInit first. */
uint32_t ADCRead(uint8_t channelNum);

/* Initialises the converter with ADC_CLK, then converts inputs 0, 1 and 2
 * into channel0..channel2 and sets channel3..channel7 to 0, whatever
 * N_Canales says. */
void ADCReadChannels(int N_Canales, ADC_reg_channels *Datos);

#endif /* VAIVEL_DRIVERS_ADC_H */
