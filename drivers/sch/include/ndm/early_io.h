/* Early requests, taken piece by piece from the heap for work that comes
 * before the pools or lives as long as a zone, and the synchronous side of
 * submission: the callback the scheduler installs and the submitter's wait. */
#pragma once

#include "kplat/kernel.h"
#include "ndm/ndm_api.h"

struct early_iorp {
    u32 op;
    s32 num_iounits;
    s32 num_bufs;
    s32 priv_sz;
    u32 dw_stage_mask;              /* bits 0-2; 0 counts as all three */
};

/* 0, -EINVAL or -ENOMEM; *out is null unless 0. May sleep. */
int ndm_get_early_io(struct ndm_zone *zone, struct early_iorp *rp, struct nio **out);
/* A pooled request freezes the card. */
void ndm_put_early_io(struct nio *io);

/* Completion callback of a synchronous submission. */
void default_end_io(struct nio *io, int status);

/* A last part with no end_io becomes synchronous: installs default_end_io
 * and picks a wait queue. True when it did, so a failing part can undo it. */
bool sch_sync_io_arm(struct ndm_dev *dev, struct zio *z);
/* A failed synchronous part: the request goes back to having no end_io, so
 * a retry is synchronous again. */
void sch_sync_io_disarm(struct zio *z);
/* Sleeps until default_end_io ran (a signal does not end the wait) and
 * returns the request's sync status. */
int sch_sync_io_wait(struct ndm_dev *dev, struct zio *z);
