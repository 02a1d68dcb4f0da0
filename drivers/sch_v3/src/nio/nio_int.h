/* What the nio layer's request side and its builders share. */
#pragma once

#include "ndm/ndm_api3.h"
#include "nio/nio.h"

struct superbuf;

typedef int (*nio_gen_fn)(struct nio *nio);
extern const nio_gen_fn nio_gen_cmd[NIO_OP_MAX];

int nio_gen_read(struct nio *nio);
int nio_gen_dw(struct nio *nio);
int nio_gen_qsim_dw(struct nio *nio);
int nio_gen_write(struct nio *nio);
int nio_gen_erase(struct nio *nio);
int nio_gen_set_alt(struct nio *nio);

/* The bytes of the bounce buffer a read unit fills: its sectors move from
 * the first one's start, so the unit's bytes begin at its offset's byte in
 * that sector. */
static inline u64 nio_rd_footprint(const struct ndm_zone *z, const struct iounit *u)
{
    return (u->offset & (z->sector_size - 1)) + u->len;
}

/* f(descriptor, bytes) for each buffer descriptor of a unit until its
 * length is used up. */
template <typename F> void nio_for_each_desc(const struct iounit *u, F f)
{
    u64 rem = u->len;
    for (const struct iodesc *d = u->iodesc; rem; d++) {
        u64 l = d->len < rem ? d->len : rem;
        f(d, l);
        rem -= l;
    }
}

/* The bytes of a delayed write's data units: its bounce request. */
static inline u64 nio_dw_bytes(const struct nio *n)
{
    u64 b = 0;
    for (s32 i = 0; i < n->cnt; i++)
        if (n->iou[i].flags & IOU_FLAG_DW_WRITE)
            b += n->iou[i].len;
    return b;
}

/* The pool buffer of the delayed-write ops: every copy must end inside it. */
#define NIO_DW_POS_LIMIT 131072u
