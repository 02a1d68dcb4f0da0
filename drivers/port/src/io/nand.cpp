/*
 * Defines the single card table, zero-initialised, so all slots start null.
 */
#include "port/src/io/nand.h"

struct nand_st *name_to_fc[NAND_MAX_GWS];
