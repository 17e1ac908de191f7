// SPDX-License-Identifier: MIT
/*
 * MMA7361 three-axis accelerometer on ADC inputs 0..2 with its g-select line
 * on P0.18: range selection, start-up calibration and averaged readings with
 * values in g and direction angles.
 *
 * Not reentrant: one caller at a time (start-up, then the tilt task).
 */
#ifndef VAIVEL_DRIVERS_ACELEROMETRO_H
#define VAIVEL_DRIVERS_ACELEROMETRO_H

#include <stdint.h>

/* One averaged reading. */
typedef struct {
  float Lectura_X; /* mean raw counts, 0..4095 */
  float Lectura_Y;
  float Lectura_Z;
  float Procesado_X; /* acceleration along the axis, in g */
  float Procesado_Y;
  float Procesado_Z;
  float Angulo_X; /* angle between the axis and the acceleration, radians */
  float Angulo_Y;
  float Angulo_Z;
} A_Reg;

/* Module state, zero at reset; read and written only by this module. */
extern int Resolucion;                      /* 0: +-1.5 g, otherwise +-6 g */
extern float x, y, z;                       /* means of the last reading */
extern float offset_X, offset_Y, offset_Z;  /* zero-g count of each axis */

/* Makes P0.18 an output (P0.21 and P0.26 plain inputs), records Res, drives
 * g-select (low for Res 0, else high) and calibrates over 1000 samples with
 * the node lying flat, face up. Returns 1. */
uint32_t Inicia_Acelerometro(int Res);

/* Takes Lecturas samples and sets every offset to its axis' zero-g count
 * (Z less one g). A count of 0 or less takes nothing and keeps the offsets. */
void Calibracion(int Lecturas);

/* Averages Num_Lecturas samples (0 is taken as 1, a negative count takes
 * none) and fills all nine fields of *Datos. */
void Read_Acelerometro(int Num_Lecturas, A_Reg *Datos);

#endif /* VAIVEL_DRIVERS_ACELEROMETRO_H */
