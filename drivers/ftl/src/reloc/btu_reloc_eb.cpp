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
        return (dev->feature_word & 0x1002) ? RELOC_MODE_PLAIN : RELOC_MODE_WRWL;
    case RELOC_REASON_REALIGN:
        return RELOC_MODE_REALIGN;
    case RELOC_REASON_ALT:
        return RELOC_MODE_ALT;
    }
    return RELOC_MODE_PLAIN;
}

void update_reloc_stats(struct btu_device *dev, u32 reason, u32 usb, u32 count)
{
    static const s8 slot[9] = {-1, RELOC_ST_WE, RELOC_ST_CE, RELOC_ST_UE, RELOC_ST_RDWL, RELOC_ST_WRWL,
                               RELOC_ST_WE, -1, RELOC_ST_DPP};
    if (reason >= 9 || slot[reason] < 0)
        return;
    dev->reloc_counts.moved[usb ? 1 : 0][slot[reason]].fetch_add(count, std::memory_order_relaxed);
}

/* Entries whose namespace and lbn the forward map cannot hold are no
 * block's: unwritten reverse-map slots and the reserved values. */
static bool cand_is_block(struct btu_device *dev, u32 ns, u64 lbn)
{
    if (ns == 0 && lbn >= RELOC_LBN_RSVD_LO && lbn <= RELOC_LBN_RSVD_HI)
        return false;
    if (!btu_trans_sparse(dev) && (ns != 0 || lbn >= dev->dense_cap / dev->blk_size))
        return false;
    return true;
}

u32 add_map_from_lbns(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 count)
{
    u32 m = 0;
    for (u32 j = 0; j < count; j++) {
        if (!cand_is_block(dev, c->c_ns[j], c->c_lbn[j]))
            continue;
        u32 p = 0, seq = 0, ref = 0, l4 = 0, cls = 0, dattr = 0;
        btu_get_map(dev, c->c_ns[j], c->c_lbn[j], &p, &seq, &ref, &l4, &cls, &dattr);
        c->c_mword[j] = 0;
        if (p != c->c_pbn[j] || !p)
            continue;
        BTU_ASSERT(m < (u32)c->capacity);
        c->l_pbn[m] = p;
        c->l_ec[m] = qftl_btu_get_ec(dev, p);
        c->l_seq[m] = seq;
        c->l_ns[m] = c->c_ns[j];
        c->l_lbn[m] = c->c_lbn[j];
        c->l_mword[m] = c->c_mword[j];
        c->l_attr[m] = dattr;
        m++;
    }
    return m;
}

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
        if (ws || rs == -EAGAIN)
            return e;
    }
    return e;
}

/* The candidates of n consecutive blocks from pbn: what the reverse map
 * names for them. */
static int read_candidates(struct btu_device *dev, struct bbh_reloc_ctx *c, u32 pbn, u32 n)
{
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

int btu_relocate_wb(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 pbn, u32 reason)
{
    if (qftl_is_ro(dev))
        return -EROFS;
    const u32 n = dev->d.fb_per_wb;
    struct bbh_reloc_ctx *c = relocate_get_init_ctx(dev, ctx, n);
    const bool usb = seg_is_usb(dev, pbn);
    if (usb) {
        PXM_ERR(dev->ctrl, "Reloc: USB metadata read failed for wb %d; error %d\n", (int)(pbn / n), -EOPNOTSUPP);
        return -EOPNOTSUPP;
    }
    int rc = read_candidates(dev, c, pbn, n);
    if (rc) {
        btu_set_ro(dev, "RMAP read failed during realign ret=%d", rc);
        return rc;
    }
    const u32 m = add_map_from_lbns(dev, c, n);
    PXM_INFO(dev->ctrl, "Relocating %d blocks at pbn %u\n", (int)m, pbn);
    if (!m)
        return 0;
    int R = 0, W = 0;
    rc = do_relocate(dev, c, m, reason, usb, &R, &W);
    if (!rc)
        return 0;
    PXM_WARN(dev->ctrl, "Error relocating PBN %u ns %u lbn %llu count %d %d\n", c->l_pbn[0], c->l_ns[0],
             (unsigned long long)c->l_lbn[0], (int)m, rc);
    if (R == -EAGAIN || R == 0 || reason == RELOC_REASON_ALT)
        return rc;
    return 0;
}

int btu_relocate_eb_and_markbad(struct btu_device *dev, struct bbh_reloc_ctx *ctx, u32 eb, u32 reason, u32 mode)
{
    const u32 n = dev->d.blks_per_eb, pbn = eb * n;
    if (seg_is_usb(dev, pbn)) {
        if (qftl_is_ro(dev))
            return -EROFS;
        PXM_ERR(dev->ctrl, "Reloc: USB metadata read failed for eb %d; error %d\n", (int)eb, -EOPNOTSUPP);
        return -EOPNOTSUPP;
    }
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
        if (r && r != -EAGAIN)
            handle_relocate_error_for_qcache(dev, c, m);
    }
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
