/* Gathering: each call fills one slot from the pools of a victim set in
 * weighted round robin, checking every reverse-map entry against the
 * forward map. Runs on the thread that owns the set. */
#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/gc/gc_gather.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/sched.h"

// Picks the blocks of a victim set that are still live and writes them as units into one slot.
// gc_gather_restart begins a walk over the set; each call of select_regular_src_blocks continues
// it and returns the number of units added, or -2 when it has none to give. Position, cursor, pool
// bits and weights stay in the set between calls and are changed without a lock, so one thread
// must own the set. On the way, gc_drop_unit decides which cache blocks are deleted instead of
// moved.
#define DROP_BASE_ONE 0x40000u
#define DROP_BASE_BOTH 0x100000u
#define HOT_HITS 128u

static bool pool_bit(const struct gc_victim_set *S, u32 p) { return (S->pools[p / 64] >> (p % 64)) & 1; }
static void pool_clear(struct gc_victim_set *S, u32 p) { S->pools[p / 64] &= ~(1ul << (p % 64)); }

// The read weight is the pool's remaining units over the smallest non-zero remainder, rounded up:
// remainders of 100 and 250 give 1 and 3. Fuller victims thus get longer visits and the pools
// drain at about the same time. With weighting off it is 0, which ends a visit at the first
// write-buffer boundary.
void update_pool_info_for_each_pool(struct gc_state *g, u32 si)
{
    struct gc_victim_set *S = &g->set[si];
    u32 min = g->dev->d.blks_per_seg + 1;
    for (u32 p = 0; p < g->pools; p++)
        if (S->rem_weight[p][0] && S->rem_weight[p][0] < min)
            min = S->rem_weight[p][0];
    PXM_ASSERT(min);
    for (u32 p = 0; p < g->pools; p++) {
        const u32 c = S->rem_weight[p][0];
        if (c)
            S->rem_weight[p][1] = enable_weighted_gc_rd ? (c + min - 1) / min : 0;
    }
}

// Sets every position back to the start and marks just the pools that have a victim. The weights
// are left as they are.
void gc_gather_restart(struct gc_state *g, u32 si)
{
    struct gc_victim_set *S = &g->set[si];
    for (u32 p = 0; p < g->pools; p++) {
        S->pos[p] = 0;
        if (S->victim[p])
            S->pools[p / 64] |= 1ul << (p % 64);
        else
            pool_clear(S, p);
    }
    S->cursor = 0;
}

// Classes 2 and 3 are judged by comparing the block's hits with the segment's average reads per
// block. With one flag set, class 3 goes when hit is at most 4 times rd / blks_per_seg: for rd
// equal to blks_per_seg, thresh is 262144, so 4 hits drop the block and 5 keep it. Class 2 has a
// quarter of that allowance.
bool gc_drop_unit(struct gc_state *g, u32 ns, u32 cls, u32 hit, u32 rd, u32 df)
{
    struct btu_device *dev = g->dev;
    if (((df & 2) && cls == 3) || ((df & 1) && cls == 2)) {
        u64 factor = (df & 3) == 3 ? DROP_BASE_BOTH : DROP_BASE_ONE;
        const u64 valid = btu_ns_valid_fb_count(dev, ns), total = btu_ns_get_total_capacity(dev, ns);
        const bool over = valid > total;
        if (over)
            factor *= 4;
        if (btu_ns_get_dirty_capacity(dev, ns) < btu_ns_attr_fb_get(dev, ns, 1))
            factor *= 4;
        if (cls == 2)
            factor /= 4;
        PXM_DBG(dev->ctrl, "GC drop ns %d df %x factor %d count %d\n", (int)ns, df, (int)factor, (int)rd);
        const u32 thresh = (u32)(((u64)rd * factor) / dev->d.blks_per_seg);
        PXM_DBG(dev->ctrl, "GC drop hit %d thresh %d\n", (int)hit, (int)thresh);
        // This test comes first, so a block with more than 128 hits stays even when its namespace
        // is over capacity.
        if (hit > HOT_HITS) {
            g->ctr[GCC_REC_M_HOT]++;
            return false;
        }
        if ((u64)thresh >= (u64)hit * 65536) {
            g->ctr[GCC_REC_M_COLD]++;
            return true;
        }
        // Over capacity, a block that is not cold goes as well, and the namespace counts it.
        if (over) {
            g->ctr[GCC_REC_CAP_DROP]++;
            PXM_DBG(dev->ctrl, "GC drop ns %u cap %llu count %llu\n", ns, (unsigned long long)total,
                    (unsigned long long)valid);
            btu_ns_cap_drop_inc(dev, ns);
            return true;
        }
        g->ctr[GCC_REC_M_HOT]++;
        return false;
    }
    // Class 4 needs only its flag; no hit statistics are consulted.
    return (df & 4) && cls == 4;
}

/* The next empty entry of the slot's range from *at on. */
static u32 next_empty(struct gc_state *g, u32 first, u32 *at)
{
    // Units carried over from the last write still occupy entries of this range, so the search
    // steps over them. The caller's cap leaves them out, which guarantees a free entry.
    while (*at < first + g->max_units && !(g->u.lbn[*at] == GC_UNIT_EMPTY_LBN && !g->u.ns[*at]))
        (*at)++;
    PXM_ASSERT(*at < first + g->max_units);
    return (*at)++;
}

// In namespace 0, lbn values -9 to -2 mark records that have no forward-map entry to check.
static bool metadata_record(u32 ns, u64 lbn)
{
    return !ns && (lbn == GC_UNIT_EMPTY_LBN || ((s64)lbn >= -9 && (s64)lbn <= -3));
}

int select_regular_src_blocks(struct btu_device *dev, u32 si, u32 slot, u32 first_unit, u32 carry_kind, u32 df)
{
    struct gc_state *g = gc_of(dev);
    struct gc_victim_set *S = &g->set[si];
    struct gc_units *u = &g->u;
    if (g->gc_read_error.load() && kthread_should_stop())
        return -2;
    // Carried units already take part of the slot, and only the rest may be filled.
    const u32 cap = g->max_units - g->carry[carry_kind * g->pools + slot];
    if (!cap)
        return -2;
    const u32 P = g->pools, bps = dev->d.blks_per_seg, fbw = dev->d.fb_per_wb;
    const bool attrs = dev->feature_word & (BTU_FEAT_DATTR8 | BTU_FEAT_DATTR16);
    u32 got = 0, at = first_unit;
    for (;;) {
        u32 p = P;
        for (u32 i = S->cursor; i < P; i++)
            if (pool_bit(S, i)) {
                p = i;
                break;
            }
        if (p == P) {
            for (u32 i = 0; i < P; i++)
                if (pool_bit(S, i)) {
                    p = i;
                    break;
                }
            if (p == P)
                return got ? (int)got : -2;
            // The weights are renewed once per round: here when the search wraps, below when the
            // last pool is chosen.
            update_pool_info_for_each_pool(g, si);
        } else if (p == P - 1) {
            update_pool_info_for_each_pool(g, si);
        }
        S->cursor = (p + 1) % P;
        struct btu_segh *v = S->victim[p];
        if (!v)
            return got ? (int)got : -2;
        // A changed erase count means the segment was erased after it was chosen, so its
        // reverse-map entries are stale. Moving the position to the end skips the loop and retires
        // the pool below.
        if (v->sf_erase_count != S->victim_ec[p])
            S->pos[p] = bps;
        const u32 base = v->sf_no * bps;
        u32 visit = 0, crossed = 0, last_wb = ~0u;
        for (u32 pos = S->pos[p]; pos < bps; pos++) {
            const size_t e = (size_t)p * bps + pos;
            const u32 pbn = base + pos, ns = S->rmap_ns[e];
            const u64 lbn = S->rmap_lbn[e];
            // Saved before the entry is handled, so that any exit from the loop resumes at the
            // next one.
            S->pos[p] = pos + 1;
            bool stored = false;
            if (!metadata_record(ns, lbn)) {
                u32 cur = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0, hit = 0;
                btu_get_map_stats(dev, ns, lbn, &cur, &seq, &ref, &l4, &cls, &dattr, &hit);
                // If the forward map points elsewhere, the block has been rewritten or deleted and
                // needs no move.
                if (cur == pbn) {
                    if (attrs && S->rmap_attr[e] != dattr && !qftl_is_ro(dev))
                        btu_set_ro(dev, "rmap and fmap disagress on crc lbn:%u:%llu pbn:%u fmap-crc:0x%x rmap-crc:0x%x\n",
                                   ns, (unsigned long long)lbn, pbn, dattr, S->rmap_attr[e]);
                    bool drop = false;
                    // Only entries without a sequence number and outside namespace 0 may be
                    // dropped. A namespace being deleted loses them whatever their class.
                    if (!seq && ns) {
                        if (btu_ns_in_delete(dev, ns))
                            drop = true;
                        else if (btu_ns_qcache_enabled(dev, ns) && df)
                            drop = gc_drop_unit(g, ns, cls, hit, v->rd_cnt, df);
                    }
                    if (drop) {
                        // The expected pbn goes along, and any answer but 1 counts as a collision.
                        // Either way the block takes no unit.
                        if (qftl_btu_delete_one_lbn(dev, ns, lbn, pbn, 0) == 1) {
                            rate_limit_add_credit_dropped(g->reg_rl_id, g->secs_per_blk);
                            g->rec_dropped[cls < 5 ? cls : 0]++;
                        } else {
                            g->rec_drop_coll[cls < 5 ? cls : 0]++;
                        }
                    } else {
                        const u32 x = next_empty(g, first_unit, &at);
                        u->ns[x] = ns;
                        u->lbn[x] = lbn;
                        u->attr[x] = dattr;
                        // With a sequence number the unit's source is l4 and no erase count is
                        // kept; otherwise it is the current pbn with its segment's erase count.
                        if (seq) {
                            g->ctr[GCC_HUNT_DOWN]++;
                            u->src_pbn[x] = l4;
                            u->l4ref[x] = l4;
                            u->seq[x] = seq;
                            u->src_ec[x] = 0;
                        } else {
                            u->src_pbn[x] = cur;
                            u->src_ec[x] = fseg_seg(dev, cur / bps)->sf_erase_count;
                            u->l4ref[x] = 0;
                            u->seq[x] = 0;
                        }
                        stored = true;
                    }
                }
            }
            if (stored) {
                got++;
                visit++;
                // The tests for zero keep these unsigned counts from wrapping.
                if (S->rem_weight[p][0])
                    S->rem_weight[p][0]--;
                if (S->rem_weight[p][1])
                    S->rem_weight[p][1]--;
                last_wb = pbn / fbw;
                if (got == cap)
                    break;
            }
            // A visit runs to the end of the write buffer that held its last unit, so neighbours
            // are read together. With 8 blocks per buffer, a unit at pbn 13 lets the visit go on
            // to pbn 15.
            if (visit && (pbn + 1) / fbw != last_wb) {
                // Remaining read weight lets the visit enter further buffers, at most three times.
                // Buffers that yield no unit do not count.
                if (enable_weighted_gc_rd && crossed < 3 && S->rem_weight[p][1]) {
                    crossed++;
                    last_wb = ~0u;
                    visit = 0;
                    continue;
                }
                break;
            }
        }
        // A pool stopped in mid-segment keeps its bit, and its next visit goes on from pos.
        if (S->pos[p] >= bps)
            pool_clear(S, p);
        if (got == cap)
            return (int)got;
    }
}
