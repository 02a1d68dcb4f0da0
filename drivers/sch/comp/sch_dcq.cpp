/* Per-operation completion hooks: the status merge into the I/O unit, the
 * read copy out of the bounce buffer, and the end-of-I/O code each operation
 * hands back to the completion queue drain. Every request of a zio drains
 * through one completion queue, so the zio's counters need no atomics. */
#include <cstring>

#include "sch/comp/comp_int.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "kplat/mm.h"
#include "kplat/uaccess.h"
#include "ndm/ndm_bb.h"
#include "sch/svc/pemu.h"
#include "port/src/io/gw_list.h"
#include "sch/issue/sch_entry.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_issue.h"
#include "sch/issue/sch_read.h"
#include "sch/issue/sch_rules.h"
#include "ndm/sch_tables.h"

/* Byte counters the statistics record keeps but "stats" does not print. */
#define NDM_STAT_BYTES_RD_DIRECT 1
#define NDM_STAT_BYTES_DW_DIRECT 3
#define NDM_STAT_BYTES_WR_DIRECT 5

/* Set by the exits without issue (sch_exit.cpp): nothing was read. */
#define RQF_FAILED_NOISSUE 0x10

#define DCQ_SECTOR 512
#define RD_MAX_REISSUES 2

static inline u8 st_code(u8 b) { return b & 0x0F; }

static bool rq_double_plane(const struct msc_req *rq) { return rq->uflags & MSC_RQ_DOUBLE_PLANE; }

static u8 *iou_plane_status(struct iounit *iou, u32 p) { return p ? &iou->p1_status : &iou->p0_status; }

static void set_zio_status_from(struct zio *z, u8 code)
{
    if (!z->sync_status)
        z->sync_status = blk_status_to_zio_status[code & 0x0F];
}

/* ---- status merge ---- */

void sch_status_merge(struct msc_req *rq)
{
    struct zio *z = rq->zio;
    struct iounit *iou = rq->iou;

    if (rq->rflags & MSC_REQ_SI_FLAG_DCQ_DONE)
        return;
    rq->rflags |= MSC_REQ_SI_FLAG_DCQ_DONE;

    if (rq->rflags & MSC_REQ_SI_FLAG_SLOW_STATUS) {
        consolidate_per_slice_status_slow_for_plane(rq, 0);
        if (rq_double_plane(rq))
            consolidate_per_slice_status_slow_for_plane(rq, 1);
        return;
    }

    u32 np = rq->nplanes < 2 ? rq->nplanes : 2;
    bool any = false;
    for (u32 p = 0; p < np; p++)
        any |= st_code(rq->plane_bytes[p]) != 0;

    if (any) {
        for (u32 p = 0; p < np; p++) {
            u8 b = rq->plane_bytes[p];
            if (!iou) {
                set_zio_status_from(z, st_code(b));
                continue;
            }
            u8 *ist = iou_plane_status(iou, p);
            if (st_code(b) > st_code(*ist)) {
                *ist = b;           /* code, worst slice and multi-slice bit together */
                z->nio.status |= NIO_STATUS_IOU_RAISED;
            }
            set_zio_status_from(z, st_code(*ist));
        }
        return;
    }

    /* An earlier request of the unit may have raised it. */
    if (!iou)
        return;
    set_zio_status_from(z, st_code(iou->p0_status));
    if (rq_double_plane(rq))
        set_zio_status_from(z, st_code(iou->p1_status));
}

int sch_zio_finished(struct zio *z)
{
    if (!__atomic_load_n(&z->last_part, __ATOMIC_ACQUIRE))
        return 0;
    /* The submitter stores the count while requests already complete. */
    return __atomic_load_n(&z->msc_submitted, __ATOMIC_ACQUIRE) == __atomic_load_n(&z->msc_completed, __ATOMIC_ACQUIRE);
}

/* Steps 1 to 5: merge, count, the zio finished or not. */
static int merge_and_count(struct msc_req *rq)
{
    sch_status_merge(rq);
    /* Waiters poll the count while completions land. */
    __atomic_add_fetch(&rq->zio->msc_completed, 1, __ATOMIC_RELEASE);
    return sch_zio_finished(rq->zio);
}

/* ---- check value ---- */

u16 sch_dpp_csum(const u8 *p, u64 len)
{
    u16 v = 0xFFFF;
    for (u64 o = 0; o < len; o += DCQ_SECTOR) {
        u64 n = len - o < DCQ_SECTOR ? len - o : DCQ_SECTOR;
        v = (u16)(v - dpp_crc16(0xFFFF, p + o, n));
    }
    return v;
}

/* ---- buffers of the caller ---- */

static struct device *rq_dmadev(struct msc_req *rq) { return &rq->zone->dev->pdev->dev; }

/* The buffer record a premapped unit's descriptor addresses lie in. */
static struct dmadesc *unit_dmadesc(struct nio *io, struct iounit *iou, const struct iodesc *d)
{
    if (io->flags & NIO_FLAG_IOU_DMABUF)
        return iou->dmadesc;
    if (io->flags & NIO_FLAG_IODESC_DMADESC)
        return d->dmadesc_id < 2 ? io->dmadesc[d->dmadesc_id] : nullptr;
    return io->dmadesc[0];
}

/* CPU view of a descriptor: premapped units carry device addresses. */
static u8 *desc_cpu(struct nio *io, struct iounit *iou, const struct iodesc *d)
{
    struct dmadesc *m = unit_dmadesc(io, iou, d);
    bool in_bus = m && d->addr >= m->dmaaddr && d->addr < m->dmaaddr + m->len;
    if (in_bus)
        return static_cast<u8 *>(m->cpuaddr) + (d->addr - m->dmaaddr);
    if (iou->flags & IOU_FLAG_PCI_MAPPED) {
        printk("FREEZE:  dma addr 0x%llx dma_desc cpu_addr %p len %lu\n", (unsigned long long)d->addr,
               m ? m->cpuaddr : nullptr, m ? (unsigned long)m->len : 0ul);
        PXM_ASSERT(0);
    }
    return reinterpret_cast<u8 *>(d->addr);
}

/* Copies len bytes of src into the unit's descriptors in order; pieces at
 * address 0 take their share without a copy. -EFAULT when a user copy
 * fails (the rest is still walked so nothing else is left half done). */
static int copy_to_iodescs(struct msc_req *rq, const u8 *src, u64 len)
{
    struct nio *io = &rq->zio->nio;
    struct iounit *iou = rq->iou;
    bool user = io->flags & NIO_FLAG_USER_BUF;
    struct mm_struct *mm = rq->zio->user_mm;
    int rc = 0;

    if (!iou || !iou->iodesc)
        return 0;
    if (user) {
        if (!mm)
            return -EFAULT;
        kthread_use_mm(mm);
    }
    u64 done = 0;
    for (const struct iodesc *d = iou->iodesc; done < len; d++) {
        if (d->len <= 0)
            break;
        u64 n = (u64)d->len < len - done ? (u64)d->len : len - done;
        if (d->addr) {
            if (user) {
                if (copy_to_user(reinterpret_cast<void __user *>(d->addr), src + done, n))
                    rc = -EFAULT;
            } else {
                memcpy(desc_cpu(io, iou, d), src + done, n);
            }
        }
        done += n;
    }
    if (user)
        kthread_unuse_mm(mm);
    return rc;
}

/* ---- tags and the MSCB issue pass ---- */

static struct mscb_sch *rq_ic(struct msc_req *rq) { return rq->mscb ? rq->mscb->sch : nullptr; }

/* The tag completion already counted the response (frees), so the counted
 * tag's allocation stays as it is: unlike sch_put_mtags, nothing is undone.
 * A read may have borrowed the write group's front-end tags; a write that
 * found that pool empty waits at its queue's head for them, and nothing but
 * this give-back would drain it again. */
static void put_mtags_done(struct mscb_sch *ic, struct msc_req *rq)
{
    struct sch_ctrl *ctrl = &ic->sds->ctrls[ic->ctrl_idx];
    bool borrowed = false;
    for (u32 i = 0; ic->wr_dtp && i < rq->nmtags; i++)
        borrowed |= ctrl->mtags[rq->mtags[i]].owner == &ic->wr_dtp->tp;
    sch_comp_put_mtags(ctrl, rq);
    if (borrowed && ic->wg)
        sch_mark_wrq_pending(ic->wg);
}

/* Queued reads may use the tags just freed. */
static void mscb_issue_pass(struct mscb_sch *ic)
{
    struct sch_dev_state *sds = ic->sds;
    if (!mscb_issue_trylock(ic)) {
        sch_mark_rdq_pending(ic);
        return;
    }
    drain_nonrd_beq(ic);
    struct rdq_drain_res res;
    drain_rdq(ic, &res);
    if (!res.deadline && !res.rc && !res.rdq_blocked && !res.urdq_blocked && !res.rdq_head)
        er_unblock_check(ic, 1);
    mscb_issue_unlock(ic);
    if (res.deadline) {
        sch_mark_rdq_pending(ic);
        sds->rdq_yields.fetch_add(1, std::memory_order_relaxed);
        yield();
    }
}

static void rd_reissue(struct msc_req *rq)
{
    /* A unit has one read request: its check value starts over. */
    if (rq->iou)
        rq->iou->comp_word = 0xFFFF;
    rq->rflags &= ~(u32)(MSC_REQ_SI_FLAG_SLOW_STATUS | MSC_REQ_SI_FLAG_CSUM_ACCUM);
    memset(rq->plane_bytes, 0, sizeof(rq->plane_bytes));
    /* The re-arm keeps the skip statuses and drops the error ones. */
    msc_req_init_si_fields(rq, 1);
    sch_reissue_rd(rq);
}

/* ---- read data ---- */

static bool rd_lands_in_caller(const struct msc_req *rq)
{
    return (rq->rflags & (RQF_DIRECT_DMA | RQF_SCATTERED)) == RQF_DIRECT_DMA;
}

/* The read's data as the card left it, synced for the CPU; NULL when the
 * request holds no buffer (finished without issue). */
static const u8 *rd_data_for_cpu(struct mscb_sch *ic, struct msc_req *rq)
{
    struct device *dd = rq_dmadev(rq);
    if (rd_lands_in_caller(rq)) {
        if (rq->rflags & MSC_REQ_SI_FLAG_MAPPED)
            dma_sync_single_for_cpu(dd, rq->dmadesc.dmaaddr, rq->len, DMA_FROM_DEVICE);
        return static_cast<const u8 *>(rq->dmadesc.cpuaddr);
    }
    if (!ic || !rq->nmtags)
        return nullptr;
    struct mtag_rec *r = rd_first_mtag(ic, rq);
    if (!r->buf)
        return nullptr;
    PXM_ASSERT(r->adj + (u64)rq->len <= r->alloc_len);
    dma_sync_single_for_cpu(dd, r->dma_addr - r->adj, r->adj + rq->len, DMA_FROM_DEVICE);
    return static_cast<const u8 *>(r->buf);
}

static void set_check_value(struct msc_req *rq, const u8 *data)
{
    if (!rq->iou || !data)
        return;
    u16 v = sch_dpp_csum(data, rq->len);
    if (rq->rflags & MSC_REQ_SI_FLAG_CSUM_ACCUM)
        rq->iou->comp_word = (u16)(rq->iou->comp_word - (u16)(0xFFFF - v));
    else
        rq->iou->comp_word = v;
}

int do_rd_dcq_processing(struct msc_req *rq)
{
    struct ndm_dev *dev = rq->zone->dev;
    struct mscb_sch *ic = rq_ic(rq);
    struct zio *z = rq->zio;

    if (!(rq->rflags & (MSC_REQ_SI_FLAG_NO_DATA | RQF_FAILED_NOISSUE))) {
        if ((rq->rflags & MSC_REQ_SI_FLAG_SLOW_STATUS) && rq->attempts <= RD_MAX_REISSUES) {
            if (ic)
                put_mtags_done(ic, rq);
            rd_reissue(rq);
            return SCH_ENDIO_NONE;
        }

        const u8 *data = rd_data_for_cpu(ic, rq);
        if (rd_lands_in_caller(rq)) {
            ndm_dev_ctr_add(dev, NDM_STAT_BYTES_RD_DIRECT, rq->len);
        } else if (data && copy_to_iodescs(rq, data, rq->len)) {
            /* A bad user address ends this request only. */
            if (!z->sync_status)
                z->sync_status = -EFAULT;
        }
        if (rq->rflags & MSC_REQ_SI_FLAG_DPP_CSUM)
            set_check_value(rq, data);
        if (rq->rflags & MSC_REQ_SI_FLAG_MAPPED) {
            dma_unmap_single(rq_dmadev(rq), rq->dmadesc.dmaaddr, rq->len, DMA_FROM_DEVICE);
            rq->rflags &= ~(u32)MSC_REQ_SI_FLAG_MAPPED;
        }
        ndm_dev_ctr_add(dev, NDM_STAT_BYTES_READ, rq->len);
    }
    if (ic) {
        put_mtags_done(ic, rq);
        mscb_issue_pass(ic);
    }
    return merge_and_count(rq) ? SCH_ENDIO_DONE : SCH_ENDIO_NONE;
}

/* ---- Sub-Bi-Read ---- */

/* Of every 32 bytes of src the 16 of `slice` (0 the first, 1 the second)
 * go to the same offset of the unit's pieces; the other slice's bytes are
 * not this read's (the card left them as the bounce buffer held them). */
static void subbi_slice_to_unit(struct msc_req *rq, struct msc_req *owner, const u8 *src, u32 slice)
{
    struct iounit *iou = owner ? owner->iou : nullptr;
    if (!iou || !iou->iodesc)
        return;
    struct nio *io = &owner->zio->nio;
    u64 done = 0;
    for (const struct iodesc *d = iou->iodesc; done < rq->len; d++) {
        if (d->len <= 0)
            break;
        if (d->len % 16)
            sch_freeze_card(rq->zone, " left_inf_buf not multiple of 16\n");
        u64 n = (u64)d->len < rq->len - done ? (u64)d->len : rq->len - done;
        if (d->addr) {
            u8 *dst = desc_cpu(io, iou, d);
            for (u64 o = 16 * slice; o + 16 <= n; o += 32)
                memcpy(dst + o, src + done + o, 16);
        }
        done += n;
    }
}

/* Columns whose open delayed write is this block get its read-back
 * information: the merged data of the unit's first piece (pr holds the
 * unit: the copy half, or the information half's paired request). */
static void subbi_update_readback(struct msc_req *rq, struct msc_req *pr)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_du *du = rq->du;
    struct mdb_sch *md = du ? du->sch : nullptr;
    if (!md || !pr || !pr->iou || !pr->iou->iodesc || !pr->iou->iodesc[0].addr)
        return;
    const u8 *info = desc_cpu(&pr->zio->nio, pr->iou, &pr->iou->iodesc[0]);
    u32 bpc = rd_col_bytes(zone);
    u32 wpp = rd_wbs_per_page(zone);
    u32 wpe = rd_wbs_per_eb(zone);
    u32 wb = rq->pa.blk;
    u32 target = wb & ~(wpp - 1);
    u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;

    spin_lock(&du->lock);
    for (u32 c = 0; c < ncols; c++) {
        struct rdb_dw_info *ws = &md->rdb_dw_info[c];
        u32 t = (du->plane_type >> (2 * c)) & 3;
        u32 held = ws->dw_open_blk;
        u32 k;
        if (held == ~0u)
            continue;
        if (held == target)
            k = 0;
        else if (t == 3 && target == held + wpe)
            k = wpp;
        else
            continue;
        u64 dst = (u64)((wb & (wpp - 1)) + k) * zone->rd_blk_sz + (u64)c * bpc;
        if (!md->rdb_buf || dst + bpc > md->rdb_len || (u64)(c + 1) * bpc > (u64)pr->iou->iodesc[0].len)
            continue;
        ws->dw_col_flags |= 0x1;
        memcpy(static_cast<u8 *>(md->rdb_buf) + dst, info + (u64)c * bpc, bpc);
    }
    spin_unlock(&du->lock);
}

/* The read-back copy takes the unit once both halves are in it, so the
 * half that finishes second makes it. A half ended at its issue finishes
 * ahead of its partner's card read, or behind it when that one completes
 * inline; the copy half's flags say which came first. */
static void subbi_copy_half_done(struct msc_req *rq)
{
    if (__atomic_fetch_or(&rq->cflags, MSC_REQ_CF_SUBBI_DONE, __ATOMIC_ACQ_REL) & MSC_REQ_CF_SUBBI_RB_OWED)
        subbi_update_readback(rq, rq);
}

static void subbi_info_half_done(struct msc_req *rq)
{
    struct msc_req *pr = rq->paired;
    if (pr && (__atomic_fetch_or(&pr->cflags, MSC_REQ_CF_SUBBI_RB_OWED, __ATOMIC_ACQ_REL) & MSC_REQ_CF_SUBBI_DONE))
        subbi_update_readback(rq, pr);
}

int do_sub_bi_rd_dcq_processing(struct msc_req *rq)
{
    struct mscb_sch *ic = rq_ic(rq);

    if (!(rq->rflags & (MSC_REQ_SI_FLAG_NO_DATA | RQF_FAILED_NOISSUE))) {
        /* A half ended at its issue read nothing: its bounce buffer holds
         * an earlier read's bytes. */
        const u8 *data = (rq->rflags & RQF_NO_ISSUE) ? nullptr : rd_data_for_cpu(ic, rq);
        /* Each half reads one slice of every column and gives the unit
         * only that slice's bytes: the halves complete in either order, and
         * a plain copy by the first half coming second would put back the
         * stale second-slice bytes of its bounce buffer. */
        if (data && (rq->uflags & MSC_RQ_SUBBI_COPY))
            subbi_slice_to_unit(rq, rq, data, 0);
        if (rq->uflags & MSC_RQ_SUBBI_INFO) {
            if (data)
                subbi_slice_to_unit(rq, rq->paired, data, 1);
            subbi_info_half_done(rq);
        }
    }
    if (rq->uflags & MSC_RQ_SUBBI_COPY)
        subbi_copy_half_done(rq);
    /* Never retried: the tags go back either way. */
    if (ic) {
        put_mtags_done(ic, rq);
        mscb_issue_pass(ic);
    }
    return merge_and_count(rq) ? SCH_ENDIO_DONE : SCH_ENDIO_NONE;
}

/* ---- writes ---- */

int do_dwsc_dcq_processing(struct msc_req *rq)
{
    return merge_and_count(rq) ? SCH_ENDIO_DONE_AFTER_EARLY : SCH_ENDIO_NONE;
}

/* The host side of a write: the pool buffer back, or the direct bytes;
 * then the scheduler's own mapping. */
static void wr_release_host_buf(struct msc_req *rq, u32 direct_ctr)
{
    if (rq->rflags & MSC_REQ_SI_FLAG_DIRECT)
        ndm_dev_ctr_add(rq->zone->dev, direct_ctr, rq->len);
    else
        dmawr_put_buf(rq);
    if (rq->rflags & MSC_REQ_SI_FLAG_MAPPED) {
        dma_unmap_single(rq_dmadev(rq), rq->dmadesc.dmaaddr, rq->len, DMA_TO_DEVICE);
        rq->rflags &= ~(u32)MSC_REQ_SI_FLAG_MAPPED;
    }
}

static bool unit_clean(const struct msc_req *rq)
{
    const struct iounit *iou = rq->iou;
    if (!iou) {
        for (u32 p = 0; p < rq->nplanes && p < 2; p++)
            if (st_code(rq->plane_bytes[p]))
                return false;
        return true;
    }
    if (st_code(iou->p0_status))
        return false;
    return !(rq_double_plane(rq) && st_code(iou->p1_status));
}

int do_dwwrite_dcq_processing(struct msc_req *rq)
{
    struct zio *z = rq->zio;
    struct ndm_dev *dev = rq->zone->dev;
    int res;

    wr_release_host_buf(rq, NDM_STAT_BYTES_DW_DIRECT);
    __atomic_add_fetch(&z->msc_completed, 1, __ATOMIC_RELEASE);
    sch_status_merge(rq);
    if (unit_clean(rq))
        z->early_completed++;

    if (sch_zio_finished(z))
        res = z->early_submitted != z->early_completed ? SCH_ENDIO_DONE_AFTER_EARLY : SCH_ENDIO_EARLY_DONE;
    else if (__atomic_load_n(&z->last_part, __ATOMIC_ACQUIRE))
        res = z->early_submitted == z->early_completed ? SCH_ENDIO_EARLY : SCH_ENDIO_NONE;
    else
        res = SCH_ENDIO_NONE;

    ndm_dev_ctr_add(dev, NDM_STAT_EARLY_MSC_COMPLETED, 1);
    ndm_dev_ctr_add(dev, NDM_STAT_BYTES_DW, (rq->rflags & MSC_REQ_SI_FLAG_AGGR) ? z->aggr_len : rq->len);
    return res;
}

int do_nonewt_wr_dcq_processing(struct msc_req *rq)
{
    wr_release_host_buf(rq, NDM_STAT_BYTES_WR_DIRECT);
    ndm_dev_ctr_add(rq->zone->dev, NDM_STAT_BYTES_WRITE, rq->len);
    return merge_and_count(rq) ? SCH_ENDIO_DONE : SCH_ENDIO_NONE;
}

void do_sch_updates_on_early_comp_for_wr(struct msc_req *rq)
{
    set_idle_wr_sram_state_on_all_cols(rq, rq_double_plane(rq) ? 2 : 1, 0);
    sch_mark_sram_waiters_pending(rq->zone->dev->sds);
}

/* ---- erase and alternate locations ---- */

int do_er_dcq_processing(struct msc_req *rq)
{
    struct ndm_zone *zone = rq->zone;
    struct ndm_dev *dev = zone->dev;

    /* Every slice of the DU counts the erase, whatever its status. */
    if (rq->du && dev->pemu) {
        struct eb_col_list list;
        ndm_build_lane_list(rq->du, 0xFFFF, &list);
        pemu_update_pe_count(dev->pemu, &list, &rq->pa, zone->eb_shift);
    }
    int fin = merge_and_count(rq);
    ndm_dev_ctr_add(dev, NDM_STAT_BYTES_ERASE, rq->len);
    return fin ? SCH_ENDIO_DONE : SCH_ENDIO_NONE;
}

int do_common_dcq_processing(struct msc_req *rq)
{
    return merge_and_count(rq) ? SCH_ENDIO_DONE : SCH_ENDIO_NONE;
}

int do_alt_scan_dcq_processing(struct msc_req *rq)
{
    struct iounit *iou = rq->iou;
    /* The scan's units carry the bus address of their buffer. */
    if (iou && (iou->flags & IOU_FLAG_PCI_MAPPED) && iou->iodesc && iou->iodesc[0].addr && iou->iodesc[0].len > 0)
        dma_sync_single_for_cpu(rq_dmadev(rq), iou->iodesc[0].addr, (size_t)iou->iodesc[0].len,
                                DMA_BIDIRECTIONAL);
    return merge_and_count(rq) ? SCH_ENDIO_DONE : SCH_ENDIO_NONE;
}
