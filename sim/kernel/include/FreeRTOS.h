/*
 * Kernel model of FreeRTOS V7.1.0: the API the firmware is written against,
 * with the same names, types and constants, implemented on the sim port.
 */
#ifndef INC_FREERTOS_H
#define INC_FREERTOS_H

#include <stddef.h>

#include "projdefs.h"
#include "FreeRTOSConfig.h"
#include "portable.h"

#ifndef INCLUDE_xTaskGetIdleTaskHandle
#define INCLUDE_xTaskGetIdleTaskHandle 0
#endif

#ifndef configUSE_APPLICATION_TASK_TAG
#define configUSE_APPLICATION_TASK_TAG 0
#endif

#ifndef portCRITICAL_NESTING_IN_TCB
#define portCRITICAL_NESTING_IN_TCB 0
#endif

#ifndef PRIVILEGED_FUNCTION
#define PRIVILEGED_FUNCTION
#endif

#endif
