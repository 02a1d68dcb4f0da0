/* I/O requests: allocation, submission in passes and completion with error
 * attribution and the errno the FTL sees. */
#include <algorithm>
#include <cstring>
#include <new>

#include "diagnostic/nemi_malloc.h"
#include "err/pelorn_err.h"
#include "gen/gen_common.h"
#include "gen/gen_read.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "lib/mp_ctr3.h"
#include "ndm/ndm_svc3.h"
#include "nio/nio_int.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_mgmt.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"
#include "submit/sb_submit.h"
#include "support/sch_support.h"

#define UNIT "sch_v3/src/nio"

u64 nio_bounce_limit(const struct ndm_zone *z)
{
    return z->wb_row - (u64)z->held_rows * z->sector_row;
}

u32 nio_chain_flags(u32 op)
{
    switch (op) {
    case NIO_OP_READ:
        return NDM_SB_F_READ;
    case NIO_OP_WRITE:
        return NDM_SB_F_WRITE;
    default:
        return NDM_SB_F_OTHER;
    }
}

int ndm_is_blkstatus_scan_needed(struct nio *nio)
{
    return nio->status ? 1 : 0;
}

namespace {

int nio_alloc(struct ndm_zone *z, struct iorp *rp, struct nio **out, bool early)
{
    struct ndm_dev *d = z->dev;
    *out = nullptr;
    if (rp->op >= NIO_OP_MAX || rp->num_iounits <= 0 || rp->num_bufs < 0 || rp->priv_sz < 0) {
        if (rp->op >= NIO_OP_MAX)
            printk(KERN_ERR "Invalid opcode (%d)\n", (int)rp->op);
        else
            printk(KERN_ERR "Invalid parameters \n");
        printk(KERN_ERR "Invalid nio request\n");
        return -EINVAL;
    }
    size_t sz = sizeof(struct nio) + (size_t)rp->num_iounits * sizeof(struct iounit) +
                (size_t)rp->num_bufs * sizeof(struct iodesc) + (size_t)rp->priv_sz;
    u8 *m = (u8 *)nemi_alloc_vmkp(sz);
    if (!m) {
        printk(KERN_ERR "Failed to allocate NIO\n");
        mp_ctr_add(card_ctr(d, early ? CARD_CTR_EARLY_FAILS : CARD_CTR_GET_FAILS), 1);
        return -ENOMEM;
    }
    memset(m, 0, sz);
    struct nio *n = (struct nio *)m;
    n->op = rp->op;
    n->cnt = rp->num_iounits;
    n->bytes = rp->io_sz;
    n->iou = (struct iounit *)(m + sizeof(struct nio));
    n->iodesc = (struct iodesc *)(n->iou + n->cnt);
    /* Always the area after the descriptors, also when empty: it bounds them. */
    n->priv = n->iodesc + rp->num_bufs;
    n->sect_sz = NIO_SECT_SZ;
    n->dev = d;
    n->zone = z;
    init_waitqueue_head(&n->wq);
    n->alloc_sz = (u32)sz;
    mp_ctr_add(card_ctr(d, early ? CARD_CTR_EARLY_GETS : CARD_CTR_GETS), 1);
    *out = n;
    return 0;
}

void nio_free(struct nio *n)
{
    nemi_free_vmkp(n, n->alloc_sz);
}

bool nio_sync(const struct nio *n)
{
    return !n->early_end_io && !n->end_io;
}

int nio_refuse(struct nio *n, const char *why, s32 i)
{
    printk(KERN_ERR "SN %s: CRITICAL. nio %p op %u unit %d: %s\n", ndm_sn(n->dev), (void *)n, n->op, (int)i, why);
    return -EINVAL;
}

/* What the builders could not do safely, found before anything is built:
 * a unit longer than a pass, descriptors that do not cover a unit, copies
 * of the delayed-write ops past their pool buffer, more commands than the
 * chain holds. */
int nio_check(struct nio *n)
{
    struct ndm_zone *z = n->zone;
    const u64 B = nio_bounce_limit(z);
    const struct iodesc *dend = (const struct iodesc *)n->priv;
    bool data = n->op <= NIO_OP_WRITE;
    u64 pos = 0, sectors = 0;
    for (s32 i = 0; i < n->cnt; i++) {
        const struct iounit *u = &n->iou[i];
        bool mapped = u->flags & IOU_FLAG_PCI_MAPPED;
        bool dw_data = (n->op == NIO_OP_DW || n->op == NIO_OP_DW_DOUBLE) && (u->flags & IOU_FLAG_DW_WRITE);
        if (n->op == NIO_OP_READ && nio_rd_footprint(z, u) > B)
            return nio_refuse(n, "longer than a pass", i);
        if (n->op == NIO_OP_WRITE && u->len > B)
            return nio_refuse(n, "longer than a pass", i);
        if (n->op == NIO_OP_READ && mapped && (u->offset & (z->sector_size - 1)))
            return nio_refuse(n, "a pre-mapped read must start at a sector", i);
        /* Rows past the pass's are parity the program writes itself. */
        if ((n->op == NIO_OP_WRITE || (n->op == NIO_OP_DW && dw_data)) &&
            (u->offset & (z->wb_row - 1)) + u->len > B)
            return nio_refuse(n, "reaches into the held-back rows", i);
        /* Reads and non-EWT writes of a pre-mapped unit copy nothing. */
        bool rw = n->op == NIO_OP_READ || n->op == NIO_OP_WRITE;
        if (!data || (!rw && !dw_data) || (rw && mapped))
            continue;
        if (!u->len)
            return nio_refuse(n, "no bytes", i);
        u64 rem = u->len;
        for (const struct iodesc *d = u->iodesc; rem; d++) {
            if (!d || d < n->iodesc || d >= dend || !d->len || !d->addr)
                return nio_refuse(n, "buffer descriptors do not cover it", i);
            u64 l = std::min<u64>(d->len, rem);
            if (n->op == NIO_OP_DW) {
                if (pos + l > NIO_DW_POS_LIMIT)
                    return nio_refuse(n, "copies pass the pool buffer", i);
                pos += l;
                sectors += gen_sectors(z, 0, (u32)l) + 1;
            } else if (n->op == NIO_OP_DW_DOUBLE) {
                if (l / 2 < 32 || pos + l / 2 > NIO_DW_POS_LIMIT)
                    return nio_refuse(n, "copies pass the pool buffer", i);
                pos += (l & ~127ull) + 128;
                sectors += 2 * (gen_sectors(z, 0, (u32)(l / 2)) + 1);
            }
            rem -= l;
        }
    }
    if ((n->op == NIO_OP_DW || n->op == NIO_OP_DW_DOUBLE) && nio_dw_bytes(n) > NIO_DW_POS_LIMIT)
        return nio_refuse(n, "more than a pool buffer", -1);
    if ((n->op == NIO_OP_DW || n->op == NIO_OP_DW_DOUBLE) && sectors > SB_CG1_MAX)
        return nio_refuse(n, "more commands than a superbuffer", -1);
    if ((n->op == NIO_OP_ERASE || n->op == NIO_OP_ALT_SET) && (u64)n->cnt * z->cols > SB_CG1_MAX)
        return nio_refuse(n, "more commands than a superbuffer", -1);
    return 0;
}

/* Gives back what a request holds that does not belong to it for good:
 * the chain and the bounce buffer unless pre-allocated. */
void nio_release(struct nio *n)
{
    struct ndm_zone *z = n->zone;
    if (n->bounce && !n->prealloc) {
        dbh_free_dma_mem(z->dev->port, n->bounce);
        n->bounce = nullptr;
    }
    if (n->sb && !n->prealloc) {
        n->sb->sb_state &= ~SB_STATE_NIO;
        n->sb->hctx->nio = nullptr;
        ndm_put_sb(z, n->sb);
        n->sb = nullptr;
    }
}

void chain_own(struct nio *n)
{
    struct superbuf *head = n->sb;
    head->zone = n->zone;
    head->cb = nio_complete_io;
    head->hctx->nio = n;
}

struct superbuf *member_of(struct superbuf *head, u32 i)
{
    return head->hctx->chain_len ? head->hctx->member[i] : head;
}

u32 members(struct superbuf *head)
{
    return head->hctx->chain_len ? head->hctx->chain_len : 1;
}

/* Completion step 1: the bytes of the finished pass's units from the
 * bounce buffer to their descriptors. */
void copy_back(struct nio *n)
{
    struct ndm_zone *z = n->zone;
    u64 pos = 0;
    for (s32 i = n->first_iou; i < n->next_iou; i++) {
        struct iounit *u = &n->iou[i];
        u64 at = pos + (u->offset & (z->sector_size - 1));
        pos += nio_rd_footprint(z, u);
        u64 rem = u->len;
        for (const struct iodesc *d = u->iodesc; rem; d++) {
            u64 l = std::min<u64>(d->len, rem);
            if (!n->bounce || !d->addr) {
                printk(KERN_INFO "SN %s: INFO. null address in sio i=%d off=%llu buf=%p cpu_addr=%p len=%u \n",
                       ndm_sn(n->dev), (int)i, (unsigned long long)u->offset, n->bounce,
                       (void *)(uintptr_t)d->addr, (unsigned)l);
                break;
            }
            memcpy((void *)(uintptr_t)d->addr, (u8 *)n->bounce + at, l);
            at += l;
            rem -= l;
        }
    }
}

struct last_entry {
    s64 off = 0;
    u32 abs_sch = 0, st = 0;
};

/* Completion step 3: each parsed entry to the units it names. false when a
 * parse failed. */
bool attribute_errors(struct nio *n, struct superbuf *head, u32 *total, struct last_entry *last)
{
    struct ndm_zone *z = n->zone;
    bool ok = true;
    *total = 0;
    for (u32 i = 0, nm = members(head); i < nm; i++) {
        struct superbuf *m = member_of(head, i);
        if (!m)
            break;
        struct superbuf_host_ctx *h = m->hctx;
        *total += h->nerr;
        for (u32 e = 0; ok && e < h->nerr; e++) {
            s64 off;
            u32 addr, slice, pm = 0, st, idx, cm = 0;
            int rc = sb_eqe_parse(m, e, &off, nullptr, &addr, &slice, &pm, &st, &idx, &cm);
            /* A transfer's entry behind its flash read's: the read's counts. */
            if (rc == -EAGAIN)
                continue;
            if (rc) {
                printk(KERN_CRIT "SN %s: CRITICAL. error parsing the error entry \n", ndm_sn(n->dev));
                ok = false;
                break;
            }
            *last = {off, addr, st};
            if (st == BLK_CE)
                continue;
            u32 col = get_col_index_from_dumap(addr, n->dev);
            if (col >= z->cols)
                col = 0;
            for (s32 k = 0; k < n->cnt; k++) {
                struct iounit *u = &n->iou[k];
                u64 start = u->offset & ~(u64)(z->sector_size - 1);
                if (off && ((u64)off < start || (u64)off >= u->offset + u->len))
                    continue;
                SCH3_ASSERT(pm, UNIT);
                u32 s = st;
                for (u32 p = 0; p < 2; p++) {
                    if (!(pm & (1u << p)))
                        continue;
                    u32 old = u->pstatus[p] & IOU_PST_STATUS;
                    s = std::max(s, old);
                    u->pstatus[p] = (u16)(s | col << IOU_PST_COL_SHIFT | (old ? IOU_PST_SEEN : 0));
                    u->status[col + 8 * p] = (u8)s;
                }
                n->status = std::max(n->status, s);
            }
        }
    }
    for (u32 i = 0, nm = members(head); i < nm; i++)
        if (struct superbuf *m = member_of(head, i))
            m->hctx->nerr = 0;
    return ok;
}

/* Completion step 4: a unit some of whose columns read erased and others
 * not is partly erased. Columns are counted once each, so a unit longer
 * than a sector row, or shorter than a sector, that is wholly erased stays
 * erased. */
void part_erased(struct nio *n, struct superbuf *head)
{
    struct ndm_zone *z = n->zone;
    u32 req = 0;
    for (u32 i = 0, nm = members(head); i < nm; i++)
        if (struct superbuf *m = member_of(head, i))
            req |= m->hctx->req_flags;
    for (s32 k = 0; k < n->cnt; k++) {
        struct iounit *u = &n->iou[k];
        if ((u->pstatus[0] & IOU_PST_STATUS) != BLK_ERASEDB)
            continue;
        u32 e = 0;
        for (u32 c = 0; c < z->cols; c++)
            e += u->status[c] == BLK_ERASEDB;
        u32 byte = (u32)(u->offset & (z->sector_size - 1));
        u64 first = u->offset >> z->sector_shift;
        u32 covered = 0;
        for (u32 i = 0, ns = gen_sectors(z, byte, u->len); i < ns; i++)
            covered |= 1u << z->layout[(first + i) % z->layout_entries].col;
        if (req & NDM_RQ_SKIP_BB)
            covered &= ~(u32)get_skip_bb_mask(z, u->offset, req);
        if (e && e != (u32)__builtin_popcount(covered & 0xFFFF)) {
            u->pstatus[0] = (u16)((u->pstatus[0] & 0xF000) | BLK_PART_ERASEDB);
            n->status = std::max<u32>(n->status, BLK_PART_ERASEDB);
        }
    }
}

void finish(struct nio *n, struct superbuf *head)
{
    n->inflight = 0;
    if (!n->prealloc) {
        head->sb_state &= ~SB_STATE_NIO;
        head->hctx->nio = nullptr;
        ndm_put_sb(n->zone, head);
        n->sb = nullptr;
    }
    n->next_iou = n->first_iou = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    bool sync = nio_sync(n);
    nio_end_io_t end_io = n->end_io;
    nio_early_end_io_t hook = n->early_end_io;
    __atomic_store_n(&n->done, 1u, __ATOMIC_RELEASE);
    if (sync) {
        wake_up(&n->wq);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_fetch_sub(&n->busy, 1u, __ATOMIC_ACQ_REL);
        return;
    }
    if (hook)
        hook(n);
    if (end_io)
        end_io(n, blk_status_to_sio_status(n->status));
}

} // namespace

int ndm_get_io(struct ndm_zone *z, struct iorp *rp, struct nio **out)
{
    return nio_alloc(z, rp, out, false);
}

int ndm_get_early_io(struct ndm_zone *z, struct iorp *rp, struct nio **out)
{
    rp->sect_sz = NIO_SECT_SZ;
    int rc = nio_alloc(z, rp, out, true);
    if (rc || !(rp->flags & IORP_FLAG_PREALLOC))
        return rc;
    struct nio *n = *out;
    struct superbuf *sb = nullptr;
    /* Without a chain to spare the request still goes, taking one when it
     * is submitted. */
    if (ndm_get_sb(z, nio_chain_flags(n->op), nio_bounce_limit(z), 0, 1, &sb, 0)) {
        rp->flags &= ~IORP_FLAG_PREALLOC;
        n->flags &= ~NIO_FLAG_PREALLOC;
        printk(KERN_ERR "%s : Failed to Pre allocate SB for NIO\n", __func__);
        return 0;
    }
    n->flags |= NIO_FLAG_PREALLOC;
    n->bounce = dbh_alloc_dma_mem(z->dev->port, (u32)z->wb_row);
    if (!n->bounce) {
        ndm_put_sb(z, sb);
        nio_free(n);
        *out = nullptr;
        return -ENOMEM;
    }
    n->sb = sb;
    n->prealloc = 1;
    sb->sb_state |= SB_STATE_NIO;
    return 0;
}

void ndm_put_io(struct nio *nio)
{
    mp_ctr_add(card_ctr(nio->dev, CARD_CTR_PUTS), 1);
    nio_free(nio);
}

void ndm_put_early_io(struct nio *nio)
{
    struct ndm_zone *z = nio->zone;
    if (nio->prealloc) {
        nio->sb->sb_state &= ~SB_STATE_NIO;
        nio->sb->hctx->nio = nullptr;
        ndm_put_sb(z, nio->sb);
        dbh_free_dma_mem(z->dev->port, nio->bounce);
        nio->sb = nullptr;
        nio->bounce = nullptr;
        nio->prealloc = 0;
    }
    mp_ctr_add(card_ctr(nio->dev, CARD_CTR_EARLY_PUTS), 1);
    nio_free(nio);
}

int nio_submit_sb(struct nio *nio)
{
    struct superbuf *head = nio->sb;
    head->hctx->eu_ctx_type = (u8)nio->wlc_type;
    nio_gen_fn gen = nio->op < NIO_OP_MAX ? nio_gen_cmd[nio->op] : nullptr;
    if (!gen)
        return -ENOSYS;
    int rc = gen(nio);
    if (rc)
        return rc;
    mp_ctr_add(card_ctr(nio->dev, CARD_CTR_SUBMITS), 1);
    /* A delayed write's chain is whole once built. */
    u32 f = (nio->flags & NIO_FLAG_POLL ? SB_SUBMIT_IMMEDIATE : 0) |
            (nio->op == NIO_OP_DW_DOUBLE || nio->op == NIO_OP_DW ? SB_SUBMIT_LAST : 0);
    return ndm_submit_sb(head, nio->zone, f);
}

int ndm_submit_io(struct nio *nio, int ignored)
{
    (void)ignored;
    SCH3_ASSERT(nio && !nio->inflight, UNIT);
    if (nio->cnt <= 0 || nio->op >= NIO_OP_MAX)
        return -EINVAL;
    struct ndm_zone *z = nio->zone;
    int rc = nio_check(nio);
    if (rc)
        return rc;
    const bool sync = nio_sync(nio);
    nio->done = 0;
    nio->status = 0;
    nio->bytes = 0;
    for (s32 i = 0; i < nio->cnt; i++) {
        nio->iou[i].pstatus[0] = nio->iou[i].pstatus[1] = 0;
        nio->bytes += nio->iou[i].len;
    }
    nio->next_iou = nio->first_iou = 0;
    /* A fix-up only takes no chain: it would be held for nothing. */
    if (nio->flags & (NIO_FLAG_WLC_FIXUP | NIO_FLAG_WLC_ONLY)) {
        do_eu_fixup(nio);
        if (nio->flags & NIO_FLAG_WLC_ONLY)
            return 0;
    }
    if (!nio->sb) {
        struct superbuf *sb = nullptr;
        if (ndm_get_sb(z, nio_chain_flags(nio->op), nio_bounce_limit(z), 0, 0, &sb, 0)) {
            printk(KERN_ERR "%s : Failed to allocate SB for NIO\n", __func__);
            return -ENOMEM;
        }
        sb->sb_state |= SB_STATE_NIO;
        nio->sb = sb;
    } else {
        ndm_sb_init(z, nio->sb, 0);
    }
    chain_own(nio);
    for (s32 i = 0; i < nio->cnt; i++)
        memset(nio->iou[i].status, 0, z->cols);
    nio->inflight = 1;
    nio->busy = 1;
    printk(KERN_DEBUG "SN %s: INFO. submited sio %p sbuf %p \n", ndm_sn(nio->dev), (void *)nio, (void *)nio->sb);
    struct superbuf *head = nio->sb;
    rc = nio_submit_sb(nio);
    if (rc) {
        printk(KERN_ERR "FAILED to submit nio, sb %p ret %d\n", (void *)head, rc);
        nio->inflight = 0;
        nio->busy = 0;
        nio->next_iou = nio->first_iou = 0;
        nio_release(nio);
        return rc;
    }
    if (!sync)
        return 0;
    /* Once a signal came the wait goes on regardless: the card may still
     * move the request's data. */
    if (wait_event_interruptible(nio->wq, __atomic_load_n(&nio->done, __ATOMIC_ACQUIRE)))
        wait_event(nio->wq, __atomic_load_n(&nio->done, __ATOMIC_ACQUIRE));
    while (__atomic_load_n(&nio->busy, __ATOMIC_ACQUIRE))
        yield();
    SCH3_ASSERT(!nio->inflight, UNIT);
    return blk_status_to_sio_status(nio->status);
}

void nio_complete_io(struct superbuf *head, int nerrors)
{
    (void)nerrors;
    struct nio *n = (struct nio *)head->hctx->nio;
    SCH3_ASSERT(n, UNIT);
    struct ndm_zone *z = n->zone;
    if (n->op == NIO_OP_READ && !(n->iou[0].flags & IOU_FLAG_PCI_MAPPED))
        copy_back(n);
    SCH3_ASSERT(n->inflight, UNIT);
    if (n->bounce && !n->prealloc) {
        dbh_free_dma_mem(z->dev->port, n->bounce);
        n->bounce = nullptr;
    }
    u32 total = 0;
    struct last_entry last;
    bool parsed = attribute_errors(n, head, &total, &last);
    part_erased(n, head);
    if (total && parsed && !n->status) {
        dump_superbuf(n->dev, head);
        for (s32 k = 0; k < n->cnt; k++) {
            const struct iounit *u = &n->iou[k];
            printk(KERN_CRIT "SN %s: CRITICAL. invalid error sb:%p num_err=%d off=%llx len=%x err=%d\nlast error "
                             "off=%llx abs=%u err=%d\n",
                   ndm_sn(n->dev), (void *)head, (int)total, (unsigned long long)u->offset, u->len, (int)n->status,
                   (unsigned long long)last.off, last.abs_sch, (int)last.st);
        }
    }
    if ((n->op == NIO_OP_READ || n->op == NIO_OP_WRITE) && n->next_iou < n->cnt) {
        printk(KERN_DEBUG "SN %s: INFO. Resubmit SB iou = %d total = %d\n", ndm_sn(n->dev), (int)n->next_iou,
               (int)n->cnt);
        ndm_sb_init(z, head, 0);
        chain_own(n);
        n->first_iou = n->next_iou;
        int rc = nio_submit_sb(n);
        if (!rc)
            return;
        /* The rest cannot go: the request ends with an I/O error. */
        printk(KERN_ERR "FAILED to submit nio, sb %p ret %d\n", (void *)head, rc);
        n->status = BLK_IO;
        if (n->bounce && !n->prealloc) {
            dbh_free_dma_mem(z->dev->port, n->bounce);
            n->bounce = nullptr;
        }
    }
    finish(n, head);
}
