/* Card types of a controller, the board revision E test, the secondary
 * endpoint's PCI Express link and the port's module-wide settings. */
#pragma once

#include "port/src/io/nand.h"

#define GW_TYPE_PELORN_TURBO 0
#define GW_TYPE_PELORN_LP 1
#define GW_TYPE_PELORN_LP_R3 2
#define GW_TYPE_PELORN_LP_R4 3
#define GW_TYPE_V2 4
#define GW_TYPE_V2_WEB 5
#define GW_TYPE_V2_18PKG 6
#define GW_TYPE_V2_WEB_NODECC 7
#define GW_TYPE_UNKNOWN 8

/* Module-wide settings with their built-in defaults; not load parameters. */
extern s32 turbo;
extern s32 pcie_pkt_size;
extern u64 user_slice_mask;
extern s32 temp_enable;
extern s32 enable_randomiser;
extern s32 enable_V1;
extern s32 enable_cram;
extern s32 sim_3ch_per_slice;
extern s32 port_ignore_vformat_err;
extern s32 check_pg_cc;
extern s32 dieid_check;
extern s32 read_retry_type;
extern s32 bch_24;

/* Card type 0 to 8; types 0 to 7 also set the card's `card_type_name`. */
u32 get_gwtype(struct nand_fc *fc);
bool is_revE_board(struct nand_st *st, const char *tapn);
/* Device status (A) and link status (B) of the secondary endpoint's PCI
 * Express capability; both 0 when it has none. 0 or a negative errno. */
int get_link_width_gen(struct nand_fc *fc, u16 *dev_status, u16 *link_status);
void init_dump_module_params(void);
