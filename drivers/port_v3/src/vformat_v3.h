/* The third generation's stored format record: 53 bytes at the head of the
 * card's "vformat" buffer (boot flag and option-ROM revision, version 2,
 * two CRCs); the bytes after it belong to the scheduler's record and are
 * written back as they stand. Every build and write holds the card's
 * vformat_mutex. */
#pragma once

#include "port/src/io/nand.h"

#define VF3_REC_LEN 53
#define VF3_VERSION 2

/* Replaces an invalid record of a known device by the default one (0). */
extern int port_ignore_vformat_err;

/* 0; -19 without a card; the NOR read's error; -22 for an invalid record
 * not ignored. Loads st->boot_flag and st->rom_svn_rev. */
int format_check(struct nand_st *st, u32 gwid);
/* Rebuilds the record in memory: version 2, the time, both CRCs. */
void port_inmem_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev);
/* Rebuilds it and writes the buffer to NOR: 0 or the write's error. */
int port_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev);
