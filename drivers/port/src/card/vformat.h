/* The port configuration record at the start of NOR partition 7: boot
 * flag, option-ROM revision and DECC flag across power cycles. */
#pragma once

#include "port/src/io/nand.h"
#include "port/src/module/port_services.h"

#define VFORMAT_REC_LEN 53
#define VFORMAT_VERSION 4

struct __attribute__((packed)) vformat_rec {
    u16 rec_id;                 /* must be 0 */
    u16 version;
    u32 time;
    u8 reserved[32];
    u32 hdr_crc;                /* bytes 0..39, seed 0 */
    u8 data[5];                 /* layout by version */
    u32 data_crc;               /* bytes 44..48, seed 0 */
};
static_assert(sizeof(struct vformat_rec) == VFORMAT_REC_LEN);
static_assert(offsetof(struct vformat_rec, hdr_crc) == 40);
static_assert(offsetof(struct vformat_rec, data_crc) == 49);

/* Reads and checks the record; on success the card's boot_flag,
 * rom_svn_rev and decc_flag are set. 0 or a negative errno. */
int format_check(struct nand_st *st, u32 gwid);
/* Builds a version 4 record in vformat_buf without writing it. */
void port_inmem_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag);
/* Builds the record and writes the buffer; the write's result. */
int port_update_vf(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag);
/* The same with the card's vformat lock already held by the caller. */
int port_update_vf_locked(struct nand_st *st, u8 boot_flag, u32 rom_svn_rev, u8 decc_flag);
int port_update_boot_flag(struct nand_st *st, u8 boot_flag);
