// SPDX-License-Identifier: MIT
/*
 * Results of the driver operations.
 */
#ifndef VAIVEL_DRIVERS_TYPE_H
#define VAIVEL_DRIVERS_TYPE_H

#include <stdint.h>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif /* VAIVEL_DRIVERS_TYPE_H */
