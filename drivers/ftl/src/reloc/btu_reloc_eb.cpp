/* Relocation of one erase block or one write block: the blocks the reverse
 * map names there and the forward map still points at are listed, moved
 * by the engine in groups of one relocation write, and the erase block is
 * then marked bad when asked. */
#define BTU_SRC "btu_reloc_eb.cpp"
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/map/btu_trans.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/reloc/btu_reloc.h"
#include "ftl/src/reloc/btu_reloc_int.h"
#include "ftl/src/seg/btu_segh.h"

// Turns a physical range into a list of live blocks and hands it to the engine. Candidates come
// from the reverse map, or from the metadata records of a sector segment; add_map_from checks them
// against the forward map and packs the survivors into the l_ arrays, and do_relocate moves those
// group by group. Read and write failures are carried apart in R and W, because the closing code
// treats them differently: -EAGAIN is handed back, another read error on an erase block is counted
// and flagged but reported as success, and a write error is returned.
static bool seg_is_usb(struct btu_device *dev, u32 pbn)
{
    return btu_seg_of_pbn(dev, pbn)->sf_seg_type & SEG_TYPE_USB;
}

static void seg_aflag(struct btu_device *dev, u32 pbn, u32 bit, bool set)
{
    struct btu_segh *s = btu_seg_of_pbn(dev, pbn);
    spin_lock(&s->lock);
    if (set)
        s->aflag |= bit;
    else
        s->aflag &= ~bit;
    spin_unlock(&s->lock);
}

static u32 reloc_mode(const struct btu_device *dev, u32 reason)
{
    switch (reason) {
    case RELOC_REASON_WRWL:
        // Either bit of the mask, 0x1000 or 0x2, turns this reason into a plain move, and
        // write_once then allocates with the GC write type instead of the WRWL one.
        return (dev->feature_word & 0x1002) ? RELOC_MODE_PLAIN : RELOC_MODE_WRWL;
    case RELOC_REASON_REALIGN:
        return RELOC_MODE_REALIGN;
    case RELOC_REASON_ALT:
        return RELOC_MODE_ALT;
    }
    return RELOC_MODE_PLAIN;
}

/* Entries whose namespace and lbn the forward map cannot hold are no
 * block's: unwritten reverse-map slots and the reserved values. */
static bool cand_is_block(struct btu_device *dev, u32 ns, u64 lbn)
{
    if (ns == 0 && lbn >= RELOC_LBN_RSVD_LO && lbn <= RELOC_LBN_RSVD_HI)
        return false;
    // A dense map holds namespace 0 only, up to its capacity: 1 MiB of 4096-byte blocks admits lbn
    // 0 to 255 and rejects 256.
    if (!btu_trans_sparse(dev) && (ns != 0 || lbn >= dev->dense_cap / dev->blk_size))
        return false;
    return true;
}

/* The list from candidates from .. from + count - 1. */
static u32 add_map_from(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 from, u32 count)
{
    u32 m = 0;
    for (u32 j = from; j < from + count; j++) {
        if (!cand_is_block(dev, c->c_ns[j], c->c_lbn[j]))
            continue;
        u32 p = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
        // The forward map decides whether the block is live: a candidate rewritten elsewhere since
        // now answers with another pbn and is dropped below.
        btu_get_map(dev, c->c_ns[j], c->c_lbn[j], &p, &seq, &ref, &l4, &cls, &dattr);
        c->c_mword[j] = 0;
        /* A sector segment's candidate may have no whole block (pbn 0): its
         * sectors alone are moved. */
        if (p != c->c_pbn[j] || (!p && !l4))
            continue;
        BTU_ASSERT(m < (u32)c->capacity);
        c->l_pbn[m] = p;
        // A pbn of 0 has no erase count to look up. The count and the sequence are later passed to
        // the map update along with the old pbn.
        c->l_ec[m] = p ? qftl_btu_get_ec(dev, p) : 0;
        c->l_seq[m] = seq;
        c->l_ns[m] = c->c_ns[j];
        c->l_lbn[m] = c->c_lbn[j];
        c->l_mword[m] = c->c_mword[j];
        c->l_attr[m] = dattr;
        // Survivors are packed: if candidate 1 of 0 to 3 is stale, entries 0, 1 and 2 hold
        // candidates 0, 2 and 3.
        m++;
    }
    return m;
}

u32 add_map_from_lbns(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 count) { return add_map_from(dev, c, 0, count); }

// Gives up the mappings of a list that could not be moved, for namespaces with qcache enabled, by
// deleting one lbn at a time. Entries with l_mword 1 are kept, and a failed delete is only logged.
void handle_relocate_error_for_qcache(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        if (!btu_ns_qcache_enabled(dev, c->l_ns[i]) || c->l_mword[i] == 1)
            continue;
        const int rc = qftl_btu_delete_map_sync(dev, c->l_ns[i], c->l_lbn[i], 1);
        PXM_INFO(dev->ctrl, "Relocate failure, Cache's clean LBN delete performed ns=%u lbn=%llu ret=%d\n",
                 c->l_ns[i], (unsigned long long)c->l_lbn[i], rc);
    }
}

// Moves the list in groups, so 10 blocks with a group size of 4 go as 4, 4 and 2. The result is
// that of the last group tried: after a read error a later good group makes it 0, while *rd_err
// still holds the error, so callers must look at both.
int do_relocate(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 m, u32 reason, u32 usb, int *rd_err,
                int *wr_err)
{
    BTU_ASSERT(m);
    const u32 mode = reloc_mode(dev, reason), gs = reloc_group_size(dev);
    PXM_INFO(dev->ctrl, "Relocating %d blocks at pbn %u\n", (int)m, c->l_pbn[0]);
    int e = 0;
    for (u32 i = 0; i < m; i += gs) {
        const u32 g = m - i < gs ? m - i : gs;
        int rs = 0, ws = 0;
        u32 idx = 0, cnt = 0;
        e = relocate(dev, c, i, g, mode, &rs, &ws, &idx, &cnt);
        if (!e) {
            update_reloc_stats(dev, reason, usb, g);
            continue;
        }
        PXM_WARN(dev->ctrl, "Error relocating PBN %u ns %u lbn %llu count %d %d\n", c->l_pbn[i], c->l_ns[i],
                 (unsigned long long)c->l_lbn[i], (int)g, e);
        if (rs)
            *rd_err = rs;
        if (ws)
            *wr_err = ws;
        // A plain read error spoils just its own group, so the next one is tried; a failed write
        // or an -EAGAIN ends the walk.
        if (ws || rs == -EAGAIN)
            return e;
    }
    return e;
}

/* The candidates of n consecutive blocks from pbn: what the reverse map
 * names for them. */
static int read_candidates(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 pbn, u32 n)
{
    // Prefilled with a reserved lbn of namespace 0, so a slot the reverse map does not fill is
    // rejected by cand_is_block.
    for (u32 i = 0; i < n; i++) {
        c->c_pbn[i] = pbn + i;
        c->c_ns[i] = 0;
        c->c_lbn[i] = RELOC_LBN_RSVD_HI;
        c->c_mword[i] = 0;
    }
    const int rc = btu_rmap_read(dev, pbn, n, c->c_ns, c->c_lbn, nullptr, nullptr);
    if (rc)
        PXM_ERR(dev->ctrl, "Error reading reverse map. PBN %u RET %d\n", pbn, rc);
    return rc;
}

static int usb_parse(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 first_wb, u32 nwb)
{
    return btu_trans_sparse(dev) ? btu_usb_vcmeta_read_parse(dev, c, first_wb, nwb, c->c_ns, c->c_lbn, c->c_pbn)
                                 : btu_usb_meta_read_parse(dev, c, first_wb, nwb, c->c_ns, c->c_lbn, c->c_pbn);
}

int btu_relocate_wb(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 pbn, u32 reason)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    const u32 n = dev->d.fb_per_wb;
    struct bbh_reloc_ctx *c = relocate_get_init_ctx(dev, ctx, n);
    const bool usb = seg_is_usb(dev, pbn);
    u32 count = n;
    int rc = 0;
    if (usb) {
        // The parser counts in write buffers, so pbn must be the first of one: with 64 blocks
        // each, pbn 640 is write buffer 10.
        BTU_ASSERT(pbn % n == 0);
        rc = usb_parse(dev, c, pbn / n, 1);
        if (rc < 0) {
            PXM_ERR(dev->ctrl, "Reloc: USB metadata read failed for wb %d; error %d\n", (int)(pbn / n), rc);
            return rc;
        }
        if (!rc)
            return 0;
        count = (u32)rc;
    } else {
        rc = read_candidates(dev, c, pbn, n);
        if (rc) {
            btu_set_ro(dev, "RMAP read failed during realign ret=%d", rc);
            return rc;
        }
    }
    const u32 m = add_map_from_lbns(dev, c, count);
    PXM_INFO(dev->ctrl, "Relocating %d blocks at pbn %u\n", (int)m, pbn);
    if (!m)
        return 0;
    int R = 0, W = 0;
    rc = do_relocate(dev, c, m, reason, usb, &R, &W);
    if (!rc)
        return 0;
    PXM_WARN(dev->ctrl, "Error relocating PBN %u ns %u lbn %llu count %d %d\n", c->l_pbn[0], c->l_ns[0],
             (unsigned long long)c->l_lbn[0], (int)m, rc);
    // Without a read error the failure was the write's and is returned, as is -EAGAIN. Another
    // read error, such as -EIO, counts as success here unless the reason is RELOC_REASON_ALT.
    if (R == -EAGAIN || R == 0 || reason == RELOC_REASON_ALT)
        return rc;
    return 0;
}

/* The closing of both kinds: a read error leaves the erase block unmarked
 * and the relocation counted failed, and the call succeeds. */
static int reloc_eb_close(struct btu_device *dev, u32 eb, int R, int W, int result)
{
    const u32 pbn = eb * dev->d.blks_per_eb;
    // Tested first, so that a relocation that may be tried again is neither counted nor flagged as
    // failed.
    if (R == -EAGAIN)
        return -EAGAIN;
    if (R) {
        PXM_INFO(dev->ctrl, "Relocation of EB %u failed (err %d)\n", eb, R);
        dev->reloc_counts.eb_reloc_failures.fetch_add(1, std::memory_order_relaxed);
        seg_aflag(dev, pbn, RELOC_SEG_FAILED, true);
        const u32 du = (u32)((u64)eb * dev->eb_size / dev->du_size);
        if (btu_m128_test(dev->du_mask[BTU_DUM_MB], du)) {
            dev->reloc_counts.eb_reloc_failed_du.fetch_add(1, std::memory_order_relaxed);
            PXM_INFO(dev->ctrl, "Relocation of EB %u failed (err %d) while recovering DU %u\n", eb, R, du);
        }
        return 0;
    }
    if (W)
        return W;
    return result;
}

/* A sector segment's erase block, walked in chunks of the candidates its
 * metadata names. */
static int relocate_usb_eb(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 eb, u32 reason, u32 mode)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    const u32 n = dev->d.blks_per_eb, pbn = eb * n;
    struct bbh_reloc_ctx *c = relocate_get_init_ctx(dev, ctx, n);
    int R = 0, W = 0, result = 0;
    const int k = usb_parse(dev, c, eb * dev->wbs_per_eb, dev->wbs_per_eb);
    bool failed = false;
    if (k < 0) {
        PXM_ERR(dev->ctrl, "Reloc: USB metadata read failed for eb %d; error %d\n", (int)eb, k);
        result = k;
        failed = true;
    }
    // No chunk exceeds one relocation group, so a do_relocate call below makes a single pass and
    // its result belongs to this chunk alone.
    const u32 chunk = (u32)c->capacity < reloc_group_size(dev) ? (u32)c->capacity : reloc_group_size(dev);
    for (u32 done = 0; k > 0 && done < (u32)k;) {
        const u32 cnt = (u32)k - done < chunk ? (u32)k - done : chunk;
        relocate_get_init_ctx(dev, c, cnt);
        const u32 m = add_map_from(dev, c, done, cnt);
        int r = 0;
        if (m)
            r = do_relocate(dev, c, m, reason, 1, &R, &W);
        if (!r) {
            update_reloc_stats(dev, reason, 1, cnt);
        } else {
            handle_relocate_error_for_qcache(dev, c, m);
            failed = true;
            result = r;
            if (W || R == -EAGAIN)
                break;
        }
        done += cnt;
    }
    // One failed chunk bars marking, because the erase block may still hold live data.
    // RELOC_SEG_FAILED is cleared only after eb_markbad returned 0.
    if (!failed && mode != RELOC_MB_NONE && !eb_markbad(dev, c, eb, mode, reason))
        seg_aflag(dev, pbn, RELOC_SEG_FAILED, false);
    PXM_INFO(dev->ctrl, "Relocate EB done %u %u %u %d\n", eb, k > 0 ? (u32)k : 0, reason, result);
    return reloc_eb_close(dev, eb, R, W, result);
}

int btu_relocate_eb_and_markbad(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 eb, u32 reason, u32 mode)
{
    const u32 n = dev->d.blks_per_eb, pbn = eb * n;
    if (seg_is_usb(dev, pbn))
        return relocate_usb_eb(dev, ctx, eb, reason, mode);
    PXM_INFO(dev->ctrl, "EB num %u type %d\n", eb, (int)reason);
    if (qftl_is_ro(dev))
        return -EROFS;
    struct bbh_reloc_ctx *c = relocate_get_init_ctx(dev, ctx, n);
    int R = 0, W = 0, result = read_candidates(dev, c, pbn, n);
    if (result)
        return result;
    const u32 m = add_map_from_lbns(dev, c, n);
    int r = 0;
    if (m) {
        r = do_relocate(dev, c, m, reason, 0, &R, &W);
        // -EAGAIN keeps the mappings, so the caller can run the relocation again on them.
        if (r && r != -EAGAIN)
            handle_relocate_error_for_qcache(dev, c, m);
    }
    // R is tested besides r, since r is 0 when the last group succeeded after an earlier one could
    // not be read, and that group's blocks still lie here.
    if (!r && mode != RELOC_MB_NONE && !R && !W) {
        result = eb_markbad(dev, c, eb, mode, reason);
        if (!result)
            seg_aflag(dev, pbn, RELOC_SEG_FAILED, false);
    } else if (r == -EAGAIN) {
        result = -EAGAIN;
    } else if (r) {
        result = r;
    }
    PXM_INFO(dev->ctrl, "Relocate EB done %u %u %u %d\n", eb, m, reason, result);
    return reloc_eb_close(dev, eb, R, W, result);
}
