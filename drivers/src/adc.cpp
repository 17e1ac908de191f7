// SPDX-License-Identifier: MIT
/*
 * ADC driver: polled single conversions of the on-chip converter.
 */
#include "adc.h"

uint32_t ADCInit(uint32_t ADC_Clk) {
  uint32_t pclkdiv, pclk;

  /* Power the converter. */
  LPC_SC->PCONP |= 0x1000;

  /* P0.23..P0.26 carry AD0.0..AD0.3 (function 01), P1.30 and P1.31 AD0.4
   * and AD0.5 (function 11). P0.2 and P0.3 stay UART0 (the Wi-Fi port), so
   * AD0.6 and AD0.7 are left unrouted. Pull modes are not changed. */
  LPC_PINCON->PINSEL1 &= ~0x003FC000U;
  LPC_PINCON->PINSEL1 |= 0x00154000U;
  LPC_PINCON->PINSEL3 |= 0xF0000000U;

  /* Peripheral clock of the ADC: PCLKSEL0 bits 25:24. */
  pclkdiv = (LPC_SC->PCLKSEL0 >> 24) & 0x03;
  switch (pclkdiv) {
    case 0x00:
    default:
      pclk = SystemCoreClock / 4;
      break;
    case 0x01:
      pclk = SystemCoreClock;
      break;
    case 0x02:
      pclk = SystemCoreClock / 2;
      break;
    case 0x03:
      pclk = SystemCoreClock / 8;
      break;
  }

  /* Written whole: input 0 selected, clock divider, operational, no burst,
   * start field idle. The divider is not masked: an ADC_Clk outside
   * pclk / 256 .. pclk spills into the bits above it. */
  LPC_ADC->ADCR = ((pclk / ADC_Clk - 1) << 8) | (1U << 21) | (1U << 0);

  return 1;
}

uint32_t ADCRead(uint8_t channelNum) {
  uint32_t regVal, ADC_Data;

  if (channelNum >= ADC_NUM) {
    channelNum = 0;
  }

  /* Select the input alone and start a conversion now. */
  LPC_ADC->ADCR &= ~0xFFU;
  LPC_ADC->ADCR |= (1U << channelNum) | (1U << 24);

  /* The input's own data register, until its conversion is done. */
  while (1) {
    regVal = LPC_REG_AT(LPC_ADC, ADC_OFFSET + ADC_INDEX * channelNum);
    if (regVal & ADC_DONE) {
      break;
    }
  }

  /* Start field back to idle, before the result is looked at. */
  LPC_ADC->ADCR &= ~0x07000000U;

  if (regVal & ADC_OVERRUN) {
    return 0;
  }
  ADC_Data = (regVal >> 4) & 0xFFF;
  return ADC_Data;
}

void ADCReadChannels(int N_Canales, ADC_reg_channels *Datos) {
  /* Every caller wants the three sensor inputs; the count is not used. */
  (void)N_Canales;

  ADCInit(ADC_CLK);

  Datos->channel0 = (int32_t)ADCRead(0);
  Datos->channel1 = (int32_t)ADCRead(1);
  Datos->channel2 = (int32_t)ADCRead(2);
  Datos->channel3 = 0;
  Datos->channel4 = 0;
  Datos->channel5 = 0;
  Datos->channel6 = 0;
  Datos->channel7 = 0;
}
