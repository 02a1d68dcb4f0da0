/* Until the error-queue drain and the bad-block step join the core, the
 * tests of submission and completion link these: the error queue is left
 * to itself, no block is marked, and an early entry is checked by the
 * rule the drain will apply. Tests that need the drain wait for it. */
#include "err/pelorn_err.h"
#include "sb/superbuf.h"
#include "sch3_freeze.h"

int process_pelorn_errs(struct ndm_dev *, struct superbuf_ctl *, u32, struct superbuf *)
{
    return 0;
}

int sb_check_early_entry(struct ndm_dev *dev, struct superbuf *sb)
{
    struct superbuf_host_ctx *h = sb->hctx;
    bool writes = sb->sb_type == SB_TYPE_DWCOMMIT || (sb->sb_type == SB_TYPE_NOEWT && h->noewt);
    if (!(sb->sb_state & SB_STATE_SUBMITTED) || !writes || h->early_seen) {
        sch3_freeze_card(dev, "Early completion of invalid SBUF %p %d", (void *)sb, (int)sb->sb_no);
        return -EIO;
    }
    h->early_seen = 1;
    return 0;
}

int do_b2mu_processing(struct ndm_zone *, struct superbuf *)
{
    return 0;
}
