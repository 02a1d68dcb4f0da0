/* Knobs of the start-up for in-process tests: a hook that sees every step
 * and every undo of the basic start-up and may fail a step. */
#pragma once

#include "kplat/types.h"

struct btu_device;

/* Undo rows of the basic start-up, in the order a failure runs them. */
enum {
    BTU_UNDO_WLC_INFO = 1,
    BTU_UNDO_BBH,
    BTU_UNDO_TRANS,
    BTU_UNDO_NS,
    BTU_UNDO_MTLOG,
    BTU_UNDO_RMAP,
    BTU_UNDO_ALT,
    BTU_UNDO_SEGH,
    BTU_UNDO_ASEG,
    BTU_UNDO_CAP,
    BTU_UNDO_SUPER,
    BTU_UNDO_REBUILD,
    BTU_UNDO_LAYOUT,
    BTU_UNDO_RAID,
    BTU_UNDO_WLFIX_START,
    BTU_UNDO_WLFIX,
    BTU_UNDO_WLC_CTX,
    BTU_UNDO_WLC_TYPES,
    BTU_UNDO_OBJECT,
    BTU_UNDO_ROWS = BTU_UNDO_OBJECT,
};
#define BTU_INIT_UNDO 0x100

/* Called with the step number (1-25) before each step, and with
 * BTU_INIT_UNDO | row before each undo row; dev is null before step 4.
 * A non-zero answer before a step fails that step with it. */
typedef int (*btu_init_hook_fn)(struct btu_device *dev, u32 what);
extern btu_init_hook_fn btu_init_basic_hook;
