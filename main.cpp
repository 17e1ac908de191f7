// SPDX-License-Identifier: MIT
/*
 * The node's application: from reset to the running scheduler, and the three
 * tasks that detect movements, show and publish states, and adopt peers'
 * states.
 *
 * Start-up runs once on the main stack: console and module ports, two
 * seconds for the supplies and the module to settle, the tick timer, the
 * shared objects, LEDs and accelerometer, the tasks, the scheduler. A
 * failure prints a line and halts the node.
 *
 * Locks, outermost first: xControlIOSemaphore (here), the module lock of the
 * WiFly link, the print lock of the text output. The LED task holds
 * xControlIOSemaphore for each whole pass and the network task around each
 * beacon read, so publications and reads on the module's port never mix.
 */
#include "main.h"

#include "acelerometro.h"
#include "config.h"
#include "led.h"
#include "lpc17xx.h"
#include "printf.h"
#include "uart.h"
#include "wifly.h"

/* ---- Shared objects ---- */
volatile int estado_led = ESTADO_INICIAL;
xQueueHandle xCambioLedQueue;
xSemaphoreHandle xControlIOSemaphore;
xTaskHandle xHandle_Wifly = 0, xHandle_Acce = 0, xHandle_Leds = 0;

#define LEDS_MASK (LED_1_MASK | LED_2_MASK | LED_3_MASK | LED_4_MASK)

/* Ticks a task waits for the queue's slot before giving the change up. */
#define TICKS_ENVIO_COLA ((portTickType)100)

/* Stack depth of each application task, in words. */
#define PILA_TAREA 512

/* The node stops here for good: after a start-up failure, if the scheduler
 * ever returned, and in the kernel's error hooks. Interrupts (the UARTs)
 * are still taken. */
static void Detiene(void) {
  for (;;) {
    __WFI();
  }
}

/* The tick timer as SysTick_Config(SystemCoreClock / 1000) programs it: a
 * 1 ms period, lowest priority, core clock, interrupt and counter on. The
 * tick is only taken once the scheduler runs, because the kernel's first
 * critical section (the print lock's creation) keeps it masked until then. */
static void Programa_SysTick(void) {
  SysTick->LOAD = SystemCoreClock / 1000 - 1;
  SCB->SHP[11] = (uint8_t)(((1 << __NVIC_PRIO_BITS) - 1) << (8 - __NVIC_PRIO_BITS));
  SysTick->VAL = 0;
  SysTick->CTRL = 7;
}

int main(void) {
  UART_Init(UART_CON, BR_DBG);
  UART_Flush(UART_CON);
  UART_Init(UART_WIFLY, BR_WF);
  Delay_Ms(Brute, 2000);

  /* The first console line also creates the print lock. */
  Print_T_CRLF(UART_CON, "INICIANDO SISTEMA");
  Programa_SysTick();

  if (IniciaRecursos() == 0) {
    Print_T_CRLF(UART_CON, "Error al inicializar medicion acelerometro Sistema");
    Detiene();
  }

  /* A task that cannot be created is left out; the others run without it. */
  xTaskCreate(vGestionWifly, (const signed char *)"Tarea gestion Wifly ", PILA_TAREA, NULL, 3, &xHandle_Wifly);
  xTaskCreate(vGestionAcelerometro, (const signed char *)"Tarea gestion Acelerometro", PILA_TAREA, NULL, 3,
              &xHandle_Acce);
  xTaskCreate(vGestionLeds, (const signed char *)"Tarea gestion leds", PILA_TAREA, NULL, 2, &xHandle_Leds);

  Print_T_CRLF(UART_CON, " --------------    PLANIFICADOR LANZADO   --------------");
  Print_T_CRLF(UART_CON, " ");
  vTaskStartScheduler();

  /* Only when the kernel could not create its idle task. */
  Detiene();
  return 0;
}

uint32_t IniciaRecursos(void) {
  Print_T_CRLF(UART_CON, " > Iniciando Tareas y Semaforos");
  xControlIOSemaphore = xSemaphoreCreateMutex();
  xCambioLedQueue = xQueueCreate(mainQUEUE_LENGTH, sizeof(Led_Reg));
  /* Nothing of the hardware is touched when a kernel object is missing. */
  if (xCambioLedQueue == NULL) {
    Print_T_CRLF(UART_CON, "La cola xCambioLedQueue para envio de datos no se ha podido crear");
    return 0;
  }
  if (xControlIOSemaphore == NULL) {
    Print_T_CRLF(UART_CON, "El semaforo de control  no se ha podido crear");
    return 0;
  }

  Print_T_CRLF(UART_CON, " > Iniciando LEDS");
  LED_Initialize(LEDS_MASK);

  if (Inicia_Acelerometro(0) == 1) {
    Print_T_CRLF(UART_CON, " > Acelerometro MMA7361 Iniciado correctamente");
    return 1;
  }
  Print_T_CRLF(UART_CON, "Error al inicializar el acelerometro MMA7361");
  return 0;
}

/* ---- Helpers of the tasks ---- */

uint32_t Hay_Movimiento(const A_Reg *Datos, float rep_X, float rep_Y, float rep_Z) {
  const float banda = (float)Ace_offset;
  if (Datos->Lectura_X > rep_X + banda || Datos->Lectura_X < rep_X - banda) return 1;
  if (Datos->Lectura_Y > rep_Y + banda || Datos->Lectura_Y < rep_Y - banda) return 1;
  if (Datos->Lectura_Z > rep_Z + banda || Datos->Lectura_Z < rep_Z - banda) return 1;
  return 0;
}

uint32_t Y_En_Reposo(float Y, float rep_Y) {
  const float banda = (float)Ace_sen;
  return (Y < rep_Y + banda && Y > rep_Y - banda) ? 1 : 0;
}

int Siguiente_Estado(int estado) {
  switch (estado) {
    case ESTADO_1: return ESTADO_2;
    case ESTADO_2: return ESTADO_3;
    case ESTADO_3: return ESTADO_4;
    case ESTADO_4: return ESTADO_5;
    case ESTADO_5: return ESTADO_1;
    default: return estado; /* not a state: nothing to advance from */
  }
}

uint32_t Muestra_Estado(int32_t led) {
  if (led < ESTADO_1 || led > ESTADO_5) return 0;
  /* State n lights LED n alone; state 5 leaves all four dark. */
  LED_Switch(LED_1_MASK, led == ESTADO_1);
  LED_Switch(LED_2_MASK, led == ESTADO_2);
  LED_Switch(LED_3_MASK, led == ESTADO_3);
  LED_Switch(LED_4_MASK, led == ESTADO_4);
  return 1;
}

/* ---- Tilt-detection task ---- */

/* Records the rest position, flashes the LEDs for a second, then on every
 * pass compares a 100-sample reading with the rest position: the first
 * reading out of the movement band advances the state and posts it as a
 * local change; the detector re-arms once the reading is back in the band
 * with Y near its rest value, so one movement gives one step. */
void vGestionAcelerometro(void *pvParameters) {
  (void)pvParameters;
  A_Reg rec_Posicion;
  Led_Reg rec_cambio;
  const portTickType xTicksToWait = TICKS_ENVIO_COLA;

  Print_T_CRLF(UART_CON, " +++++++++++++++ T A R E A vGestionAcelerometro ++++++++");
  Read_Acelerometro(500, &rec_Posicion);
  const float rep_X = rec_Posicion.Lectura_X;
  const float rep_Y = rec_Posicion.Lectura_Y;
  const float rep_Z = rec_Posicion.Lectura_Z;

  /* Start-up flash: all four lit for one second. */
  Delay_Ms(Task, 1000);
  LED_Switch(LED_1_MASK, 1);
  LED_Switch(LED_2_MASK, 1);
  LED_Switch(LED_3_MASK, 1);
  LED_Switch(LED_4_MASK, 1);
  Delay_Ms(Task, 1000);
  LED_Switch(LED_1_MASK, 0);
  LED_Switch(LED_2_MASK, 0);
  LED_Switch(LED_3_MASK, 0);
  LED_Switch(LED_4_MASK, 0);

  int reposo_prev = 1;
  for (;;) {
    Print_T_CRLF(UART_CON, "\r\n (A) *** BUCLE TAREA G. ACELEROMETRO ***");
    Read_Acelerometro(100, &rec_Posicion);

    if (Hay_Movimiento(&rec_Posicion, rep_X, rep_Y, rep_Z)) {
      if (reposo_prev == 1) {
        reposo_prev = 0;
        /* The message carries the value advanced to, not a second read of
         * estado_led: the network task may store a peer's state in between,
         * which would then be posted, and published, as this node's own. */
        const int nuevo = Siguiente_Estado(estado_led);
        estado_led = nuevo;
        rec_cambio.origen = O_LOCAL;
        rec_cambio.led = nuevo;
        /* When the slot stays taken the step is lost for the LEDs only. */
        xQueueSend(xCambioLedQueue, &rec_cambio, xTicksToWait);
      }
    } else if (Y_En_Reposo(rec_Posicion.Lectura_Y, rep_Y)) {
      reposo_prev = 1;
    }

    Delay_Ms(Task, 500);
    taskYIELD();
  }
}

/* ---- LED task ---- */

/* Each pass, holding xControlIOSemaphore: takes a waiting change without
 * waiting, shows it, publishes it when it is this node's own, and after
 * MAX_CICLOS passes without a change withdraws the announcement (state 0)
 * and slows the beacon. No pause: the console line, the mutex and the
 * module set the pace. */
void vGestionLeds(void *pvParameters) {
  (void)pvParameters;
  Led_Reg rec_cambio;
  const int max_cic = MAX_CICLOS;
  const char *key = CLAVEB;
  const char *dispositivo = DISPOSITIVO;

  Print_T_CRLF(UART_CON, " +++++++++++++++ T A R E A vGestionLeds ++++++++++++++++");
  Delay_Ms(Task, 2000);
  int ciclo = 0;

  for (;;) {
    if (xSemaphoreTake(xControlIOSemaphore, portMAX_DELAY) != pdTRUE) {
      Print_T_CRLF(UART_CON, " (L) Imposible obtener el semaforo de xControlIOSemaphore");
      continue;
    }
    Print_T_CRLF(UART_CON, "\r\n (L) *** BUCLE TAREA G. LEDS ***");

    if (xQueueReceive(xCambioLedQueue, &rec_cambio, 0) == pdTRUE) {
      /* A change outside 1..5 is consumed and counts as an idle pass. */
      if (Muestra_Estado(rec_cambio.led)) {
        /* A peer's state is shown only, never announced again. */
        if (rec_cambio.origen == O_LOCAL) {
          Wifly_Udp_Send(UART_WIFLY, key, dispositivo, (uint8_t)rec_cambio.led);
        }
        ciclo = 0;
      }
    }

    ciclo++;
    if (ciclo == max_cic) {
      Wifly_Udp_Send(UART_WIFLY, key, dispositivo, 0);
      Wifly_SW_Broadcast(UART_WIFLY, MAX_INTER);
      ciclo = 0;
    }

    xSemaphoreGive(xControlIOSemaphore);
  }
}

/* ---- Network task ---- */

/* Each pass reads, under xControlIOSemaphore, the state a peer of the group
 * announces and adopts it: posted as a remote change and stored in
 * estado_led. The mutex is given back before the post, so that the LED
 * task can empty the queue's slot while the post waits for it; and only a
 * state of the cycle is adopted, so a malformed beacon cannot leave the node
 * in a value it cannot step from. */
void vGestionWifly(void *pvParameters) {
  (void)pvParameters;
  const char *key = CLAVEB;
  Led_Reg rec_cambio;
  const portTickType xTicksToWait = TICKS_ENVIO_COLA;

  Print_T_CRLF(UART_CON, " +++++++++++++++ T A R E A vGestionWifly +++++++++++++++");
  Delay_Ms(Task, 1000);

  for (;;) {
    Print_T_CRLF(UART_CON, "\r\n (W) *** BUCLE TAREA G. WIFLY ***");
    if (xSemaphoreTake(xControlIOSemaphore, portMAX_DELAY) == pdTRUE) {
      const int32_t ledRemoto = Wifly_Udp_Read(UART_WIFLY, key);
      xSemaphoreGive(xControlIOSemaphore);

      if (ledRemoto >= ESTADO_1 && ledRemoto <= ESTADO_5) {
        rec_cambio.origen = O_REMOTO;
        rec_cambio.led = ledRemoto;
        xQueueSend(xCambioLedQueue, &rec_cambio, xTicksToWait);
        estado_led = ledRemoto;
      }
      Delay_Ms(Task, 10);
    } else {
      Print_T_CRLF(UART_CON, " (W) Imposible obtener el semaforo de xControlIOSemaphore");
    }
    taskYIELD();
  }
}

/* ---- Kernel hooks ---- */
/* The kernel configuration enables none of them; they are here for a
 * configuration that does. */

extern "C" {

void vApplicationMallocFailedHook(void) {
  Print_T_CRLF(UART_CON, "Error de Malloc Failed");
  Detiene();
}

void vApplicationStackOverflowHook(xTaskHandle *pxTask, signed char *pcTaskName) {
  (void)pxTask;
  (void)pcTaskName;
  Print_T_CRLF(UART_CON, "Error de Stack Overflow");
  Detiene();
}

void vApplicationIdleHook(void) {}

void vApplicationTickHook(void) {}

} /* extern "C" */
