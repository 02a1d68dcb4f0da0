/*
 * Answers whether a zone's erase blocks are bad, and marks them bad. A byte range is cut into
 * erase-block steps, and lbn2pbn turns each step into a DU and a block address. That DU's columns
 * are spread into a list of lanes, two per column, which the b2mu calls work on. All marking by
 * offset runs through ndm_block_mark_bad_common into ndm_phys_mark_bad, which compares the marks
 * before and after to tell pemu which lanes drop out of its counts.
 */
#include "ndm/ndm_bb.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/src/io/nand.h"
#include "sch/svc/b2mu_main.h"
#include "ndm/lbn2pbn.h"
#include "sch/svc/pemu.h"

// Lane 2 * c + half stands for one physical slice of column c, so bit 5 picks the second slice of
// column 2. Chosen lanes are packed without gaps: entry i is lane i only under a full mask, while
// mask 0x0c puts lane 2 in entry 0.
void ndm_build_lane_list(const struct ndm_du *du, u32 lane_mask, struct eb_col_list *list)
{
    const struct ndm_zone *zone = du->zone;
    const struct nand_st *port = zone->dev->port;
    u32 ncols = zone->ncols < NDM_MAX_COLUMNS ? zone->ncols : NDM_MAX_COLUMNS;

    memset(list, 0, sizeof(*list));
    for (u32 c = 0; c < ncols; c++) {
        const struct ndm_col_map *cm = &du->cols[c];
        for (u32 half = 0; half < 2; half++) {
            if (!(lane_mask & (1u << (2 * c + half))))
                continue;
            struct eb_col_ent *e = &list->ent[list->count++];
            e->slice = half ? port->ms_map[cm->mslice].second : port->ms_map[cm->mslice].first;
            e->channel = cm->chan;
            e->subchannel = cm->schan;
            list->slice_mask |= 1ull << e->slice;
        }
    }
}

static bool eb_misaligned(const struct ndm_zone *zone, s64 v)
{
    return v % (s64)zone->er_blk_sz != 0;
}

// Returns 1 at the first bad block, 0 when none is bad, or a negative errno. Blocks behind the
// first bad one are not queried, so res says nothing about them. A misaligned or empty range is
// refused before res is cleared.
int ndm_block_is_bad(struct ndm_zone *zone, s64 offset, s64 length, struct ndm_bb_result *res)
{
    s64 ebsz = (s64)zone->er_blk_sz;

    if (eb_misaligned(zone, offset)) {
        PXM_ERR(zone->ctrl, "BB check query offset is not aligned. Zone: %s Offset: %lld Alignment Boundary: %lld.",
                zone->name, (long long)offset, (long long)ebsz);
        return -EINVAL;
    }
    if (length <= 0 || eb_misaligned(zone, length)) {
        PXM_ERR(zone->ctrl, "BB check query length is invalid. Zone: %s Length: %lld Alignment Boundary: %lld.",
                zone->name, (long long)length, (long long)ebsz);
        return -EINVAL;
    }

    memset(res, 0, sizeof(*res));
    for (s64 n = 0; n < length / ebsz; n++) {
        s64 off = offset + n * ebsz;
        struct ndm_pbn pa;
        struct eb_col_list list;

        int rc = lbn2pbn(zone, off, &pa);
        if (rc) {
            PXM_ERR(zone->ctrl, "lbn2pbn failed on zone: %s offset: %lld rc: %d.", zone->name, (long long)off, rc);
            return rc;
        }
        ndm_build_lane_list(&zone->dus[pa.du], 0xffff, &list);
        rc = b2mu_isbad(zone->dev->b2mu, &list, &pa, &res->slice_mask, &res->lane_mask, res->codes, zone->eb_shift);
        if (rc < 0) {
            PXM_ERR(zone->ctrl, "Bad block check query on Zone: %s offset: %lld length: %lld failed with error %d.",
                    zone->name, (long long)offset, (long long)length, rc);
            return rc;
        }
        if (rc > 0)
            return 1;
    }
    return 0;
}

int ndm_block_mark_bad(struct ndm_zone *zone, s64 offset, s64 length, u32 lane_mask, u32 pending)
{
    return ndm_block_mark_bad_common(zone, offset, length, lane_mask, pending, NDM_BB_REASON_FTL);
}

int ndm_block_mark_bad_noerr_check(struct ndm_zone *zone, s64 offset, s64 length, u32 lane_mask)
{
    return ndm_block_mark_bad_common(zone, offset, length, lane_mask & 0xffff, 1, NDM_BB_REASON_FORCED);
}

// Blocks are marked one by one and the first negative result ends the walk; blocks marked up to
// then stay marked.
int ndm_block_mark_bad_common(struct ndm_zone *zone, s64 offset, s64 length, u32 lane_mask, u32 pending,
                              u32 reason)
{
    s64 ebsz = (s64)zone->er_blk_sz;
    int rc = 0;

    if (eb_misaligned(zone, offset)) {
        PXM_ERR(zone->ctrl, "Mark BB requested for unaligned offset. Zone: %s Offset: %lld Alignment Boundary: %lld.",
                zone->name, (long long)offset, (long long)ebsz);
        return -EINVAL;
    }
    if (length <= 0 || eb_misaligned(zone, length)) {
        PXM_ERR(zone->ctrl, "Mark BB requested with invalid length. Zone:%s Length: %lld Alignment Boundary: %lld.",
                zone->name, (long long)length, (long long)ebsz);
        return -EINVAL;
    }

    for (s64 n = 0; n < length / ebsz; n++) {
        s64 off = offset + n * ebsz;
        struct ndm_pbn pa;

        rc = lbn2pbn(zone, off, &pa);
        if (rc) {
            PXM_ERR(zone->ctrl, "lbn2pbn failed on zone: %s offset: %lld rc: %d.", zone->name, (long long)off, rc);
            return rc;
        }
        rc = ndm_phys_mark_bad(zone->dev, zone, lane_mask, pending, reason, &pa);
        if (rc < 0) {
            PXM_ERR(zone->ctrl, "Mark Bad block request on zone: %s offset: %lld length: %lld failed with error %d.",
                    zone->name, (long long)offset, (long long)length, rc);
            return rc;
        }
    }
    return rc;
}

/* One bit per column, at the column's even lane. */
static u16 col_fold(u16 m)
{
    // Either lane of a column sets its single bit, so a popcount of the result counts columns:
    // 0x000b (lanes 0, 1 and 3) folds to 0x0005, two columns.
    return (u16)(((m & 0xaaaa) >> 1) | (m & 0x5555));
}

static u16 col_expand(u16 m)
{
    // Widens a mask to both lanes of every column it touches: 0x0004 becomes 0x000c.
    return (u16)(((m & 0x5555) << 1) | ((m & 0xaaaa) >> 1) | m);
}

/* The lanes whose block leaves the P/E averages with this mark. */
static u16 lanes_stopped_counting(u16 before, u16 after, u16 all_lanes)
{
    u32 cols_before = (u32)__builtin_popcount(col_fold(before));
    u32 cols_after = (u32)__builtin_popcount(col_fold(after));

    // Two bad columns had already taken the whole block out, so nothing is left to remove.
    if (cols_before >= 2)
        return 0;
    // Below two bad columns only the first bad column leaves, with both its lanes: before 0 and
    // after 0x0002 give 0x0003. If that column's other lane fails later, the result is 0 because
    // the column is already out.
    if (cols_after < 2)
        return before ? 0 : col_expand(col_fold(after));
    // The second bad column takes out the rest of the block, less the column removed earlier:
    // before 0x0001, after 0x0005 and all_lanes 0x00ff give 0x00fc.
    return (u16)(all_lanes & ~col_expand(col_fold(before)));
}

int ndm_phys_mark_bad(struct ndm_dev *dev, struct ndm_zone *zone, u32 lane_mask, u32 pending, u32 reason,
                      const struct ndm_pbn *pa)
{
    const struct ndm_du *du = &zone->dus[pa->du];
    u32 shift = zone->eb_shift;
    struct eb_col_list list;
    u16 before = 0, after = 0;
    bool any_pending = false;

    // The full mask keeps list index and lane number equal, which the lane_mask tests on i below
    // rely on.
    ndm_build_lane_list(du, 0xffff, &list);

    // The to-be-bad requests go in ahead of the mark itself, because any_pending is worked out
    // from them further down. Both counters count lanes, not calls.
    if (pending) {
        for (int i = 0; i < list.count; i++) {
            if (!(lane_mask & (1u << i)))
                continue;
            const struct eb_col_ent *e = &list.ent[i];
            dev->bb_tobe_reqs.fetch_add(1);
            int rc = b2mu_mark_tobe_bad(dev->b2mu, e->slice, e->channel, e->subchannel, pa, reason, shift);
            if (rc) {
                dev->bb_tobe_fails.fetch_add(1);
                return rc;
            }
        }
    }

    // This snapshot has to be taken before b2mu_mark_bad; read later it would equal the second one
    // and no lane would ever leave the averages.
    int rc = b2mu_isbad(dev->b2mu, &list, pa, nullptr, &before, nullptr, shift);
    if (rc < 0)
        return rc;

    for (int i = 0; i < list.count; i++) {
        const struct eb_col_ent *e = &list.ent[i];
        if ((lane_mask & (1u << i)) &&
            b2mu_is_tobe_bad_unlocked(dev->b2mu, e->slice, e->channel, e->subchannel, pa, shift))
            any_pending = true;
    }
    int mark_rc = b2mu_mark_bad(dev->b2mu, &list, pa, shift, (u16)lane_mask);
    /* A refusal or a signal changed nothing. A NOR write failure did change
     * the in-memory marks, so the change flag and the P/E tally must follow
     * them before the error goes back. */
    if (mark_rc && (mark_rc == -EINTR || !any_pending))
        return mark_rc;

    dev->bb_changed.store(1);
    rc = b2mu_isbad(dev->b2mu, &list, pa, nullptr, &after, nullptr, shift);
    // An error from the mark itself outranks one from reading the marks back.
    if (rc < 0)
        return mark_rc ? mark_rc : rc;

    u16 stopped = lanes_stopped_counting(before, after, (u16)zone->lane_mask);
    if (stopped) {
        struct eb_col_list rlist;
        ndm_build_lane_list(du, stopped, &rlist);
        pemu_update_bb_pe_count(dev->pemu, &rlist, pa, shift);
    }
    return mark_rc;
}
