// SPDX-License-Identifier: MIT
/*
 * MMA7361 accelerometer: g-range selection, calibration of the zero-g count
 * of each axis, and averaged readings converted to g and direction angles.
 *
 * A sample is one ADCReadChannels call: the converter initialised afresh and
 * inputs 0, 1 and 2 (X, Y, Z) converted once each. Sums and means are single
 * precision; the conversion to g, the length and the angles double precision
 * rounded to single.
 */
#include "acelerometro.h"

#include <math.h>

#include "adc.h"
#include "config.h"

/* Converter reference: volts at full scale, and the full-scale count. */
#define Vref 3.3
#define ADC12bit 4095.0
/* Sensitivity of the two ranges, mV/g: g-select low (+-1.5 g) and high (+-6 g). */
#define Resolucion_Min 800.0
#define Resolucion_Max 206.0

int Resolucion = 0;
float x = 0, y = 0, z = 0;
float offset_X = 0, offset_Y = 0, offset_Z = 0;

/* Sensitivity of the selected range, V/g. */
static double sensibilidad(void) { return (Resolucion == 0 ? Resolucion_Min : Resolucion_Max) / 1000.0; }

/* Counts that one g moves an output by, on the selected range. */
static double cuentas_por_g(void) { return sensibilidad() * ADC12bit / Vref; }

/* Sums of n samples of the three axes (nothing for n <= 0). */
static void acumula(int n, float *CorX, float *CorY, float *CorZ) {
  ADC_reg_channels Lec_XYZ;
  *CorX = 0;
  *CorY = 0;
  *CorZ = 0;
  for (int i = 0; i < n; i++) {
    ADCReadChannels(3, &Lec_XYZ);
    *CorX += (float)Lec_XYZ.channel0;
    *CorY += (float)Lec_XYZ.channel1;
    *CorZ += (float)Lec_XYZ.channel2;
  }
}

uint32_t Inicia_Acelerometro(int Res) {
  /* P0.18 (g-select), P0.21 and P0.26 become GPIO, without pull resistors. */
  LPC_PINCON->PINSEL1 &= ~0x300C30U;
  LPC_PINCON->PINMODE1 |= 0x20;
  LPC_PINCON->PINMODE1 |= 0x200000;
  LPC_PINCON->PINMODE1 |= 0x800;
  Port_Ctr_ACL->FIODIR |= GS;

  Resolucion = Res;
  if (Res == 0) {
    GS_Off; /* +-1.5 g, 800 mV/g */
  } else {
    GS_On; /* +-6 g, 206 mV/g */
  }

  Calibracion(1000);
  return 1;
}

void Calibracion(int Lecturas) {
  float CorX, CorY, CorZ;

  /* No samples, no means: the offsets stay as they were. */
  if (Lecturas <= 0) {
    return;
  }
  acumula(Lecturas, &CorX, &CorY, &CorZ);

  /* The node lies flat, face up, while it calibrates: X and Y see zero g and
   * Z one g, so Z's zero-g count is its mean less one g. */
  offset_Z = CorZ / (float)Lecturas;
  offset_Z = (float)((double)offset_Z - cuentas_por_g());
  offset_X = CorX / (float)Lecturas;
  offset_Y = CorY / (float)Lecturas;
}

/* Counts above the zero-g count, in g. */
static float en_g(float media, float offset) {
  float d = media - offset;
  return (float)((double)d * Vref / ADC12bit / sensibilidad());
}

/* Angle between an axis and the acceleration, from its component and the
 * length; rounding can push the quotient just past +-1. */
static float angulo(float componente, float R) {
  float q = componente / R;
  if (q > 1.0f) q = 1.0f;
  if (q < -1.0f) q = -1.0f;
  return (float)acos((double)q);
}

void Read_Acelerometro(int Num_Lecturas, A_Reg *Datos) {
  float CorX, CorY, CorZ;
  float CalX, CalY, CalZ, R;

  if (Num_Lecturas == 0) {
    Num_Lecturas = 1;
  }
  acumula(Num_Lecturas, &CorX, &CorY, &CorZ);
  x = CorX / (float)Num_Lecturas;
  y = CorY / (float)Num_Lecturas;
  z = CorZ / (float)Num_Lecturas;

  Datos->Lectura_X = x;
  Datos->Lectura_Y = y;
  Datos->Lectura_Z = z;

  CalX = en_g(x, offset_X);
  CalY = en_g(y, offset_Y);
  CalZ = en_g(z, offset_Z);
  Datos->Procesado_X = CalX;
  Datos->Procesado_Y = CalY;
  Datos->Procesado_Z = CalZ;

  R = (float)sqrt((double)((CalX * CalX + CalY * CalY) + CalZ * CalZ));
  if (R == 0.0f) {
    /* No acceleration at all: no direction; every axis counts as square to it. */
    Datos->Angulo_X = (float)acos(0.0);
    Datos->Angulo_Y = Datos->Angulo_X;
    Datos->Angulo_Z = Datos->Angulo_X;
    return;
  }
  Datos->Angulo_X = angulo(CalX, R);
  Datos->Angulo_Y = angulo(CalY, R);
  Datos->Angulo_Z = angulo(CalZ, R);
}
