/* The scheduler's chains, mappings and error details for the FTL. */
#include "support/sch_support.h"

#include <algorithm>

#include "comp/sb_compq.h"
#include "err/pelorn_err.h"
#include "kplat/printk.h"
#include "ndm/ndm_api3.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"
#include "sch3_assert.h"

#define UNIT "sch_support"

namespace {

/* State bits a returned member loses: the error mark and the request bits. */
constexpr u32 SB_STATE_PUT_CLEAR = SB_STATE_ERROR | 0x00FFFF00u;
/* Commands past this slot have no room for a transfer after them. */
constexpr u32 SB_RUN_SLOTS = 416;

u32 ordinary_cmds(const struct ndm_zone *z, u32 flags, u64 len, u32 min_cmds)
{
    u64 k = std::max<u64>(len / z->sector_size, min_cmds);
    if (flags & NDM_SB_F_READ)
        return (u32)(flags & NDM_SB_F_X3 ? k * 3 : k * 2);
    if (flags & NDM_SB_F_WRITE)
        return (u32)(flags & NDM_SB_F_X4 ? k * 4 : flags & NDM_SB_F_X3 ? k * 2 : k);
    return z->cols;
}

/* A user chain's commands counted per 4 KB unit. */
u32 user_cmds(const struct ndm_zone *z, u32 flags, u64 len)
{
    u64 u = (len + 4095) / 4096;
    if (flags & NDM_SB_F_READ)
        return (u32)(flags & NDM_SB_F_X3 ? 17 * u : 13 * u);
    if (!(flags & NDM_SB_F_WRITE))
        return z->cols;
    if (flags & NDM_SB_F_X4)
        return (u32)(17 * u);
    return (u32)(flags & NDM_SB_F_X3 ? 6 * u : 3 * u);
}

u32 sbs_for(u32 cmds)
{
    return cmds ? (cmds - 1) / NDM_SB_CMDS + 1 : 0;
}

u32 members_of(const struct superbuf *head)
{
    return head->hctx->chain_len ? head->hctx->chain_len : 1;
}

struct superbuf *member_at(struct superbuf *head, u32 i)
{
    return head->hctx->chain_len ? head->hctx->member[i] : head;
}

bool sram_to_host(const struct superbuf_cmd *c)
{
    u32 t = sbc_top16(c);
    return t == 0x3400 || t == 0x3420 || t == 0x3428;
}

bool dif_status(u32 st)
{
    return st == BLK_DIF_CRC_ERR || st == BLK_DIF_APPTAG_ERR || st == BLK_DIF_REFTAG_ERR;
}

struct nand_st *port_of(const struct ndm_zone *z)
{
    return z->dev->port;
}

} // namespace

u32 ndm_get_num_sb(struct ndm_zone *z, u32 flags, u64 len, u32 min_cmds)
{
    return sbs_for(ordinary_cmds(z, flags, len, min_cmds));
}

int ndm_get_sb(struct ndm_zone *z, u32 flags, u64 len, u32 min_cmds, int nowait, struct superbuf **out, u32 extra)
{
    const bool user = flags & NDM_SB_F_USER;
    u32 n = user ? sbs_for(user_cmds(z, flags, len)) : ndm_get_num_sb(z, flags, len, min_cmds);
    SCH3_ASSERT(n, UNIT);
    if (user && n >= 2) {
        printk(KERN_ERR "alert num_sb for user sb len %d flag %d is %d\n", (int)len, (int)flags, (int)n);
        SCH3_ASSERT(n < 2, UNIT);
    }
    /* The member list holds 16: a longer request is the caller's to split. */
    SCH3_ASSERT(n <= NDM_SB_MAX_MEMBERS, UNIT);
    struct superbuf *sbs[NDM_SB_MAX_MEMBERS];
    *out = nullptr;
    if (get_early_sb(z->dev->sb_ctl, user, n, sbs, !nowait, !user)) {
        printk(KERN_ERR "%s : Failed to allocate SB for NIO\n", __func__);
        return -ENOMEM;
    }
    struct superbuf *head = sbs[0];
    for (u32 i = 0; i < n; i++) {
        sbs[i]->sb_state |= extra;
        sbs[i]->zone = z;
        head->hctx->member[i] = sbs[i];
        sbs[i]->hctx->head = head;
    }
    head->hctx->chain_len = (u8)n;
    *out = head;
    return 0;
}

void ndm_sb_init(struct ndm_zone *z, struct superbuf *head, u32 mode)
{
    const u32 n = members_of(head);
    const u8 chain_len = head->hctx->chain_len;
    struct superbuf *m[NDM_SB_MAX_MEMBERS];
    for (u32 i = 0; i < n; i++)
        m[i] = member_at(head, i);
    for (u32 i = 0; i < n; i++) {
        struct superbuf *sb = m[i];
        /* Mappings stay recorded across a reuse: ndm_put_sb unmaps them. */
        u16 ndma = sb->hctx->ndma;
        reserved_sb_init(z->dev->sb_ctl->chunk, sb, sb->sb_no, sb->pool, (int)mode);
        sb->hctx->ndma = ndma;
        sb->zone = z;
        sb->hctx->head = head;
    }
    if (chain_len)
        for (u32 i = 0; i < n; i++)
            head->hctx->member[i] = m[i];
    head->hctx->chain_len = chain_len;
}

int ndm_put_sb(struct ndm_zone *z, struct superbuf *head)
{
    const u32 n = members_of(head);
    struct superbuf *m[NDM_SB_MAX_MEMBERS];
    for (u32 i = 0; i < n; i++)
        m[i] = member_at(head, i);
    for (u32 i = n; i-- > 0;) {
        struct superbuf *sb = m[i];
        struct superbuf_host_ctx *h = sb->hctx;
        SCH3_ASSERT(h->ndma <= SB_DMA_RECS, UNIT);
        for (u32 r = 0; r < h->ndma; r++)
            dbh_put_dma_addr(port_of(z), h->dma[r].dma, h->dma[r].len, (int)h->dma[r].dir);
        h->ndma = 0;
        sb->sb_state &= ~SB_STATE_PUT_CLEAR;
        h->head = nullptr;
        if (i)
            head->hctx->member[i] = nullptr;
        put_early_sb(z->dev->sb_ctl, sb);
    }
    return (int)n;
}

struct superbuf *ndm_chain_member_of_error(struct superbuf *head, u32 n, u32 *before)
{
    u32 seen = 0;
    for (u32 i = 0; i < members_of(head); i++) {
        struct superbuf *sb = member_at(head, i);
        if (!sb)
            break;
        u32 nerr = sb->hctx->nerr;
        if (n < seen + nerr) {
            *before = seen;
            return sb;
        }
        seen += nerr;
    }
    return nullptr;
}

int ndm_get_einfo(struct ndm_zone *, struct superbuf *head, u32 n, s64 *off, u32 *abs_sch, u32 *plane_mask,
                  u32 *blk_status, u32 *col_mask)
{
    u32 before = 0;
    struct superbuf *sb = ndm_chain_member_of_error(head, n, &before);
    SCH3_ASSERT(sb, UNIT);
    u32 slice = 0, idx = 0, addr = 0, st = 0;
    int rc = sb_eqe_parse(sb, n - before, off, nullptr, &addr, &slice, plane_mask, &st, &idx, col_mask);
    if (abs_sch)
        *abs_sch = addr;
    if (blk_status)
        *blk_status = st;
    return rc;
}

int ndm_get_failed_off_addr(struct ndm_zone *z, struct superbuf *head, u32 n, struct ndm_failed_off *out)
{
    u32 before = 0;
    struct superbuf *sb = ndm_chain_member_of_error(head, n, &before);
    SCH3_ASSERT(sb, UNIT);
    out->unit_len = 512;
    s64 off = 0;
    u32 run_bytes = 0, addr = 0, slice = 0, st = 0, err_idx = 0;
    int rc = sb_eqe_parse(sb, n - before, &off, &run_bytes, &addr, &slice, nullptr, &st, &err_idx, nullptr);
    out->off = (u64)off;
    if (rc)
        return rc;
    if (dif_status(st))
        out->unit_len = run_bytes;
    u32 first = err_idx, last = err_idx;
    while (first > 0 && sbc_is_flash_op(&sb->cmd[first - 1]))
        first--;
    while (last + 1 < SB_SLOTS && sbc_is_flash_op(&sb->cmd[last + 1]))
        last++;
    const u32 xfer = last + 1;
    if (xfer >= SB_RUN_SLOTS || !sram_to_host(&sb->cmd[xfer])) {
        printk("<0>sb %d flags %x idx %d/%d/%d begin_cmd_idx %u err_cmd_idx %u cmd_idx %u\n",
               (int)sb->sb_no, sb->sb_state, (int)sb->cmd_cnt[SB_CG0], (int)sb->cmd_cnt[SB_CG1],
               (int)sb->cmd_cnt[SB_CG2], first, err_idx, xfer);
        dump_superbuf(z->dev, sb);
        SCH3_ASSERT(false, UNIT);
    }
    const struct superbuf_cmd *c = &sb->cmd[xfer];
    const u64 into = (u64)(err_idx - first) * 512;
    out->dma = c->q2 + into;
    out->host = sb->hctx->slot[xfer].host + into;
    out->len = (sbc_count(c) + 1) & ~3u;
    if (!dif_status(st))
        out->len = std::min(out->len, 512u);
    if (out->len != out->unit_len) {
        printk(KERN_CRIT "SN %s: CRITICAL. op=%x d1_len=%u len=%u err_cmd_idx=%d begin=%d end=%d blk_status=%d \n",
               ndm_sn(z->dev), sbc_top16(c), out->len, out->unit_len, (int)err_idx, (int)first, (int)last, (int)st);
        dump_superbuf(z->dev, sb);
        out->len = out->unit_len;
    }
    memset(out->rsvd, 0, sizeof(out->rsvd));
    return 0;
}

void ndm_dump_sb(struct superbuf *head)
{
    dump_superbuf(head->zone->dev, head);
}

void ndm_sb_addr_len_dump(struct superbuf *sb)
{
    for (u32 i = 0; i < SB_SLOTS; i++) {
        const struct superbuf_cmd *c = &sb->cmd[i];
        if (!sram_to_host(c))
            continue;
        printk(KERN_INFO " [%s:%d]: cmd_area: sb %d cmd %d vaddr %llx len %u\n", __func__, __LINE__, (int)sb->sb_no,
               (int)i, (unsigned long long)sb->hctx->slot[i].host, (sbc_count(c) + 1) & ~3u);
    }
}

void ndm_sb_type(struct superbuf *sb, u32 *type)
{
    *type = sb->sb_type;
}

void ndm_set_sb_euctx_type(struct ndm_zone *, struct superbuf *sb, u8 type)
{
    sb->hctx->eu_ctx_type = type;
}

void ndm_get_sb_euctx_type(struct ndm_zone *, struct superbuf *sb, u8 *type)
{
    *type = sb->hctx->eu_ctx_type;
}

u32 get_col_index_from_dumap(u32 abs_sch, struct ndm_dev *d)
{
    const struct ndm_zone *z = d->zone;
    for (u32 du = 0; z && du < z->num_du; du++)
        for (u32 c = 0; c < z->cols; c++)
            if (z->du[du].col[c].abs_sch == abs_sch)
                return c;
    return ~0u;
}

dma_addr_t ndm_map_dma_addr(struct ndm_zone *z, struct superbuf *sb, void *host, u32 len, int write)
{
    struct nand_st *st = port_of(z);
    if (sb)
        SCH3_ASSERT(sb->hctx->ndma < SB_DMA_RECS, UNIT);
    dma_addr_t d = dbh_get_dma_addr(st, host, len, write);
    /* A failed mapping is the caller's 0: nothing reaches the card. */
    if (dma_mapping_error(&st->pdev->dev, d)) {
        printk(KERN_ERR "SN %s: CRITICAL. %s: DMA mapping of %u bytes at %p failed\n", ndm_sn(z->dev), __func__, len,
               host);
        return 0;
    }
    if (sb) {
        struct superbuf_host_ctx *h = sb->hctx;
        h->dma[h->ndma++] = {d, len, (u32)(write ? 1 : 0)};
    }
    return d;
}

dma_addr_t ndm_get_wr_dma_addr(struct ndm_zone *z, struct superbuf *sb, void *host, u32, u32 len)
{
    return ndm_map_dma_addr(z, sb, host, len, 1);
}

dma_addr_t ndm_get_rd_dma_addr(struct ndm_zone *z, struct superbuf *sb, void *host, u32 len)
{
    return ndm_map_dma_addr(z, sb, host, len, 0);
}

void ndm_unmap_dma_addr(struct ndm_zone *z, struct superbuf *sb, dma_addr_t dma, u32 len, int write)
{
    dbh_put_dma_addr(port_of(z), dma, len, write);
    if (!sb)
        return;
    /* Its record goes too, or ndm_put_sb would unmap it a second time. */
    struct superbuf_host_ctx *h = sb->hctx;
    for (u32 r = 0; r < h->ndma; r++) {
        if (h->dma[r].dma == dma && h->dma[r].len == len && h->dma[r].dir == (u32)(write ? 1 : 0)) {
            h->dma[r] = h->dma[--h->ndma];
            return;
        }
    }
}
