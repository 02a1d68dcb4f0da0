/* "meta_stats": the whole metadata log at a glance, and the small services
 * the retention pass and the collapse thread ask of the log. */
#define BTU_SRC "btu_mtlog_stats.cpp"

#include "diagnostic/vreg.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ftl/src/rmap/qtree_flash.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/seq.h"

// Prints one list in link order with the lock held throughout, so the nodes can't be relinked
// under the walk by code that takes the same lock. The none text stands for a node without a
// segment, not for an empty list, which prints nothing. The type test is exact: segment 12 of type
// 8 shows as "A [12] ", and a type with further bits set shows as P.
static void mt_show_list(struct seq_file *s, struct list_head *head, spinlock_t *lock, const char *none)
{
    spin_lock(lock);
    struct mt_chain_node *n;
    list_for_each_entry(n, head, link) {
        if (n->seg)
            seq_printf(s, "%c [%u] ", n->seg->sf_seg_type == 8 ? 'A' : 'P', n->seg->sf_no);
        else
            seq_puts(s, none);
    }
    spin_unlock(lock);
}

// Counts only nodes that carry a segment; the placeholders mt_show_list prints as "[-1 ]" are left
// out. The result is already a past value once the lock is dropped.
static u32 mt_count_segs(struct list_head *head, spinlock_t *lock)
{
    u32 c = 0;
    spin_lock(lock);
    struct mt_chain_node *n;
    list_for_each_entry(n, head, link) c += n->seg ? 1 : 0;
    spin_unlock(lock);
    return c;
}

// Without a log context this prints nothing and still returns 0. The two list locks are held only
// inside the helpers, and the counters are read outside them, so figures on a busy device need not
// agree with each other. The descriptor may be null too, in which case its columns print as 0.
int btu_meta_stats(struct seq_file *s, struct vreg *r, s64 *)
{
    struct btu_mtlog_ctx *ctx = (struct btu_mtlog_ctx *)r->priv;
    if (!ctx)
        return 0;
    struct btu_device *dev = ctx->dev;
    struct mt_update_map_desc *d = ctx->desc;

    seq_puts(s, "RATE LIMITER STATS :\n");
    rate_limit_show_stats_seq(ctx->rl_id, s, "MTL");

    seq_puts(s, "METALOG SEGMENT LIST : ");
    mt_show_list(s, &ctx->seg_list, &ctx->seg_lock, "[-1 ]");
    seq_puts(s, "\nMETALOG FREE SEGMENT LIST : ");
    mt_show_list(s, &ctx->free_list, &ctx->free_lock, "[-1 ] ");
    seq_puts(s, "\n");

    // The lists are locked and walked again here, so these counts can differ from the segments
    // just printed if a node moved in between.
    const u32 in_seg = mt_count_segs(&ctx->seg_list, &ctx->seg_lock);
    const u32 in_free = mt_count_segs(&ctx->free_list, &ctx->free_lock);
    seq_printf(s, "segments total, passive(cur,max), free(cur,max) : %u %u %u %u %u\n", in_seg + in_free, in_seg,
               ctx->seg_hwm, in_free, ctx->free_lwm);
    if (ctx->cur_node && ctx->cur_node->seg)
        seq_printf(s, "                                CURRENT SEGMENT : %u \n", ctx->cur_node->seg->sf_no);
    else
        seq_puts(s, "                                CURRENT SEGMENT : NONE \n");
    seq_printf(s, "         METALOG sync (max,cur, force_passives) : %u %u %u\n", ctx->sync_limit, ctx->sync_cnt,
               ctx->force_passive_cnt);
    seq_printf(s, "MTLOG COPIES, COLLAPSE TRIGGER CNT, CUR SEG SEQ : %d %u %llu\n", (int)MT_COPIES,
               ctx->collapse_trigger, (unsigned long long)ctx->seg_seq);
    // One local copy serves both the zero test and the division, so the divisor is the value that
    // was tested. The rate is a whole number: 1000 maps over 300 write buffers prints 3.
    const u64 wbs = ctx->wbs_started;
    seq_printf(s, "     total maps written, total wb written, rate : %lld %lld %lld\n", (long long)ctx->maps_applied,
               (long long)wbs, (long long)(wbs ? ctx->maps_applied / wbs : 0));
    seq_printf(s, " free seg waits (mtlog thread, collapse thread) : %d %d\n", (int)ctx->free_waits[0],
               (int)ctx->free_waits[1]);
    seq_printf(s, "               METALOG RINGBUFFER (front, rear) : %u %u\n", d ? d->front : 0, d ? d->rear : 0);
    seq_printf(s, "        RINGBUFFER logs (valid, buf MAX, total) : %u %u %llu\n", d ? d->valid : 0,
               d ? d->ring_size : 0, (unsigned long long)(d ? d->reserved_ever : 0));
    seq_printf(s, " metalog thread flag, cb done, cb start, cb off : 0x%x %u %llu %llu\n",
               ctx->wr_thread.published.load(), ctx->cb_done.load(), (unsigned long long)ctx->recycle_idx,
               (unsigned long long)ctx->upcall_idx);

    seq_puts(s, "               Current delayed open offset/flag : ");
    // With a single column the label is followed by nothing but the newline.
    if (ctx->ncols > 1)
        for (u32 j = 0; j < ctx->nstripes; j++)
            seq_printf(s, "%llu (0x%x), ", (unsigned long long)ctx->stripe[j].start, ctx->stripe[j].state.load());
    seq_puts(s, "\n");

    u64 col_off = 0, used = 0;
    // A negative or out-of-range stripe index leaves both figures at 0 instead of indexing past
    // the stripe array.
    if (ctx->cur_stripe >= 0 && (u32)ctx->cur_stripe < ctx->nstripes) {
        const struct mt_metastripe *st = &ctx->stripe[ctx->cur_stripe];
        col_off = st->start;
        // Both sizes are divisors below, so either being zero leaves the usage at 0 while the
        // column offset is still shown.
        if (st->dram && ctx->rb_size && ctx->unit) {
            // A completed row of rb_size bytes counts as two units, and the remainder within two
            // units is added on top. With stripe 1, stripe_bytes 1048576, start 0, rb_size 65536,
            // unit 4096 and offset 132072, two rows are complete and the usage is 1048576 + 16384
            // + 1000 = 1065960.
            const u64 rows_used = (ctx->mt_rw_offset - st->start) / ctx->rb_size;
            used = (u64)ctx->cur_stripe * ctx->stripe_bytes + rows_used * 2 * ctx->unit +
                   ctx->mt_rw_offset % (2 * ctx->unit);
        }
    }
    seq_printf(s, "Current delayed write off, col off, block usage : %llu %llu %llu\n",
               (unsigned long long)ctx->mt_rw_offset, (unsigned long long)col_off, (unsigned long long)used);
    seq_printf(s, "       Last failed pool/status, commit failures : %u / 0x%x %u\n", (u32)ctx->last_failed_pool,
               ctx->fail_status, ctx->commit_failures.load());
    seq_printf(s, "       map log seq (scan first, scan last, cur) : %llu %llu %llu\n",
               (unsigned long long)ctx->scan_first, (unsigned long long)ctx->scan_last,
               (unsigned long long)ctx->last_seq);
    seq_printf(s, "                 Number of logs skipped in scan : %llu\n",
               (unsigned long long)ctx->skipped_entries);
    seq_printf(s, "metalog rmap (total added, skipped, last synced): %llu %llu %llu\n",
               (unsigned long long)(d ? d->rmap_added : 0), (unsigned long long)(d ? d->rmap_skipped : 0),
               (unsigned long long)(d ? d->last_synced : 0));
    seq_printf(s, "                               Avg metaseg sunk : %llu\n\n",
               (unsigned long long)(d && d->sunk_cnt ? d->sunk_total / d->sunk_cnt : 0));
    seq_printf(s, "             metalog segments skipped for write : %u\n", ctx->segs_skipped);
    seq_printf(s, "                            metalog DWs skipped : %u\n", (u32)btu_mt_dw_skipped(dev));
    seq_printf(s, "       Max supported maps count for atomic bios : %u\n", MT_MAX_ATOMIC_MAPS);
    seq_printf(s, "                    Force wake count            : %d\n", ctx->fw_pending.load());
    seq_printf(s, "                    Force wake ts               : %llu\n", (unsigned long long)ctx->fw_time);
    seq_printf(s, "                    Force wake cleared          : %llu\n", (unsigned long long)ctx->fw_cleared);
    seq_printf(s, "                    Force wake yield            : %llu\n", (unsigned long long)ctx->fw_yield);
    seq_printf(s, "                    Force wake spin yield       : %llu\n",
               (unsigned long long)ctx->spin_yields);
    seq_printf(s, "                    spin path/no spin           : %llu/%llu\n",
               (unsigned long long)ctx->spin_path, (unsigned long long)ctx->nospin_path);
    seq_printf(s, "\n\t\t\t\t\tL0 node pressure count\t\t: %llu\n", (unsigned long long)ctx->l0_pressure);
    return 0;
}

// Returns 0 to the one caller that sets the flag, and 1 when the segment lacks type bit 8 or was
// flagged before. Test and set share one hold of the segment lock; split apart, two callers could
// both get 0. Nothing here clears the flag, so a repeated call returns 1 while it stays set.
int btu_meta_seg_retention_reloc(struct btu_segh *seg)
{
    int rc = 1;
    spin_lock(&seg->lock);
    if ((seg->sf_seg_type & 8) && !(seg->ret_flags & 1)) {
        seg->ret_flags |= 1;
        rc = 0;
    }
    spin_unlock(&seg->lock);
    return rc;
}

// Chooses the thread record by who is asking: the collapse thread gets its own, and any other
// caller is answered from the writer's record. Without a log context the answer is false.
bool mt_collapse_thread_should_stop(struct btu_device *dev)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    if (!ctx)
        return false;
    struct mt_thread_rec *rec = ctx->gc_thread.task == current ? &ctx->gc_thread : &ctx->wr_thread;
    if (__atomic_load_n(&rec->stop, __ATOMIC_ACQUIRE))
        return true;
    // kthread_should_stop() is meant for a kernel thread asking about itself, so it is reached
    // only when the caller is the recorded task. Other callers depend on the stop flag alone.
    return rec->task == current && kthread_should_stop();
}
