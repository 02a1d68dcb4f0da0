/* Superbuffer machinery of a card: set-up, the two pools, take, return,
 * reuse and dumps. */
#pragma once

#include "sb/superbuf.h"

struct ndm_dev;

struct superbuf_ctl *init_common_sb(struct ndm_dev *dev);
void deinit_common_sb(struct ndm_dev *dev, struct superbuf_ctl *ctl);
int supbuf_init_scratch(struct ndm_dev *dev, void **chunk);
void supbuf_deinit_scratch(struct ndm_dev *dev, void **chunk);
void deinit_sb_pool(struct superbuf_ctl *ctl);

/* user: the user pool (0-511), else the internal one. 0 or -ENOMEM. */
int get_early_sb(struct superbuf_ctl *ctl, int user, u32 n, struct superbuf **out, int wait, int full_clear);
void put_early_sb(struct superbuf_ctl *ctl, struct superbuf *sb);
void reserved_sb_init(void **chunk, struct superbuf *sb, u32 index, u32 pool, int full_clear);
void get_sb_core(struct superbuf *sb);
int sb_has_error(u32 comp_word, u32 *group);

static inline struct superbuf *sb_of(void **chunk, u32 index)
{
    return (struct superbuf *)((u8 *)chunk[index / SB_PER_CHUNK] + (index % SB_PER_CHUNK) * SB_BYTES);
}

void dump_superbuf(struct ndm_dev *dev, struct superbuf *sb);
/* The "sb_pend" dump hook: shows nothing. */
int dump_superbuf_proc(struct ndm_dev *dev);
