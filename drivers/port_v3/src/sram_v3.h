/* The module controllers' SRAM of a third-generation controller: its size
 * and the zero fill through the request ring. */
#pragma once

#include "port/src/io/nand.h"

#define SRAM3_UNITS_PLAIN 25344u    /* 2-byte units, a card without module-controller sensors */
#define SRAM3_UNITS_ODD 98208u      /* channels per slice with low bits set */
#define SRAM3_UNITS_EVEN 95040u
#define SRAM3_CHUNK_UNITS 4096u

/* SRAM per slice and channel in 2-byte units. */
u32 sram_size(struct nand_fc *fc);

/* Zeroes the SRAM of every working slice on every channel, chunk by chunk:
 * 0 (write failures the error queue reports are only logged), -ENOMEM,
 * -ETIME when responses or the interrupt stop for 9 s, -EINVAL for a
 * completion of a group that is not pending.
 *
 * Nothing in the port calls it. It owns the card while it runs: its handler
 * replaces the card's interrupt handler and it polls the response ring
 * itself, so it may run only while the scheduler has no handler registered
 * (nothing checks that). It sets up the rings on the queue area complete
 * init allocated and releases the operation queue at its end. */
int sram_init(struct nand_fc *fc);
