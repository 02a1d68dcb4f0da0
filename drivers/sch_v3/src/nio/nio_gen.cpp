/* The builders of the nio ops: each turns the units of one pass into the
 * commands of the nio's chain and notes in every unit the superbuffer that
 * took its last command. */
#include <cstring>

#include "gen/gen_common.h"
#include "gen/gen_erase.h"
#include "gen/gen_read.h"
#include "gen/gen_write.h"
#include "kplat/printk.h"
#include "nio/nio_int.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/superbuf.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/nio"

/* Read pieces of at most this many sectors: one build call's commands must
 * fit one superbuffer. */
#define NIO_RD_PIECE_SECTORS 64u

const nio_gen_fn nio_gen_cmd[NIO_OP_MAX] = {nio_gen_read,  nio_gen_dw,    nio_gen_qsim_dw, nio_gen_write,
                                            nullptr,       nio_gen_erase, nio_gen_set_alt, nullptr};

namespace {

struct superbuf *cur_member(struct superbuf *head)
{
    struct superbuf_host_ctx *hh = head->hctx;
    return hh->chain_len ? hh->member[hh->last_member] : head;
}

/* Whether est more group-1 commands find room in the chain, the way the
 * builders move from member to member. */
bool chain_fits(struct superbuf *head, u32 est)
{
    struct superbuf_host_ctx *hh = head->hctx;
    if (!hh->chain_len)
        return head->cmd_cnt[SB_CG1] + est <= SB_CG1_MAX;
    for (u32 i = hh->last_member; i < hh->chain_len && hh->member[i]; i++) {
        if (hh->member[i]->cmd_cnt[SB_CG1] + est <= SB_CG1_MAX)
            return true;
    }
    return false;
}

/* The buffer of a pass: the nio's pre-mapped pair for a unit that asks for
 * it, else the pre-allocated bounce buffer or a pool buffer of bytes. */
int pass_buffer(struct nio *n, u64 bytes, u8 **host, dma_addr_t *dma)
{
    struct ndm_zone *z = n->zone;
    if (n->iou[n->next_iou].flags & IOU_FLAG_PCI_MAPPED) {
        SCH3_ASSERT(n->dmabuf && n->bytes <= nio_bounce_limit(z), UNIT);
        /* A pass that the chain's room ended early leaves the buffer's
         * start to the units before. */
        u64 before = 0;
        for (s32 i = 0; i < n->next_iou; i++)
            before += n->op == NIO_OP_READ ? nio_rd_footprint(z, &n->iou[i]) : n->iou[i].len;
        *host = (u8 *)(uintptr_t)n->dmabuf->host + before;
        *dma = (dma_addr_t)n->dmabuf->dma + before;
        return 0;
    }
    if (!n->bounce) {
        n->bounce = dbh_alloc_dma_mem(z->dev->port, (u32)bytes);
        if (!n->bounce)
            return -ENOMEM;
    }
    *host = (u8 *)n->bounce;
    *dma = dbh_to_physical(z->dev->port, n->bounce);
    return 0;
}

/* Read pieces of one unit: no piece crosses a write buffer or is longer
 * than NIO_RD_PIECE_SECTORS sectors. f(offset, bytes) per piece; the sum
 * of 2 x sectors of the pieces through est. */
template <typename F> void rd_pieces(const struct ndm_zone *z, const struct iounit *u, F f)
{
    u64 off = u->offset, rem = u->len;
    do {
        u32 byte = (u32)(off & (z->sector_size - 1));
        u64 to_wb = z->wb_row - (off & (z->wb_row - 1));
        u64 l = rem < to_wb ? rem : to_wb;
        u64 cap = (u64)NIO_RD_PIECE_SECTORS * z->sector_size - byte;
        if (l > cap)
            l = cap;
        f(off, (u32)l, byte);
        off += l;
        rem -= l;
    } while (rem);
}

/* Whether every piece of the unit finds room, placed in order. */
bool rd_unit_fits(struct superbuf *head, const struct ndm_zone *z, const struct iounit *u)
{
    struct superbuf_host_ctx *hh = head->hctx;
    u32 i = hh->chain_len ? hh->last_member : 0, n = hh->chain_len ? hh->chain_len : 1;
    u32 used = (hh->chain_len ? hh->member[i] : head)->cmd_cnt[SB_CG1];
    bool ok = true;
    rd_pieces(z, u, [&](u64, u32 l, u32 byte) {
        u32 c = 2 * gen_sectors(z, byte, l);
        while (ok && used + c > SB_CG1_MAX) {
            if (++i >= n || !hh->member[i])
                ok = false;
            else
                used = hh->member[i]->cmd_cnt[SB_CG1];
        }
        used += c;
    });
    return ok;
}

u32 read_cmd_flags(u32 f)
{
    return (f & NIO_FLAG_NO_PAIR_SKIP ? 0 : 0x2000u) | (f & NIO_FLAG_SKIP_BB ? 0x100u : 0) |
           (f & NIO_FLAG_VAR15 ? 0x200000u : 0) | (f & NIO_FLAG_FLASH_ONLY ? 0x40000000u : 0) |
           (f & NIO_FLAG_VAR22 ? 0x40u : 0);
}

u32 write_cmd_flags(u32 f)
{
    return (f & NIO_FLAG_VAR15 ? 0x202000u : 0x2000u) | (f & NIO_FLAG_META_SLOT ? 0x8000000u : 0);
}

/* Both plane bits of a column once either is set. */
u16 widen_skip(u16 m)
{
    return (u16)(m | ((m >> 1) & 0x5555) | ((m << 1) & 0xAAAA));
}

} // namespace

int nio_gen_read(struct nio *n)
{
    struct ndm_zone *z = n->zone;
    struct superbuf *head = n->sb;
    const u64 B = nio_bounce_limit(z);
    u8 *host;
    dma_addr_t dma;
    int rc = pass_buffer(n, B, &host, &dma);
    if (rc)
        return rc;
    const u32 f = read_cmd_flags(n->flags);
    u64 budget = B;
    s32 first = n->next_iou;
    while (n->next_iou < n->cnt) {
        struct iounit *u = &n->iou[n->next_iou];
        u64 fp = nio_rd_footprint(z, u);
        /* A pass ends before a unit that does not fit what is left. */
        if (fp > budget || !rd_unit_fits(head, z, u))
            break;
        rd_pieces(z, u, [&](u64 off, u32 l, u32 byte) {
            SCH3_ASSERT(ndm_gen_cmd_read(z, host, dma, head, off, 0, l, f, 1, 0) == 0, UNIT);
            host += byte + l;
            dma += byte + l;
        });
        u->sb_no = cur_member(head)->sb_no;
        budget -= fp;
        n->next_iou++;
        if (!budget)
            break;
    }
    return n->next_iou > first ? 0 : -EINVAL;
}

int nio_gen_write(struct nio *n)
{
    struct ndm_zone *z = n->zone;
    struct superbuf *head = n->sb;
    const u64 B = nio_bounce_limit(z);
    u8 *host;
    dma_addr_t dma;
    int rc = pass_buffer(n, B, &host, &dma);
    if (rc)
        return rc;
    u32 f = write_cmd_flags(n->flags);
    s64 budget = (s64)B;
    u16 masks[2] = {0, 0};
    const u16 *mp = nullptr;
    struct iounit *u0 = &n->iou[n->next_iou];
    if (u0->flags2 & IOU_FLAG2_SKIP_MASK) {
        u16 m = widen_skip(u0->skip_mask);
        u0->skip_mask = m;
        f |= 0x400;
        budget -= (s64)__builtin_popcount(m) * (s64)(B / z->cols);
        for (u32 c = 0; c < z->cols; c++)
            for (u32 p = 0; p < 2; p++)
                if (m & (1u << (2 * c + p)))
                    masks[p] |= (u16)(1u << c);
        mp = masks;
    }
    const u64 wb = u0->offset / z->wb_row;
    u64 last = 0;
    s32 first = n->next_iou;
    while (n->next_iou < n->cnt && budget > 0) {
        struct iounit *u = &n->iou[n->next_iou];
        /* One write buffer per pass, which its back end programs; a unit
         * that does not fit what is left waits for the next pass. */
        if ((s64)u->len > budget || u->offset / z->wb_row != wb || !chain_fits(head, gen_sectors(z, 0, u->len)))
            break;
        if (!(u->flags & IOU_FLAG_PCI_MAPPED)) {
            u8 *p = host;
            nio_for_each_desc(u, [&](const struct iodesc *d, u64 l) {
                memcpy(p, (const void *)(uintptr_t)d->addr, l);
                p += l;
            });
        }
        ndm_gen_cmd_noewt_write(z, host, dma, head, u->offset, u->len, mp, f);
        u->sb_no = cur_member(head)->sb_no;
        budget -= u->len;
        host += u->len;
        dma += u->len;
        last = u->offset;
        n->next_iou++;
    }
    if (n->next_iou == first)
        return -EINVAL;
    ndm_gen_noewt_be(z, head, last, mp, f);
    return 0;
}

namespace {

/* Both delayed-write ops: the doubled one puts every command at the offset
 * and at offset + S, each from half of its descriptor. */
int gen_delayed(struct nio *n, bool doubled)
{
    struct ndm_zone *z = n->zone;
    struct superbuf *head = n->sb;
    const u32 S = z->sector_size;
    u32 f = 0;
    if (doubled)
        f = 0x2000u | (n->iou[0].flags & IOU_FLAG_ONESCH ? 0x20u : 0) | (n->flags & NIO_FLAG_VAR15 ? 0x200000u : 0) |
            (n->flags & NIO_FLAG_META_SLOT ? 0x8000000u : 0);
    u8 *host = nullptr;
    dma_addr_t dma = 0;
    if (u64 bytes = nio_dw_bytes(n)) {
        int rc = pass_buffer(n, bytes, &host, &dma);
        if (rc)
            return rc;
    }
    u64 pos = 0;
    for (; n->next_iou < n->cnt; n->next_iou++) {
        struct iounit *u = &n->iou[n->next_iou];
        if (u->flags & (IOU_FLAG_DW_START | IOU_FLAG_DW_COMMIT)) {
            auto one = u->flags & IOU_FLAG_DW_START ? ndm_gen_cmd_dwstart : ndm_gen_cmd_dwcommit;
            one(z, head, u->offset, nullptr, f);
            /* The command at offset + S names the same write buffer unless
             * the offset is its last sector: the card takes one open and one
             * commit per write buffer, so the pair is one command then. */
            if (doubled && (u->offset + S) / z->wb_row != u->offset / z->wb_row)
                one(z, head, u->offset + S, nullptr, f);
        } else if (u->flags & IOU_FLAG_DW_WRITE) {
            u64 off = u->offset;
            nio_for_each_desc(u, [&](const struct iodesc *d, u64 l) {
                u32 len = doubled ? (u32)(l / 2) : (u32)l;
                SCH3_ASSERT(!doubled || len >= 32, UNIT);
                u64 o = doubled ? (off % (2 * S)) / 2 + off / (2 * S) * (2 * S) : off;
                memcpy(host + pos, (const void *)(uintptr_t)d->addr, len);
                ndm_gen_cmd_dwwrite(z, host + pos, dma + pos, head, o, 0, len, f, 0);
                if (doubled)
                    ndm_gen_cmd_dwwrite(z, host + pos, dma + pos, head, o + S, 0, len, f, 0);
                pos += doubled ? (l & ~127ull) + 128 : l;
                off += l;
            });
        }
        u->sb_no = cur_member(head)->sb_no;
    }
    return 0;
}

} // namespace

int nio_gen_dw(struct nio *n)
{
    return gen_delayed(n, true);
}

int nio_gen_qsim_dw(struct nio *n)
{
    return gen_delayed(n, false);
}

int nio_gen_erase(struct nio *n)
{
    struct ndm_zone *z = n->zone;
    u32 mode = (n->flags & NIO_FLAG_SKIP_BB ? 0x100u : 0) | (n->flags & NIO_FLAG_ERASE_MODE2 ? 0x200u : 0) |
               (n->flags & NIO_FLAG_MULTI_ERASE ? NDM_RQ_MULTI_ERASE : 0);
    for (; n->next_iou < n->cnt; n->next_iou++) {
        ndm_gen_cmd_for_erase(z, n->sb, n->iou[n->next_iou].offset, mode);
        n->iou[n->next_iou].sb_no = n->sb->sb_no;
    }
    return 0;
}

int nio_gen_set_alt(struct nio *n)
{
    struct ndm_zone *z = n->zone;
    SCH3_ASSERT(n->cnt == 2, UNIT);
    int rc = ndm_gen_cmd_for_alt_set(z, n->sb, n->iou[0].offset, 1);
    n->iou[0].sb_no = n->sb->sb_no;
    if (!rc) {
        rc = ndm_gen_cmd_for_alt_set(z, n->sb, n->iou[1].offset, 2);
        n->iou[1].sb_no = n->sb->sb_no;
    }
    n->next_iou = n->cnt;
    return rc;
}
