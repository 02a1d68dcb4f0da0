/* The third generation's table of flash parts. Its lookup and DBID classes
 * are the ones port/src/card/cardinfo.h declares; a module links either
 * generation's table, never both. */
#pragma once

#include "port/src/card/cardinfo.h"

#define CARDINFO_V3_ROWS 22

/* Row i in table order, null outside it. */
const struct cardinfo *cardinfo_v3_row(int i);
