/* The handler's listings: "bb_credits" (the limiter, the queues and every
 * slot, which keeps its last item) and "bb_stats" (the error and
 * relocation counters). */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/alt/btu_alt.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/bbh/btu_bbh.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/seq.h"

// Prints the handler's state as text through two read hooks, which find the handler in r->priv.
// bbh_credits_show gives one slot per position, with a heading at position 0, and leaves the
// slot's wording to show_slot. bb_stats_rhook prints its whole table in one call from counters
// kept across the device. update_reloc_stats is the writing side: it adds to the relocation rows
// that the table later reads.
static void show_slot(struct seq_file *s, u32 n, const struct bbh_work_item *w)
{
    // Kinds start at 1, so kind 0 marks a slot with nothing to show and prints no line.
    if (!w->kind)
        return;
    seq_printf(s, "%d\t%u\t%u\t", (int)n, w->kind, w->opcode);
    switch (w->kind) {
    case BBH_KIND_RD_RESUBMIT:
        seq_printf(s, "%p READ_RESUBMIT\n", (void *)(uintptr_t)w->u.rr.nio);
        break;
    case BBH_KIND_WR_RESUBMIT:
        seq_printf(s, "%llu WRITE_RESUBMIT\n", (unsigned long long)w->u.wr.start);
        break;
    case BBH_KIND_RELOC:
        seq_printf(s, "%u\t%X RELOCATE\n", w->u.rl.pbn, (u32)w->u.rl.status);
        break;
    case BBH_KIND_REALIGN: {
        const u8 *b = w->u.ra.status;
        // Plane 0's status is the lowest byte: the bytes 0x04, 0x02, 0, 0 print as 204.
        const u32 st = b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
        seq_printf(s, "%d\t%X REALIGN\n", (int)w->u.ra.pbn, st);
        break;
    }
    case BBH_KIND_RDWL:
        seq_printf(s, "%u RDWL\n", w->u.wl.eb);
        break;
    case BBH_KIND_WRWL:
        seq_printf(s, "%u WRWL\n", w->u.wl.eb);
        break;
    case BBH_KIND_RELOC_EB:
        seq_printf(s, "%u\t%X BAD_DU_RELOCATE\n", w->u.rl.pbn, (u32)w->u.rl.status);
        break;
    default:
        seq_printf(s, "INVALID\n");
    }
}

int bbh_credits_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct bbh_state *bbh = (struct bbh_state *)r->priv;
    const u64 p = (u64)*pos;
    // The heading shares position 0 with the first wear-level slot: there is no return here, so
    // both come out of the same call.
    if (p == 0) {
        seq_printf(s, "\nBB Rate Limit STATS:\n");
        rate_limit_show_stats_seq(bbh->limiter, s, "BAD");
        for (u32 i = 0; i < BBH_QUEUES; i++) {
            const struct bbh_work_queue *q = &bbh->q[i];
            seq_printf(s, "WorkQ[%d]: Add Fail:%d Num_Slots:%d Head:%d Tail:%d Reloc:%d Pending:%d Readd:%d Fail:%d\n",
                       (int)i, (int)q->add_fail, (int)q->num_slots, (int)q->head, (int)q->tail, (int)q->done,
                       (int)q->pending.load(), (int)q->readd, (int)q->fail);
        }
        seq_printf(s, "BBH active\t:%d\n", (int)bbh->active.load());
    }
    // Positions run through the queues in a row: 0 to 3 wear level, 4 to 4099 urgent, 4100 to
    // 135171 normal. Position 4100 is thus normal slot 0, and the printed number starts anew for
    // each queue. A change to the slot counts moves these bounds. A position past the end prints
    // nothing and still returns 0.
    if (p < BBH_WL_SLOTS)
        show_slot(s, (u32)p, &bbh->q[BBH_Q_WL].slots[p]);
    else if (p < BBH_WL_SLOTS + BBH_URGENT_SLOTS)
        show_slot(s, (u32)(p - BBH_WL_SLOTS), &bbh->q[BBH_Q_URGENT].slots[p - BBH_WL_SLOTS]);
    else if (p < BBH_LIST_POSITIONS)
        show_slot(s, (u32)(p - BBH_WL_SLOTS - BBH_URGENT_SLOTS),
                  &bbh->q[BBH_Q_NORMAL].slots[p - BBH_WL_SLOTS - BBH_URGENT_SLOTS]);
    return 0;
}

/* Reasons to the relocation rows. */
void update_reloc_stats(struct btu_device *dev, u32 reason, u32 usb, u32 count)
{
    // Indexed by reason; -1 means the reason is not counted, and reasons 1 and 6 share the
    // write-error row. Reason 6 with usb 0 and count 3 adds 3 to moved[0][RELOC_ST_WE].
    static const s8 row[9] = {-1, RELOC_ST_WE, RELOC_ST_CE, RELOC_ST_UE, RELOC_ST_RDWL, RELOC_ST_WRWL, RELOC_ST_WE, -1,
                              RELOC_ST_DPP};
    // The bound is tested before the lookup, so a reason of 9 or more is dropped. Relaxed order is
    // enough for a counter that guards no other data.
    if (reason < 9 && row[reason] >= 0)
        dev->reloc_counts.moved[usb ? 1 : 0][row[reason]].fetch_add(count, std::memory_order_relaxed);
}

// Right-aligns each label in 50 columns so that the colons line up; a longer label would push its
// row out.
#define L "%50s : "

int bb_stats_rhook(struct seq_file *s, struct vreg *r, s64 *)
{
    struct bbh_state *bbh = (struct bbh_state *)r->priv;
    struct btu_device *dev = bbh->dev;
    // The first index picks the source: by the labels below, 0 is data, 1 metadata, 2 headers, 3
    // USB metadata and 4 the superblock. The second is the status code, where 1 is CE, 6 UE, 3
    // erased, 5 PErased and 13 IO.
    auto e = [dev](u32 kind, u32 st) { return dev->err_stats[kind][st].load(); };
    auto rel = [dev](u32 usb, u32 i) { return dev->reloc_counts.moved[usb][i].load(); };
    const u32 reclaimed = dev->partly_bad_ebs.load(), unusable = dev->unusable_ebs.load();
    // An erase block size of 0 gives a count of 0 instead of a division by zero.
    const u32 ebs = dev->eb_size ? (u32)(dev->zone_size / dev->eb_size) : 0;
    seq_printf(s, L "%llu %llu\n", "EB Space Lost, Limit", (unsigned long long)btu_bb_space_consumed(dev),
               (unsigned long long)dev->bb_min_limit);
    seq_printf(s, L "%u %u\n", "Bad EB (Static, Reserved)", dev->static_bad_eb, dev->rsvd_bad_ebs);
    // Regular blocks are what remains: of 1000 blocks with 10 reclaimed and 5 unusable, 985.
    seq_printf(s, L "%u %u %u\n", "(Regular, BB-Reclaimed, Unusable)", ebs - reclaimed - unusable, reclaimed, unusable);
    seq_printf(s, L "%u %u %u %u\n", "Data Write Errors (Orig, Alt1, Alt2, non-EWT)", e(0, 10), e(0, 11), e(0, 12),
               e(0, 9));
    seq_printf(s, L "%u\n", "Data write blocked (no-alt)", e(0, 8));
    seq_printf(s, L "%u %u %u %u %u\n", "Data Read Errors (CE, UE, Erased, PErased, IO)", e(0, 1), e(0, 6), e(0, 3),
               e(0, 5), e(0, 13));
    seq_printf(s, L "%u\n", "DPP Read Errors", e(0, 2));
    seq_printf(s, L "%u %u %u\n", "Retries (CE, UE, WE)", dev->bb_retries[0].load(), dev->bb_retries[1].load(),
               dev->bb_retries[2].load());
    seq_printf(s, L "%u\n", "DPP Retries", dev->bb_retries[3].load());
    seq_printf(s, L "%u %u %u\n", "BB Relocation (CE, UE, WE)", rel(0, RELOC_ST_CE), rel(0, RELOC_ST_UE), rel(0, RELOC_ST_WE));
    seq_printf(s, L "%u\n", "DPP Relocation", rel(0, RELOC_ST_DPP));
    seq_printf(s, L "%u\n", "RDWL Relocation", rel(0, RELOC_ST_RDWL));
    seq_printf(s, L "%u\n", "Write Wear Level Relocation", rel(0, RELOC_ST_WRWL));
    seq_printf(s, L "%u %u %u\n", "USB BB Relocation (CE, UE, WE)", rel(1, RELOC_ST_CE), rel(1, RELOC_ST_UE), rel(1, RELOC_ST_WE));
    seq_printf(s, L "%u\n", "USB DPP Relocation", rel(1, RELOC_ST_DPP));
    seq_printf(s, L "%u\n", "USB RDWL Relocation", rel(1, RELOC_ST_RDWL));
    seq_printf(s, L "%u\n", "USB Write Wear Level Relocation", rel(1, RELOC_ST_WRWL));
    seq_printf(s, L "%u\n", "EB markbads", dev->reloc_counts.eb_markbads.load());
    const char *rm[2] = {"RMAP L0 errors (CE, UE, WE, PErased, IO)", "RMAP L1 errors (CE, UE, WE, PErased, IO)"};
    for (u32 l = 0; l < 2; l++) {
        // Zeroed first, so that without dev->mseg both RMAP rows still print, as zeros.
        u32 v[MSEG_E_COUNT] = {};
        if (dev->mseg)
            for (u32 i = 0; i < MSEG_E_COUNT; i++)
                v[i] = (l ? dev->mseg->l1 : dev->mseg->l0).errs[i].load();
        seq_printf(s, L "%u %u %u %u %u\n", rm[l], v[MSEG_E_CE], v[MSEG_E_UE], v[MSEG_E_WE], v[MSEG_E_PERASED],
                   v[MSEG_E_IO]);
    }
    seq_printf(s, L "%u %u %u %u\n", "META Write errors (Orig, Alt1, Alt2, non-DW)", e(1, 10), e(1, 11), e(1, 12),
               e(1, 9));
    seq_printf(s, L "%u\n", "META write blocked (no-alt)", e(1, 8));
    seq_printf(s, L "%u %u %u %u %u\n", "META Read Errors (CE, UE, Erased, PErased, IO)", e(1, 1), e(1, 6), e(1, 3),
               e(1, 5), e(1, 13));
    seq_printf(s, L "%u %u %u %u %u\n", "USB META Read Errors (CE, UE, Erased, PErased, IO)", e(3, 1), e(3, 6),
               e(3, 3), e(3, 5), e(3, 13));
    // The superblock's write errors come from a counter of their own, not from err_stats; the
    // header row below does the same.
    seq_printf(s, L "%u %u %u %u %u %u\n", "Superblock error (CE, UE, WE, Erased, PErased, IO)", e(4, 1), e(4, 6),
               dev->sb_write_errs, e(4, 3), e(4, 5), e(4, 13));
    seq_printf(s, L "%u %u %u %u\n", "HEADER errors (CE, UE, WE, IO)", e(2, 1), e(2, 6), dev->segh_write_errs,
               e(2, 13));
    seq_printf(s, L "%u\n", "HEADER erase errors", dev->segh_erase_errs.load());
    seq_printf(s, L "%u\n", "Erase errors", dev->erase_fails);
    // badsch, and alt and aseg further down, may be null; their counters then print as 0 and the
    // row stays in place.
    seq_printf(s, L "%u\n", "BB Relocate seg", dev->badsch ? dev->badsch->reloc_segs.load() : 0u);
    seq_printf(s, L "%u %u\n", "Alternates recovered (Alt1, Alt2)", dev->alt ? dev->alt->recovered_alt1.load() : 0u,
               dev->alt ? dev->alt->recovered_alt2.load() : 0u);
    seq_printf(s, L "%u %u %u %u\n", "Segs marked bad in bad DUs (Free, Erase, GC, TBR)", dev->bad_du_segs[0].load(),
               dev->bad_du_segs[1].load(), dev->bad_du_segs[2].load(), dev->bad_du_segs[3].load());
    seq_printf(s, L "%u\n", "Bad erase blocks allocated", dev->bad_ebs_allocated.load());
    seq_printf(s, L "%llu\n", "Try alloc failures", (unsigned long long)(dev->aseg ? dev->aseg->try_fails : 0));
    seq_printf(s, L "%u\n", "DATA segments relocated on die failure", dev->die_fail_data_segs.load());
    seq_printf(s, L "%u\n", "EB relocations failures", dev->reloc_counts.eb_reloc_failures.load());
    seq_printf(s, L "%u\n", "EB relocations failed during DU recovery", dev->reloc_counts.eb_reloc_failed_du.load());
    return 0;
}
