/* The monitor body of a third-generation card's port management request. */
#pragma once

#include "port/src/io/nand.h"
#include "ztcport_mgmt.h"

/* Fills the body from the card's first working controller; the fields it
 * does not name keep the request's values. 0. */
int init_get_moni(struct corvel_monitor_s *m, struct nand_st *st);
/* Bit i for each present controller whose window reads all ones. */
u32 gw_is_link_down(struct nand_st *st);
