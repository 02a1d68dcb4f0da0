/* The port's list of attached cards, the card's sensors, the secondary
 * endpoint's configuration space, the link-down test, the all-slice
 * read-back check and the data-path-protection CRC-16 tables. */
#pragma once

#include "port/src/io/nand.h"
#include "port/src/board/board_sensors.h"

struct seq_file;

extern struct nand_st *gwlist[NAND_MAX_GWS];
extern spinlock_t gwlist_lock;

/* Card list; ids are 0 to 23, callers check. */
int fc_add_gateway(u32 gw_id, struct nand_st *st);
void fc_remove_gateway(struct nand_st *st);
struct nand_st *find_gateway_by_id(u32 id);
struct nand_st *find_gateway_by_priv(u64 priv);
struct nand_st *find_gateway_by_name(const char *name);
int fc_gateway_is_ready(u32 gw_id);

/* Temperatures in Kelvin; negative values are error codes. */
s32 fc_fpgatemperature_read_v2(struct nand_fc *fc);
s32 fc_pcbtemperature_read_v2(struct nand_fc *fc);
s32 gw_read_power_mW(struct nand_st *st);
int gw_read_tmp51x_status_reg(struct nand_st *st, u16 *status);

/* Configuration space behind the secondary PCIe port: 0 or -2. */
int read_secondary_pcie_config_dword(struct nand_st *st, u32 off, u32 *val);
int read_secondary_pcie_config_word(struct nand_st *st, u32 off, u16 *val);
int read_secondary_pcie_config_byte(struct nand_st *st, u32 off, u8 *val);

/* Bit i for each present controller i whose link reads as down. */
u32 gw_is_link_down(struct nand_st *st);

/* Slice positions whose register `addr` holds `expected` (every expected
 * bit when not exact); `got`, when given, takes the 16 words read. */
u32 verify_got_val(struct nand_fc *fc, u32 addr, u32 expected, int write_first, int exact, u32 slice_mask,
                   u32 *got);

extern u16 crc16Table[8][256];
void dpp_utils_init(void);
/* CRC-16 (reflected 0xA001) over buf, continuing from crc; the tables must
 * be built. */
u16 dpp_crc16(u16 crc, const void *buf, u64 len);
