/*
 * Checks block I/O requests, splits their units into scheduler requests and hands those to the
 * scheduler through the sch_entry hooks. A request may come in several parts: the first part
 * validates and claims the zio, middle parts add units, and the last one arms the synchronous wait
 * when the request has no callback. For each part unit_loop checks a unit, then calls the setup
 * function that the zone's submit_tbl gives for the opcode, which fills slots of the zio's request
 * array starting at msc_used. The struct msc_split_cnt passed along carries the running counts
 * that decide slot positions and what is reported to the scheduler. submit_init must have built
 * the table before a zone's first request. List submission and completion polling are built on top
 * of this path.
 */
#include "ndm/submit.h"

#include <atomic>

#include "diagnostic/pxmdebug.h"
#include "ndm/early_io.h"
#include "ndm/iocheck.h"
#include "kplat/dma.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "kplat/uaccess.h"
#include "ndm/lbn2pbn.h"
#include "sch/core/sch_freeze.h"
#include "ndm/sch_tables.h"
#include "ndm/sch_issue.h"

// Starts out all null. Submission is refused with -EOPNOTSUPP while sch_submit_zio is unset; the
// other hooks used here are tested before each call and skipped when missing.
struct sch_entry_ops sch_entry;
std::atomic<ndm_submit_rec_fn> ndm_submit_rec_hook{nullptr};

#define SUB_CAT 0x8
// The zone may be null but must have a zone pointer's type, because the macro reads its ctrl
// member; that is why the null-request case casts its nullptr.
#define SUB_ERR(zone, fmt, ...) \
    PXM_LOG((zone) ? (zone)->ctrl : nullptr, 3, 'E', SUB_CAT, "", fmt __VA_OPT__(, ) __VA_ARGS__)

void sch_dump_nio(struct nio *io, const char *tag)
{
    if (!io)
        return;
    printk("%s: iot %p flags 0x%x cnt %d op %d iou %p iodesc %p need_estatus_scan=%d wlc %d\n", tag, (void *)io,
           io->flags, io->cnt, io->op, (void *)io->iou, (void *)io->iodesc,
           (int)(io->status & NIO_STATUS_NEED_ESTATUS_SCAN), io->wlc_type);
    for (int d = 0; d < 2; d++)
        if (io->dmadesc[d])
            printk("dmadesc %d cpuaddr 0x%p dmaaddr 0x%llx len %ld\n", d, io->dmadesc[d]->cpuaddr,
                   (unsigned long long)io->dmadesc[d]->dmaaddr, (long)io->dmadesc[d]->len);
    // A request without a unit array prints its header and DMA descriptors only.
    for (s32 i = 0; io->iou && i < io->cnt; i++) {
        struct iounit *u = &io->iou[i];
        bool dp = u->flags & IOU_FLAG_DOUBLE_PLANE;
        bool skip = u->flags & IOU_FLAG_SKIP_SLICE;
        // The plane status packs three values: bits 0 to 3, bits 4 to 6, and the rest from bit 7.
        // For example 0x1a3 prints as (0x3,2,3). Skip masks print as 0 unless the unit's flags
        // make them meaningful.
        printk(" iou[%lld] offset 0x%llx len 0x%x flags 0x%x skip0: 0x%x skip1: 0x%x p0_status=(0x%x,%d,%d) "
               "p0_det_status=0x%llx",
               (long long)i, (unsigned long long)u->offset, (u32)u->len, u->flags, skip ? u->skip_slice_mask[0] : 0,
               skip && dp ? u->skip_slice_mask[1] : 0, u->p0_status & 0xf, (u->p0_status >> 4) & 7,
               u->p0_status >> 7, (unsigned long long)u->p0_det_status);
        if (dp)
            printk("p1_status=(0x%x,%d,%d) p1_det_status=0x%llx\n", u->p1_status & 0xf, (u->p1_status >> 4) & 7,
                   u->p1_status >> 7, (unsigned long long)u->p1_det_status);
        printk("\n");
        // Descriptors are listed just for units that move data; a DW unit with no write stage has
        // none to show.
        bool bufs = io->op == NIO_OP_READ || io->op == NIO_OP_WRITE || io->op == NIO_OP_SUB_BI_READ ||
                    (io->op == NIO_OP_DW && (u->flags & IOU_FLAG_DW_WRITE));
        if (!bufs || !u->iodesc)
            continue;
        s64 covered = 0;
        // There is no descriptor count, so the walk ends when the lengths add up to the unit's
        // length: 0x3000 bytes in pieces of 0x1000 list three descriptors.
        for (struct iodesc *d = u->iodesc; covered < u->len; d++) {
            printk("    iod[%lld] ptr %p addr %p len 0x%x dmadesc_id %u\n", (long long)(d - io->iodesc), (void *)d,
                   (void *)(uintptr_t)d->addr, (u32)d->len, d->dmadesc_id);
            // A descriptor that adds nothing would keep the walk going past the array. It is
            // printed before this test, so the bad one is visible in the log.
            if (d->len <= 0)
                break;
            covered += d->len;
        }
    }
    dump_stack();
}

static void nio_dump(struct nio *io, const char *tag)
{
    sch_dump_nio(io, tag);
    dump_stack();
}

static const char *pool_name(struct zio *z) { return z->pool ? z->pool->name : "early-io"; }

// used is the count that would have been needed, one more than the slot index asked for. The
// function sleeps before freezing the card, so the split has to run where sleeping is allowed.
void num_msc_reqs_overflow(struct zio *z, u32 used)
{
    printk("num_msc_reqs used is more than what was allocated in ZIO. allocated %d used %d early_io %d op %d, pool "
           "%s\n",
           (int)z->max_msc_reqs, (int)used, z->pool ? 0 : 1, (int)z->nio.op, pool_name(z));
    ssleep(3);
    sch_freeze_card(z->zone, " msc requests overflow in zio");
}

/* ---- The split ------------------------------------------------------------ */

static u32 stat_kind(u32 kind, const struct iounit *iou)
{
    // Two-plane units are counted under their own statistics kinds while the op itself stays the
    // same. Kinds without a two-plane counterpart, such as reads, fall through to their plain
    // kind.
    if (!(iou->flags & IOU_FLAG_DOUBLE_PLANE))
        return kind;
    switch (kind) {
    case MSC_OP_DW_START: return MSC_STAT_DP_DW_START;
    case MSC_OP_DW_WRITE: return MSC_STAT_DP_DW_WRITE;
    case MSC_OP_DW_COMMIT: return MSC_STAT_DP_DW_COMMIT;
    case MSC_OP_NONDW_WR: return MSC_STAT_DP_NONDW_WR;
    default: return kind;
    }
}

/* An over-count freezes the card there, so the walk has no result. */
static int walk_iodescs(struct zio *z, struct iounit *iou, struct msc_split_cnt *cnt)
{
    // The count passes through a local because the field is signed and the callee takes an
    // unsigned pointer. It carries over from unit to unit, since unit_loop clears it once per
    // part.
    u32 used = (u32)cnt->iodescs;
    validate_iodescs(z, iou, &used);
    cnt->iodescs = (s32)used;
    return 0;
}

/* The bound is checked before the request is touched. */
static struct msc_req *msc_slot(struct zio *z, s32 idx)
{
    // idx counts within this part, and msc_used is what earlier parts took. With msc_used 5 and
    // idx 2 the slot is 7; if max_msc_reqs is 7, that is an overflow reported as 8 used.
    u32 k = z->msc_used + (u32)idx;
    if (k >= z->max_msc_reqs)
        num_msc_reqs_overflow(z, k + 1);
    return zio_msc_req(z, k);
}

static int translate(struct ndm_zone *zone, struct iounit *iou, struct ndm_pbn *pa)
{
    int rc = lbn2pbn(zone, (s64)iou->offset, pa);
    if (rc)
        SUB_ERR(zone, "lbn2pbn failed on zone: %s offset: %lld rc: %d.\n", zone->name, (long long)iou->offset, rc);
    return rc;
}

// Sets what the split functions share. op and stat_kind are left to the caller, which must set
// both because the slot may still hold values of an earlier request. pa->du must be a valid index
// into the zone's dus.
static void fill_common(struct ndm_zone *zone, struct zio *z, struct iounit *iou, struct msc_req *q,
                        const struct ndm_pbn *pa)
{
    q->mscb = zone->dus[pa->du].mscb;
    q->du = &zone->dus[pa->du];
    q->pa = *pa;
    q->zone = zone;
    q->zio = z;
    q->iou = iou;
    q->len = (u32)iou->len;
    q->uflags = (u16)iou->flags;
    q->grp_cnt = 0;
    /* the storage is reused from earlier takes */
    q->paired = nullptr;
    q->link = nullptr;
}

// One unit becomes one request, with the op taken from the opcode's table row. A failed
// translation returns before made is raised, so the slot is not counted. chk is 0 for erase,
// alt-set and alt-scan, whose units are not walked for descriptors.
static int setup_msc_req_fn(struct ndm_zone *zone, struct zio *z, struct iounit *iou, int, int chk,
                            struct msc_split_cnt *cnt)
{
    struct msc_req *q = msc_slot(z, cnt->made);
    struct ndm_pbn pa;
    int rc = translate(zone, iou, &pa);
    if (rc)
        return rc;
    fill_common(zone, z, iou, q, &pa);
    q->op = zone->submit_tbl[z->nio.op].op_kind;
    q->stat_kind = stat_kind(q->op, iou);
    cnt->made++;
    return chk ? walk_iodescs(z, iou, cnt) : 0;
}

// One unit becomes two requests at the same address, told apart by the marker added to uflags. The
// second points back to the first through paired. Both count in made, so such a unit needs two
// slots of the zio.
static int setup_msc_req_sub_bi_rd(struct ndm_zone *zone, struct zio *z, struct iounit *iou, int, int chk,
                                   struct msc_split_cnt *cnt)
{
    struct ndm_pbn pa;
    int rc = translate(zone, iou, &pa);
    if (rc)
        return rc;
    struct msc_req *q1 = msc_slot(z, cnt->made);
    fill_common(zone, z, iou, q1, &pa);
    q1->op = q1->stat_kind = MSC_OP_SUB_BI_READ;
    // The marker is added, not or-ed, so its bits must be clear in the unit's own flags.
    q1->uflags = (u16)(iou->flags + MSC_UFLAG_SUBBI_FIRST);
    cnt->made++;
    struct msc_req *q2 = msc_slot(z, cnt->made);
    fill_common(zone, z, iou, q2, &pa);
    q2->op = q2->stat_kind = MSC_OP_SUB_BI_READ;
    q2->uflags = (u16)(iou->flags + MSC_UFLAG_SUBBI_SECOND);
    q2->paired = q1;
    cnt->made++;
    return chk ? walk_iodescs(z, iou, cnt) : 0;
}

// Handles two shapes. A unit with just the write stage gives one request, plus one for its
// dependent if it has one. Other units give one request per stage flag, chained in the order
// start, write, commit.
static int setup_msc_req_dw(struct ndm_zone *zone, struct zio *z, struct iounit *iou, int has_dep, int chk,
                            struct msc_split_cnt *cnt)
{
    u32 stages = iou->flags & IOU_FLAG_DW_STAGES;
    struct ndm_pbn pa;
    int rc;

    if (stages == IOU_FLAG_DW_WRITE) {
        struct msc_req *q = msc_slot(z, cnt->made);
        if ((rc = translate(zone, iou, &pa)))
            return rc;
        fill_common(zone, z, iou, q, &pa);
        q->op = q->stat_kind = MSC_OP_DW_WRITE;
        cnt->made++;
        cnt->early++;
        if ((rc = walk_iodescs(z, iou, cnt)))
            return rc;
        // Dependents fill the part's slots from the end downwards, so the requests counted in made
        // stay contiguous at the front. With four write units where 1 depends on 0 and 3 on 2,
        // total is 4: units 0 and 2 take slots 0 and 1, units 1 and 3 take slots 3 and 2. The
        // scheduler is told of made requests and reaches the dependents through paired.
        if (has_dep) {
            struct iounit *dep = iou + 1;
            struct msc_req *q2 = msc_slot(z, cnt->total - 1 - cnt->placed);
            if ((rc = translate(zone, dep, &pa)))
                return rc;
            fill_common(zone, z, dep, q2, &pa);
            q2->op = q2->stat_kind = MSC_OP_DW_WRITE;
            cnt->placed++;
            if ((rc = walk_iodescs(z, dep, cnt)))
                return rc;
            q->paired = q2;
        }
        return 0;
    }

    if ((rc = translate(zone, iou, &pa)))
        return rc;
    // Start and commit requests carry a length derived from the block geometry, not from the unit.
    // With a 32768-byte write block and 4 columns the share is 8192: a full-width stage gets
    // 32768, a two-plane one 65536, and a single-column (ONESCH) one 8192.
    u64 share = zone->wr_blk_sz / zone->ncols;
    if (iou->flags & IOU_FLAG_DOUBLE_PLANE)
        share *= 2;
    u32 edge_len = (u32)(share * ((iou->flags & IOU_FLAG_ONESCH) ? 1 : zone->ncols));
    struct msc_req *head = nullptr, *prev = nullptr;
    static const u32 bits[] = {IOU_FLAG_DW_START, IOU_FLAG_DW_WRITE, IOU_FLAG_DW_COMMIT};
    static const u32 kinds[] = {MSC_OP_DW_START, MSC_OP_DW_WRITE, MSC_OP_DW_COMMIT};
    // The loop order fixes the stage order of the chain, so bits and kinds must stay in step and
    // in this sequence.
    for (int s = 0; s < 3; s++) {
        if (!(stages & bits[s]))
            continue;
        struct msc_req *q = msc_slot(z, cnt->made);
        fill_common(zone, z, iou, q, &pa);
        q->op = kinds[s];
        // The write stage keeps the unit's own length from fill_common and is the one counted as
        // early.
        if (bits[s] == IOU_FLAG_DW_WRITE)
            cnt->early++;
        else
            q->len = edge_len;
        q->stat_kind = stat_kind(q->op, iou);
        cnt->made++;
        // The first stage becomes the head, and grp_cnt on it counts the stages that follow. With
        // all three flags set, head->grp_cnt ends at 2, start links to write, write links to
        // commit, and commit's link stays null.
        if (!head) {
            head = q;
        } else {
            /* a link names the next stage's link field */
            prev->link = reinterpret_cast<struct msc_req **>(&q->link);
            head->grp_cnt++;
        }
        prev = q;
    }
    if (chk && (stages & IOU_FLAG_DW_WRITE))
        return walk_iodescs(z, iou, cnt);
    return 0;
}

// Builds the zone's per-opcode rules: offset alignment, length alignment, greatest length for one
// plane, split function, whether descriptors are walked, and request kind. The zone's block sizes
// must already be set and ncols must not be zero, since the values are computed once here. Returns
// -ENOMEM with the zone unchanged if the allocation fails.
int submit_init(struct ndm_zone *zone)
{
    struct submit_tbl_ent *t = static_cast<struct submit_tbl_ent *>(kcalloc(NIO_OP_MAX, sizeof(*t), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    u64 r = zone->rd_blk_sz, w = zone->wr_blk_sz, d = zone->wr_data_sz, e = zone->er_blk_sz;
    t[NIO_OP_READ] = {512, 512, r, setup_msc_req_fn, 1, MSC_OP_READ};
    t[NIO_OP_DW] = {64, 64, d, setup_msc_req_dw, 1, MSC_OP_DW_WRITE};
    // A non-DW write must start on a write block, yet its length may be a multiple of one column's
    // data, which leaves room for skipped slices.
    t[NIO_OP_WRITE] = {w, d / zone->ncols, d, setup_msc_req_fn, 1, MSC_OP_NONDW_WR};
    t[NIO_OP_SUB_BI_READ] = {r, r, r, setup_msc_req_sub_bi_rd, 1, MSC_OP_SUB_BI_READ};
    t[NIO_OP_ERASE] = {e, e, e, setup_msc_req_fn, 0, MSC_OP_ERASE};
    t[NIO_OP_ALT_SET] = {w, w, w, setup_msc_req_fn, 0, MSC_OP_ALT_SET};
    t[NIO_OP_ALT_SCAN] = {w, w, w, setup_msc_req_fn, 0, MSC_OP_ALT_SCAN};
    zone->submit_tbl = t;
    return 0;
}

// Clearing the pointer makes a second call harmless. unit_loop uses the table without testing it,
// so submissions to the zone must have stopped by now.
void submit_cleanup(struct ndm_zone *zone)
{
    kfree(zone->submit_tbl);
    zone->submit_tbl = nullptr;
}

/* ---- The unit loop ---------------------------------------------------------- */

static bool in_first_plane(struct ndm_zone *zone, struct iounit *iou)
{
    // The bit just above the erase block offset selects the plane. With er_blk_shift 21, offset
    // 0x200000 is in the second plane and 0x400000 is in the first again. A two-plane unit has to
    // be addressed by its first plane.
    if (!((iou->offset >> zone->er_blk_shift) & 1))
        return true;
    dump_stack();
    SUB_ERR(zone, "IOUnit offset %llu is not in the first plane.\n", (unsigned long long)iou->offset);
    return false;
}

static bool dw_two_plane_whole(const struct ndm_zone *zone, const struct iounit *iou)
{
    return iou->offset % zone->wr_blk_sz == 0 && (u64)iou->len == zone->wr_data_sz2;
}

/* Steps 1 to 4, and of step 5 the DW rules only when dw_only. */
static int check_unit(struct ndm_zone *zone, struct zio *z, struct iounit *iou, const struct submit_tbl_ent *R,
                      bool dw_only)
{
    struct nio *io = &z->nio;
    bool dp = iou->flags & IOU_FLAG_DOUBLE_PLANE;

    // This comes first because the later tests cast the length to unsigned, where a negative one
    // would turn into a huge value.
    if (iou->len < 1) {
        SUB_ERR(zone, "The size of IOUnit specified as %lld is invalid.\n", (long long)iou->len);
        nio_dump(io, "IOUNIT_VALIDATION_FAIL");
        return -EINVAL;
    }
    if (iou->offset % R->off_align) {
        SUB_ERR(zone, "The IOUnit offset is not aligned. Offset: %lld Alignment Boundary: %lld.\n",
                (long long)iou->offset, (long long)R->off_align);
        return -EINVAL;
    }
    // The length rule applies just while ESR is on for the zone; the offset rule above holds
    // either way.
    if (ndm_zone_esr_on(zone) && (u64)iou->len % R->len_align) {
        SUB_ERR(zone, "The IOUnit length is not aligned. Length: %lld Alignment Boundary: %lld.\n",
                (long long)iou->len, (long long)R->len_align);
        return -EINVAL;
    }
    // max_len is for one plane, so a two-plane unit may be twice as long. The message prints the
    // one-plane limit in both cases.
    if ((u64)iou->len > (dp ? 2 * R->max_len : R->max_len)) {
        SUB_ERR(zone, "IOUnit is greater than block size(iou_len=%lld blk_size=%lld).\n", (long long)iou->len,
                (long long)R->max_len);
        return -EINVAL;
    }
    // DW and non-DW writes pass here even when the zone lacks the capability; this test concerns
    // the other opcodes.
    if (!dw_only && dp && !(zone->cap_mask & ZONE_CAP_DOUBLE_PLANE) && io->op != NIO_OP_DW &&
        io->op != NIO_OP_WRITE) {
        SUB_ERR(zone, "IOUnit flags has double plane flag set, but zone %s has no double plane support.\n",
                zone->name);
        return -EINVAL;
    }
    int rc;
    switch (io->op) {
    case NIO_OP_READ:
        // The last byte read must fall in the data part of its write block. With blocks of 36864
        // bytes holding 32768 of data, 512 bytes at 32256 end at 32767 and pass, while 512 bytes
        // at 32768 are refused.
        if (!dw_only && ((iou->offset + iou->len - 1) % zone->wr_blk_sz) >= zone->wr_data_sz) {
            SUB_ERR(zone, "IOunit with offset %lld, length %lld is on ECC area.\n", (long long)iou->offset,
                    (long long)iou->len);
            return -EINVAL;
        }
        break;
    case NIO_OP_DW:
        if ((iou->flags & IOU_FLAG_SKIP_SLICE) && (iou->flags & IOU_FLAG_ONESCH)) {
            SUB_ERR(zone, "IOUnit skip slice flag specified with onesch flag which is invalid.\n");
            return -EINVAL;
        }
        // The slice mask and the plane position matter to the start and commit stages; a unit with
        // just the write stage skips both checks.
        if (iou->flags & (IOU_FLAG_DW_START | IOU_FLAG_DW_COMMIT)) {
            if ((iou->flags & IOU_FLAG_SKIP_SLICE) && (rc = validate_iounit_skip_slice_mask(zone, iou)))
                return rc;
            if (dp && !in_first_plane(zone, iou))
                return -EINVAL;
        }
        /* Data past the block's data part would be acknowledged where no
         * read reaches it: refused as a read there is. A two-plane write is
         * placed whole or within its first plane's rows; a partial one that
         * runs on would be walked into the next block's rows. */
        if ((iou->flags & IOU_FLAG_DW_WRITE) && !(dp && dw_two_plane_whole(zone, iou)) &&
            (u64)(iou->offset % zone->wr_blk_sz) + (u64)iou->len > zone->wr_data_sz) {
            SUB_ERR(zone, "IOunit with offset %lld, length %lld is on ECC area.\n", (long long)iou->offset,
                    (long long)iou->len);
            return -EINVAL;
        }
        // A request flagged for USB aggregation may hold write-stage units only, so a start or
        // commit flag in a unit fails it.
        if ((io->flags & NIO_FLAG_USB_IOUS) && (iou->flags & IOU_FLAG_DW_STAGES) != IOU_FLAG_DW_WRITE) {
            SUB_ERR(zone,
                    "IO submission failed due to unsupported dw ops with usb aggregation. io-flags=0x%x, "
                    "iounit-flags=0x%x.\n",
                    io->flags, iou->flags);
            return -EINVAL;
        }
        break;
    case NIO_OP_WRITE:
        if (dw_only)
            break;
        if (dp && !in_first_plane(zone, iou))
            return -EINVAL;
        if (iou->flags & IOU_FLAG_SKIP_SLICE) {
            if ((rc = validate_iounit_skip_slice_mask(zone, iou)))
                return rc;
            // Each set mask bit removes one slice from the expected length, and the second mask
            // counts for two-plane units alone. With 32768 data bytes and du_slice_shift 3 a slice
            // is 4096, so two skipped slices require a length of exactly 24576.
            u64 s = __builtin_popcount(iou->skip_slice_mask[0]) + (dp ? __builtin_popcount(iou->skip_slice_mask[1]) : 0);
            u64 d = dp ? 2 * zone->wr_data_sz : zone->wr_data_sz;
            u64 per_slice = zone->wr_data_sz >> zone->du_slice_shift;
            if ((u64)iou->len != d - s * per_slice) {
                SUB_ERR(zone,
                        "Invalid combination of IOU len and skip slice mask (opcode=%d, iou_len=%lld, "
                        "is_double_plane=%d, iou_skip_slice_mask[plane0]=0x%x iou_skip_slice_mask[plane1]=0x%x).\n",
                        (int)io->op, (long long)iou->len, dp ? 1 : 0, iou->skip_slice_mask[0],
                        iou->skip_slice_mask[1]);
                return -EINVAL;
            }
        }
        break;
    default:
        break;
    }
    return 0;
}

// Wipes the results of an earlier use before the unit reaches the scheduler. It must run before
// the hand-over, as completion data written afterwards would be lost.
static void reset_comp_fields(struct iounit *iou)
{
    iou->p0_status = iou->p1_status = 0;
    iou->p0_det_status = iou->p1_det_status = 0;
    iou->comp_word = 0xFFFF;
}

// Checks and splits units first to first + count - 1 and stops at the first error. On failure cnt
// and the filled slots are incomplete, so the caller must not submit them. Running it again for
// the same part is fine: cnt is cleared and the same slots are rewritten, because msc_used is not
// moved here.
static int unit_loop(struct ndm_zone *zone, struct zio *z, u32 first, u32 count, bool deps, struct msc_split_cnt *cnt)
{
    struct nio *io = &z->nio;
    const struct submit_tbl_ent *R = &zone->submit_tbl[io->op];
    u32 end = first + count;

    *cnt = {};
    // The total has to be known before the first split, because dependents are placed back from
    // the end of it. A DW unit counts one request per stage flag.
    for (u32 i = first; i < end; i++)
        cnt->total += io->op == NIO_OP_DW ? __builtin_popcount(io->iou[i].flags & IOU_FLAG_DW_STAGES) : 1;

    for (u32 i = first; i < end;) {
        struct iounit *iou = &io->iou[i];
        int rc = check_unit(zone, z, iou, R, false);
        if (rc)
            return rc;
        int has_dep = 0;
        // With deps false the flag is ignored and the following unit is split as an ordinary one.
        if (deps && (iou->flags & IOU_FLAG_DEPENDENT)) {
            u32 marks = iou->flags & (IOU_FLAG_ONESCH | IOU_FLAG_DW_STAGES);
            /* the dependent is the next unit, which must lie in this part */
            if (io->op != NIO_OP_DW || marks != (IOU_FLAG_ONESCH | IOU_FLAG_DW_WRITE) || i + 1 >= end) {
                SUB_ERR(zone, "Invalid iounit with dependency(op=%d iou_flags=0x%x io_flags=0x%x).\n", (int)io->op,
                        iou->flags, io->flags);
                return -EINVAL;
            }
            // The dependent gets the shorter set of checks, which leaves out the two-plane
            // capability test.
            struct iounit *dep = iou + 1;
            if ((rc = check_unit(zone, z, dep, R, true))) {
                SUB_ERR(zone, "Dependent Iounit is invalid.\n");
                return rc;
            }
            // The pair must match: the dependent is also a single-column write, and the
            // exclusive-or catches one unit being PCI mapped while the other is not.
            if ((dep->flags & IOU_FLAG_DW_STAGES) != IOU_FLAG_DW_WRITE || !(dep->flags & IOU_FLAG_ONESCH) ||
                ((dep->flags ^ iou->flags) & IOU_FLAG_PCI_MAPPED)) {
                SUB_ERR(zone, "Invalid dependent iounit(op=%d iou_flags=0x%x dep_iou_flags=0x%x io_flags=0x%x).\n",
                        (int)io->op, iou->flags, dep->flags, io->flags);
                return -EINVAL;
            }
            has_dep = 1;
        }
        reset_comp_fields(iou);
        if (has_dep)
            reset_comp_fields(iou + 1);
        if ((rc = R->setup(zone, z, iou, has_dep, R->chk, cnt)))
            return rc;
        // The dependent was split together with its head, so it is stepped over.
        i += has_dep ? 2 : 1;
    }
    return 0;
}

/* ---- Submitting one part ---------------------------------------------------- */

/* A zio given back without completion holds no address space. */
static void zio_drop_user_mm(struct zio *z)
{
    if (z->user_mm) {
        mmput(z->user_mm);
        z->user_mm = nullptr;
    }
}

// Tests the request as a whole, once, on its first part. The opcode bound matters most, because
// the opcode later indexes submit_tbl without another check.
static int check_request(struct ndm_zone *zone, struct nio *io)
{
    if (io->op > NIO_OP_ALT_SCAN) {
        SUB_ERR(zone, "IO submission failed due to invalid opcode %d.\n", (int)io->op);
        return -EINVAL;
    }
    if (io->cnt < 1) {
        SUB_ERR(zone, "IO submission failed due to invalid count %d.\n", io->cnt);
        nio_dump(io, "INVAL-CNT");
        return -EINVAL;
    }
    if (io->flags & NIO_FLAG_PCI_SCATTERED) {
        if (io->op != NIO_OP_DW && io->op != NIO_OP_WRITE) {
            SUB_ERR(zone, "IO submission failed due to invalid pci scattered flag. io-flags 0x%x, opcode=%d.\n",
                    io->flags, (int)io->op);
            return -EINVAL;
        }
        if (io->flags & NIO_FLAG_IOU_DMABUF) {
            SUB_ERR(zone,
                    "IO submission failed due to invalid combination of pci scattered flag and use iounit dma "
                    "buffer flag. io-flags 0x%x, opcode=%d.\n",
                    io->flags, (int)io->op);
            return -EINVAL;
        }
    }
    if ((io->flags & NIO_FLAG_IOU_DMABUF) && (io->flags & NIO_FLAG_IODESC_DMADESC)) {
        SUB_ERR(zone, "IO submission failed due to invalid io flag combo. io-flags 0x%x, opcode=%d.\n", io->flags,
                (int)io->op);
        return -EINVAL;
    }
    if ((io->flags & NIO_FLAG_USB_IOUS) && io->op != NIO_OP_DW) {
        SUB_ERR(zone, "IO submission failed due to invalid usb ious flag (io-flags=0x%x) for  opcode=%d.\n",
                io->flags, (int)io->op);
        return -EINVAL;
    }
    // Drops the mark left by an earlier use of the request; it is reached only when the tests
    // above have passed.
    io->status &= ~NIO_STATUS_NEED_ESTATUS_SCAN;
    return 0;
}

// Submits units first to first + count - 1 of a request. Parts must come in order, with
// is_first_submit on the first and is_last_submit on the last; a single call may carry both. With
// an end_io callback, or on a part that is not the last, it returns 0 once the work is handed
// over. Otherwise, if the synchronous wait could be armed, it returns the final status.
int ndm_submit_partial_io(struct nio *io, u32 no_comp_work, u32 first, u32 count, u8 is_first_submit,
                          u8 is_last_submit)
{
    if (!io) {
        SUB_ERR((struct ndm_zone *)nullptr, "IO submission failed due to invalid IO structure.\n");
        return -EINVAL;
    }
    // The pointer is loaded once, so clearing the hook meanwhile cannot turn the call into a null
    // call. It runs before validation and therefore also sees requests that are then refused.
    if (ndm_submit_rec_fn rec = ndm_submit_rec_hook.load(std::memory_order_relaxed))
        rec(io, no_comp_work, first, count, is_first_submit, is_last_submit);
    struct zio *z = nio_to_zio(io);
    struct ndm_zone *zone = z->zone;
    int rc;

    if (!sch_entry.sch_submit_zio)
        return -EOPNOTSUPP;
    if (!zone) {
        /* No card to count on, wait with or freeze: a request in the wrong
         * use state stops here as on a card, anything else is refused. */
        if (is_first_submit && z->in_use) {
            SUB_ERR(zone,
                    "IO structure reused.  IO structure address: 0x%p opcode: %d flags: %d IOPool: 0x%p "
                    "is_first_submit: %d is_last_submit: %d.\n",
                    (void *)io, (int)io->op, (int)io->flags, (void *)z->pool, is_first_submit, is_last_submit);
            sch_freeze_card(zone, "ZIO already in use(zio=%p)", (void *)z);
        }
        if (!is_first_submit && !z->in_use)
            sch_freeze_card(zone, "invalid last partial io(zio=%p)", (void *)z);
        SUB_ERR(zone, "IO submission failed due to invalid IO structure.\n");
        return -EINVAL;
    }
    struct ndm_dev *dev = zone->dev;
    if (is_first_submit) {
        if ((rc = check_request(zone, io)))
            return rc;
        z->msc_used = 0;
    }
    // The sum is made in 64 bits so that it cannot wrap: first 0xffffffff with count 2 would give
    // 1 in 32 bits and pass. A negative cnt turns huge when cast, hence its own test.
    if (count < 1 || (u64)first + count > (u64)(s64)io->cnt || io->cnt < 1) {
        SUB_ERR(zone, "Invalid partial IO range(first=%u count=%u cnt=%d).\n", first, count, io->cnt);
        nio_dump(io, "IOUNIT_VALIDATION_FAIL");
        return -EINVAL;
    }
    // Armed before anything is handed over, so that a quick completion finds the waiter in place.
    // From here on, each early return has to disarm it again.
    bool sync = is_last_submit && !io->end_io && sch_sync_io_arm(dev, z);

    if (is_first_submit) {
        if (z->in_use) {
            SUB_ERR(zone,
                    "IO structure reused.  IO structure address: 0x%p opcode: %d flags: %d IOPool: 0x%p "
                    "is_first_submit: %d is_last_submit: %d.\n",
                    (void *)io, (int)io->op, (int)io->flags, (void *)z->pool, is_first_submit, is_last_submit);
            sch_freeze_card(zone, "ZIO already in use(zio=%p)", (void *)z);
        }
        z->in_use = 1;
        z->sync_status = 0;
        z->priv_word = 0;
        /* The copy to the caller's buffer runs later on another thread,
         * through the address space held here until the zio finishes. */
        z->user_mm = (io->flags & NIO_FLAG_USER_BUF) ? get_task_mm(current) : nullptr;
        // The byte counters take the whole request's size on its first part, so splitting it into
        // parts does not count it twice.
        if (io->flags & NIO_FLAG_USER_IO) {
            if (io->op == NIO_OP_READ) {
                zone->host_rd_bytes.fetch_add(io->bytes, std::memory_order_relaxed);
                dev->host_rd_bytes.fetch_add(io->bytes, std::memory_order_relaxed);
            } else if (io->op == NIO_OP_DW || io->op == NIO_OP_WRITE) {
                zone->host_wr_bytes.fetch_add(io->bytes, std::memory_order_relaxed);
                dev->host_wr_bytes.fetch_add(io->bytes, std::memory_order_relaxed);
            }
        }
    } else if (!z->in_use) {
        sch_freeze_card(zone, "invalid last partial io(zio=%p)", (void *)z);
    }

    /* The fix-up walks the units, so the capacity is checked first. */
    if ((u32)io->cnt > z->max_iounits) {
        ssleep(3);
        sch_freeze_card(zone,
                        "io->cnt used is more than what was allocated in ZIO. \t\t\tallocated %d, used %d, early_io "
                        "%d, op %d, pool %s",
                        (int)z->max_iounits, io->cnt, z->pool ? 0 : 1, (int)io->op, pool_name(z));
    }

    if ((io->op == NIO_OP_READ || io->op == NIO_OP_SUB_BI_READ) &&
        (io->flags & (NIO_FLAG_WLC_FIXUP | NIO_FLAG_WLC_ONLY))) {
        rc = sch_entry.do_wlc_fixup ? sch_entry.do_wlc_fixup(io) : 0;
        // A non-zero result ends the request here, and so does WLC_ONLY even on success. Nothing
        // has reached the scheduler from this part, so the claim on the zio is given back.
        if (rc || (io->flags & NIO_FLAG_WLC_ONLY)) {
            z->in_use = 0;
            if (is_first_submit)
                zio_drop_user_mm(z);
            if (sync)
                sch_sync_io_disarm(z);
            return rc;
        }
    }

    if (io->flags & NIO_FLAG_PCI_SCATTERED) {
        // The range is widened by align_off at the front and extra in the length. The sync has to
        // precede submission, or the device could read stale memory.
        struct dmadesc *d = io->dmadesc[0];
        dma_sync_single_for_device(&dev->pdev->dev, d->dmaaddr - d->align_off, d->len + d->extra, DMA_TO_DEVICE);
    }

    // Counted before the split, so the error path below has to take the same counts back.
    if (is_first_submit) {
        mp_ctr_grp_add(&dev->usage_ctrs, NDM_USAGE_IO_SUBMITTED, 1);
        if (!z->pool)
            mp_ctr_add(&zone->early_submitted, 1);
    }
    // Just bit 0 of no_comp_work is looked at, and parts before the last do not ask for completion
    // work.
    u8 do_comp_work = is_last_submit && !(no_comp_work & 1);

    struct msc_split_cnt cnt;
    u32 nreqs = 0, nearly = 0;
    bool done = false;
    // The comparison needs USB_IOUS set and FORCE_COMP_WAKE clear. Just the first part of a
    // request whose first unit is PCI mapped is offered for aggregation.
    if ((io->flags & (NIO_FLAG_USB_IOUS | NIO_FLAG_FORCE_COMP_WAKE)) == NIO_FLAG_USB_IOUS && is_first_submit &&
        (io->iou[0].flags & IOU_FLAG_PCI_MAPPED) && sch_entry.sch_aggr_submit_zio) {
        // An error here is not returned: the ordinary route below walks the units again, this time
        // with dependents, and reports what is wrong.
        if (!unit_loop(zone, z, first, count, false, &cnt)) {
            u32 accepted = 0;
            sch_entry.sch_aggr_submit_zio(z, z->msc_used, (u32)cnt.made, (u32)cnt.early, is_first_submit,
                                          is_last_submit, do_comp_work, &accepted);
            // An accepted part counts as one request in the usage counters, however many units it
            // holds. If it is declined, done stays false and the units are split afresh.
            if (accepted) {
                nreqs = nearly = 1;
                done = true;
            }
        }
    }
    if (!done) {
        rc = unit_loop(zone, z, first, count, true, &cnt);
        if (rc) {
            /* Earlier parts may still be with the scheduler: the request
             * stays in use until their completion ends it. */
            if (is_first_submit) {
                // Adding (u64)-1 wraps around and so subtracts one.
                mp_ctr_grp_add(&dev->usage_ctrs, NDM_USAGE_IO_SUBMITTED, (u64)-1);
                if (!z->pool)
                    mp_ctr_add(&zone->early_submitted, (u64)-1);
                z->in_use = 0;
                zio_drop_user_mm(z);
            }
            if (sync)
                sch_sync_io_disarm(z);
            return rc;
        }
        nreqs = (u32)cnt.made;
        nearly = (u32)cnt.early;
        if (!(io->flags & NIO_FLAG_FORCE_COMP_WAKE)) {
            sch_entry.sch_submit_zio(z, z->msc_used, nreqs, (u16)nearly, is_first_submit, is_last_submit,
                                     do_comp_work);
        } else {
            // The completion thread is told to expect the early requests, or all of them if none
            // is early. That setup comes before submission and the wake after it, when there is
            // work to find.
            u32 n = nearly ? nearly : nreqs;
            if (sch_entry.sch_setup_force_wake_comp_thread)
                sch_entry.sch_setup_force_wake_comp_thread(zone, n);
            sch_entry.sch_submit_zio(z, z->msc_used, nreqs, (u16)nearly, is_first_submit, is_last_submit,
                                     do_comp_work);
            if (n && !sch_in_uefi_mode && sch_entry.sch_force_wake_comp_thread)
                sch_entry.sch_force_wake_comp_thread(zone);
        }
    }
    mp_ctr_grp_add(&dev->usage_ctrs, NDM_USAGE_MSC_SUBMITTED, nreqs);
    mp_ctr_grp_add(&dev->usage_ctrs, NDM_USAGE_EARLY_MSC_SUBMITTED, nearly);
    // The next part starts after both the front slots and the dependents at the end. In the
    // four-unit example above, made 2 plus placed 2 moves msc_used by 4.
    if (!is_last_submit)
        z->msc_used += (u32)(cnt.made + cnt.placed);

    if (!sync)
        return 0;
    // UEFI mode does not wait here: the caller drives completion itself by polling, then reads the
    // status left in the zio.
    if (sch_in_uefi_mode) {
        uefi_poll_for_pending_ios(zone);
        return z->sync_status;
    }
    return sch_sync_io_wait(dev, z);
}

int ndm_submit_io(struct nio *io, u32 no_comp_work)
{
    // A null request passes a count of 0 and is refused inside the call, so the caller needs no
    // test of its own.
    return ndm_submit_partial_io(io, no_comp_work, 0, io ? (u32)io->cnt : 0, 1, 1);
}

/* ---- Lists and polling ------------------------------------------------------ */

struct nio_list_desc {
    struct nio_list_ent *ents;
    int n;
    std::atomic<int> pending;       /* entries whose callback has not run */
    struct ndm_dev *dev;
    u32 waitq;
};

// Completion callback of list members; end_io_data holds the list's address. It finds the entry by
// comparing request pointers.
void def_list_end_io(struct nio *io, int status)
{
    struct nio_list_desc *l = reinterpret_cast<struct nio_list_desc *>((uintptr_t)io->end_io_data);
    io->end_io = nullptr;
    int i = 0;
    while (l && i < l->n && l->ents[i].nio != io)
        i++;
    PXM_ASSERT(l && i < l->n);
    // The device and queue index are copied out now because the list may be gone once the count
    // drops; the wake-up below uses the copies.
    struct ndm_dev *dev = l->dev;
    u32 q = l->waitq;
    l->ents[i].status = status;
    /* the list lives on the submitter's stack: this is the last touch */
    l->pending.fetch_sub(1, std::memory_order_acq_rel);
    wake_up_all(&dev->sync_waitq[q]);
}

// Submits the requests and returns when their callbacks have run, giving the first non-zero status
// in list order. The zone of the first entry is used for polling and waiting, so it must be set
// and the entries should share its device. A request must not be listed twice: the second entry
// would save this list's callback as the original and restore a pointer to a dead stack frame.
int ndm_submit_io_list(struct nio_list_ent *ents, int n)
{
    if (n <= 0)
        return -EINVAL;
    struct ndm_zone *zone = nio_to_zio(ents[0].nio)->zone;
    struct nio_list_desc l;
    l.ents = ents;
    l.n = n;
    l.pending.store(0);
    l.dev = zone->dev;
    // The counter spreads lists over the wait queues. Several lists can share one, so a wake-up
    // proves nothing and the waiter tests its own pending count.
    l.waitq = zone->dev->sync_waitq_ctr++ % NDM_SYNC_WAITQS;

    for (int i = 0; i < n; i++) {
        struct nio *io = ents[i].nio;
        ents[i].end_io = io->end_io;
        ents[i].end_io_data = io->end_io_data;
        io->end_io = def_list_end_io;
        io->end_io_data = (u64)(uintptr_t)&l;
        // Raised before submission because the callback may run before ndm_submit_io returns.
        l.pending.fetch_add(1);
        ents[i].status = ndm_submit_io(io, (u32)ents[i].no_comp_work);
        // A refused request gets no callback, so its count is taken back here; the wait below
        // would otherwise not end.
        if (ents[i].status)
            l.pending.fetch_sub(1);
    }
    uefi_poll_for_pending_ios(zone);
    if (!sch_in_uefi_mode)
        wait_event(zone->dev->sync_waitq[l.waitq], l.pending.load(std::memory_order_acquire) == 0);

    int rc = 0;
    // The caller's callbacks are put back because end_io was cleared on completion and end_io_data
    // still points into this stack frame.
    for (int i = 0; i < n; i++) {
        ents[i].nio->end_io = ents[i].end_io;
        ents[i].nio->end_io_data = ents[i].end_io_data;
        if (!rc)
            rc = ents[i].status;
    }
    return rc;
}

// Runs completion passes on the calling thread until the zone has no polled requests pending. With
// none pending the loop is skipped, but poll_cb is still called if set.
void uefi_poll_for_pending_ios(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    s32 pending;
    while ((pending = __atomic_load_n(&zone->polled_pending, __ATOMIC_ACQUIRE)) != 0) {
        PXM_ASSERT(pending > 0);
        // The lock lets one thread at a time poll the device. The first attempt does not block,
        // which allows contention to be logged before waiting for the lock.
        if (!spin_trylock(&dev->poll_lock)) {
            SUB_ERR(zone, "Completion poll failed to acquire lock retrying pending cnt(%d)", pending);
            spin_lock(&dev->poll_lock);
        }
        if (sch_entry.poll_on_respq)
            sch_entry.poll_on_respq(dev, 0);
        spin_unlock(&dev->poll_lock);
    }
    if (zone->poll_cb)
        zone->poll_cb(zone->poll_arg);
}

void ndm_poll_for_pending_ios(struct ndm_zone *zone) { uefi_poll_for_pending_ios(zone); }
