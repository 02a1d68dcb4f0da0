/*
 * Moves host data into write SRAM and prepares the programming of write buffers from there. DW
 * writes record their slot range, columns and location in a submission plan, while non-EWT writes
 * pass no plan and use the per-DU record. The start, commit and back-end builders work out the
 * planes and row to program per column through program_plan; of these three the commit alone emits
 * commands. Slot indexes run ahead locally and cmd_cnt is written back later, so a helper that
 * reads cmd_cnt, such as wr_plan, needs it up to date.
 */
#include "gen/gen_write.h"

#include "gen/gen_common.h"
#include "kplat/printk.h"
#include "kplat/time.h"
#include "ndm/ndm_req3.h"
#include "ndm/ndm_svc3.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/gen_write"
#define WR_ROW_WORDS 0x84           /* a sector and its 16 metadata bytes */
#define WR_PLANE_WORDS 0xF78        /* 30 rows */
// 130 words into the row, byte 520: the second half of the 16 metadata bytes.
#define WR_META_WORD 0x82
#define WR_ROW_BYTES 528

namespace {

struct ndm_scb *wr_du(struct ndm_zone *z, const struct gen_split &s)
{
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
    return &z->du[s.du];
}

u32 wr_plane(const struct gen_split &s, u64 flags)
{
    return flags & NDM_RQ_TWO_PLANE ? s.eb % 2 : 0;
}

/* Where byte of layout row row of a column's slot lies in write SRAM. */
u32 wr_word(const struct ndm_scb *du, u32 col, u32 slot, u32 byte, u32 row, u32 plane)
{
    // All terms are words: byte 256, row 3, plane 1 adds 64 + 396 + 3960 = 4420 to the slot's
    // start.
    return get_scb_col_fe_wrsram_offset(du, col, slot) + byte / 4 + row * WR_ROW_WORDS + plane * WR_PLANE_WORDS;
}

const struct ndm_layout &wr_entry(const struct ndm_zone *z, u32 li)
{
    SCH3_ASSERT(li < z->layout_entries, UNIT);
    return z->layout[li];
}

void stamp_first(struct superbuf *sb)
{
    if (!sb->t_build_first)
        sb->t_build_first = get_cycles();
}

/* Transfers of whole 512-byte sectors are all a write of two or more
 * sectors may move: anything else would drop bytes or put them where no
 * read looks. Such a build is refused through its chain. */
bool wr_refused(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 len, const char *fn)
{
    u32 byte = (u32)(off & (z->sector_size - 1));
    // Rounded down. With 512-byte sectors, 1300 bytes from byte 0 give 2 with 276 left over and
    // are refused, 1024 bytes pass, and 256 bytes from byte 128 give 0 and go on as a single
    // partial transfer.
    u32 k = (byte + len) >> z->sector_shift;
    if (k < 2 || (!byte && !((byte + len) & (z->sector_size - 1))))
        return false;
    printk(KERN_ERR "SN %s: CRITICAL. %s: write of %u bytes at offset %llu is not whole sectors\n", ndm_sn(z->dev),
           fn, len, (unsigned long long)off);
    // The builders return nothing, so the flag on the chain's head is how a refusal is reported;
    // without a head the superbuffer itself carries it.
    struct superbuf *head = sb->hctx->head ? sb->hctx->head : sb;
    head->hctx->refused = 1;
    return true;
}

// Counts down to whole sectors, with one as the least for a write inside a sector. From two up the
// count is exact, because wr_refused has turned away ranges with a remainder; it must run first.
u32 wr_sectors(const struct ndm_zone *z, u32 byte, u32 len)
{
    u32 k = (byte + len) >> z->sector_shift;
    return k ? k : 1;
}

/* The superbuffer a write's commands go to, set up as the write kind. */
struct superbuf *wr_setup(struct ndm_zone *z, struct superbuf *sb0, u64 off, u32 len, u64 flags, u32 type)
{
    // The context type comes from the head of sb0's chain and not from the chosen member, so sb0
    // must already have a head.
    struct superbuf *sb = gen_choose_sb(z, sb0, off, len, (u32)flags, GEN_EST_WRITE);
    sb->sb_type = type;
    sb->hctx->req_off = off;
    sb->hctx->eu_ctx_type = sb0->hctx->head->hctx->eu_ctx_type;
    stamp_first(sb);
    return sb;
}

void wr_busy(struct superbuf_host_ctx *h, const struct ndm_scb *du, bool one_du)
{
    // Setting the bit before counting includes this DU: a repeat of the same DU still counts 1, a
    // second DU makes 2 and trips the assertion.
    gen_set_bit64(h->du_bitmap, du->du_no);
    h->du_no = du->du_no;
    if (!one_du)
        return;
    u32 busy = 0;
    for (u64 w : h->du_bitmap)
        busy += (u32)__builtin_popcountll(w);
    /* A non-EWT superbuffer programs one DU. */
    SCH3_ASSERT(busy <= 1, UNIT);
}

/* The submission plan a DW-Write continues while its DU stays the same. */
struct sb_plan *wr_plan(struct superbuf *sb, const struct ndm_scb *du, u32 g)
{
    struct superbuf_host_ctx *h = sb->hctx;
    // Only the newest plan is continued. Writes to DUs A, A, B, A therefore open three plans.
    if (h->plan_cnt && h->plans[h->plan_cnt - 1].du == du->du_no)
        return &h->plans[h->plan_cnt - 1];
    SCH3_ASSERT(h->plan_cnt < SB_PLANS, UNIT);
    u32 i = h->plan_cnt++;
    struct sb_plan *p = &h->plans[i];
    INIT_LIST_HEAD(&p->link);
    p->sb = sb;
    p->du = du->du_no;
    p->rec = i;
    p->tag = h->plan_tag;
    p->eu_ctx_type = h->eu_ctx_type;
    // The first slot is taken from cmd_cnt, so a caller that has put commands since must store the
    // count before asking for a plan.
    p->first[g] = (u16)(superbuf_cnt_reg_cmd_starting_offset[g] + sb->cmd_cnt[g]);
    h->plan_state[i] = 1;
    return p;
}

// Does nothing without a plan, which is how non-EWT writes share the code. Each column keeps its
// own write buffer and erase block; wb_idx and eb_idx hold those of the latest column.
void plan_col(struct sb_plan *p, u32 col, const struct gen_split &s)
{
    if (!p)
        return;
    p->cols |= (u16)(1u << col);
    p->wb[col] = (u16)s.wb;
    p->eb[col] = (u16)s.eb;
    p->wb_idx = s.wb;
    p->eb_idx = s.eb;
}

// last is inclusive: with a group starting at 32, slot 40 gives a count of 8 and last 39. Callers
// that start from SB_CG1_FIRST rely on the table holding the same start for SB_CG1.
void plan_end(struct superbuf *sb, struct sb_plan *p, u32 g, u32 slot)
{
    sb->cmd_cnt[g] = (u16)(slot - superbuf_cnt_reg_cmd_starting_offset[g]);
    if (p)
        p->last[g] = (u16)(slot - 1);
}

u64 pi_tag_flags(u64 flags)
{
    return flags & NDM_RQ_PI ? SB_FLAG_PI_TAG : 0;
}

/* One host-to-SRAM transfer of bytes into layout row row of a column. */
void wr_data(struct superbuf *sb, u32 g, u32 *slot, const struct ndm_scb *du, u32 col, u32 req_slot,
             const struct gen_split &s, u32 row, u32 plane, u32 flag_byte, u32 bytes, dma_addr_t dma, u64 host)
{
    /* A zero length would be a count of 0xFFFF. */
    SCH3_ASSERT(bytes, UNIT);
    const struct ndm_scb_col *k = &du->col[col];
    u32 word = wr_word(du, col, req_slot, s.byte, row, plane);
    gen_put_in(sb, g, slot, sbe_wr_data(k->abs_sch, sb_sram_data(word, k->channel), flag_byte, bytes, (u64)dma), 0);
    // gen_put_in has already moved the slot on, so the slot just filled is *slot - 1. The host
    // record is set here because it also takes the context type and erase block.
    sb_set_slot_host(sb->hctx, *slot - 1, host, sb->hctx->eu_ctx_type, s.eb);
}

/* Program plan: per column the planes its masks leave in, their first, and
 * the NAND row of the program. The columns in plan order go to order. */
u32 program_plan(struct ndm_zone *z, struct superbuf *sb, struct ndm_scb *du, const struct gen_split &s,
                 const u16 *masks, u32 flags, bool physical, u8 *order)
{
    struct superbuf_host_ctx *h = sb->hctx;
    u32 planes = flags & NDM_RQ_TWO_PLANE ? 2 : 1;
    // Physical mode goes through all columns by number; otherwise the order is the layout's, and
    // NDM_RQ_ONE_COL stops after its first entry.
    u32 n = physical || !(flags & NDM_RQ_ONE_COL) ? z->cols : 1, used = 0;
    SCH3_ASSERT(!(flags & NDM_RQ_PLANE_MASKS) || masks, UNIT);
    for (u32 i = 0; i < n; i++) {
        u32 c = physical ? i : wr_entry(z, s.li + i).col;
        // first equal to planes means none found yet. With two planes and the column masked in
        // plane 0 only, first becomes 1 and cnt 1, so the row moves on by rows_per_eb and eb_idx
        // by one.
        u32 first = planes, cnt = 0;
        for (u32 p = 0; p < planes; p++) {
            if ((flags & NDM_RQ_PLANE_MASKS) && (masks[p] & (1u << c)))
                continue;
            if (first == planes)
                first = p;
            cnt++;
        }
        if (!cnt)
            continue;
        struct sb_col_wr *w = &h->col_wr[c];
        w->first_plane = (u8)first;
        w->nplanes = (u8)cnt;
        w->row = du->base_row + s.wb_row_idx + first * z->rows_per_eb;
        if (!physical) {
            w->wb_idx = s.wb;
            w->eb_idx = s.eb + first;
        }
        __atomic_fetch_or(&h->used_cols, 1u << c, __ATOMIC_RELAXED);
        order[used++] = (u8)c;
    }
    h->plans[0].du = du->du_no;
    h->plans[0].sb = sb;
    __atomic_fetch_or(&h->scb[du->du_no].col_mask, (u64)h->used_cols, __ATOMIC_RELAXED);
    return used;
}

/* DW-Start and DW-Commit: a whole write buffer's header. */
struct ndm_scb *plan_header(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 flags, u32 type,
                            struct gen_split *s)
{
    *s = gen_split_off(z, off);
    struct ndm_scb *du = wr_du(z, *s);
    struct superbuf_host_ctx *h = sb->hctx;
    sb->sb_type = type;
    stamp_first(sb);
    h->req_off = off;
    h->req_flags = flags;
    h->bytes_total = z->wb_row;
    h->two_plane = flags & NDM_RQ_TWO_PLANE ? 1 : 0;
    wr_busy(h, du, false);
    return du;
}

/* One physical-block entry: its data, and with the mirror the metadata
 * word naming its column and the copy of the whole row to the mirror. */
void pbn_entry(struct ndm_zone *z, struct superbuf *sb, u32 *slot, struct ndm_scb *du, const struct gen_split &s,
               const struct pbn_write_ent &en, u64 flags, struct sb_plan *plan, int noewt)
{
    struct superbuf_host_ctx *h = sb->hctx;
    const struct ndm_layout &e = wr_entry(z, s.li);
    u32 c = e.col, plane = wr_plane(s, flags), rs = gen_req_slot(z, flags);
    const struct ndm_scb_col *k = &du->col[c];
    /* One entry, one sector of one column. */
    SCH3_ASSERT(!en.has_data || (en.len && s.byte + en.len <= z->sector_size), UNIT);
    plan_col(plan, c, s);
    __atomic_fetch_or(&h->scb[du->du_no].col_mask, 1ull << c, __ATOMIC_RELAXED);
    if ((flags & NDM_RQ_PI) && en.prot)
        gen_put(sb, slot, sbe_ref_tag(0, k->abs_sch, (u32)en.ref_tag), SB_NO_HOST);
    if (en.has_data)
        wr_data(sb, SB_CG1, slot, du, c, rs, s, e.row, plane, (u32)pi_tag_flags(flags), en.len, (dma_addr_t)en.dma,
                en.host);
    if (flags & NDM_RQ_MIRROR) {
        u32 m = en.mirror_col;
        SCH3_ASSERT(m < z->cols, UNIT);
        const struct ndm_scb_col *km = &du->col[m];
        // The row's start, not s.byte: the copy takes the full 528 bytes with the metadata.
        u32 row = wr_word(du, c, rs, 0, e.row, plane);
        /* A metadata immediate's host record is its mask. */
        gen_put(sb, slot, sbe_meta_imm(k->abs_sch, sb_sram_data(row + WR_META_WORD, k->channel), 1ull << c),
                1ull << c);
        // Comes after the data and the metadata word, since the copy must carry both to the mirror
        // column.
        gen_put(sb, slot,
                sbe_sector_copy(k->abs_sch, sb_sram_data(row, k->channel), WR_ROW_BYTES, km->abs_sch,
                                sb_sram_data(wr_word(du, m, rs, 0, e.row, plane), km->channel)),
                SB_NO_HOST);
        plan_col(plan, m, s);
        __atomic_fetch_or(&h->used_cols, 1u << m, __ATOMIC_RELAXED);
    }
    void *rec = plan ? (void *)plan : (void *)&h->scb[du->du_no];
    wbcache_note_wrdesc(z, sb, rec, en.off, h->eu_ctx_type, en.off, en.len, (void *)(uintptr_t)en.host, noewt);
}

} // namespace

// Emits no commands: it only lays out which columns, planes and rows the write buffer will use.
// order is needed by program_plan but not read here.
void ndm_gen_cmd_dwstart(struct ndm_zone *z, struct superbuf *sb, u64 off, const u16 *masks, u32 flags)
{
    struct gen_split s;
    struct ndm_scb *du = plan_header(z, sb, off, flags, SB_TYPE_DWSTART, &s);
    u8 order[NDM3_MAX_COLS];
    program_plan(z, sb, du, s, masks, flags, false, order);
    wbcache_validate_wb_alloc_order(z, du, sb, off, sb->hctx->used_cols, 0);
    sb->t_build_last = get_cycles();
}

void ndm_gen_cmd_dwcommit(struct ndm_zone *z, struct superbuf *sb, u64 off, const u16 *masks, u32 flags)
{
    struct gen_split s;
    struct ndm_scb *du = plan_header(z, sb, off, flags, SB_TYPE_DWCOMMIT, &s);
    struct superbuf_host_ctx *h = sb->hctx;
    struct sb_plan *p0 = &h->plans[0];
    // No wr_plan call fills plan 0 here, so its location and context type are set by hand.
    p0->eb_idx = s.eb;
    p0->wb_idx = s.wb;
    p0->eu_ctx_type = h->eu_ctx_type;
    u8 order[NDM3_MAX_COLS];
    u32 n = program_plan(z, sb, du, s, masks, flags, false, order);
    const struct ndm_dev *d = z->dev;
    u32 slot = sb->cmd_cnt[SB_CG0];
    // One command per column even with two planes; its row is that of the first plane left in by
    // the masks.
    for (u32 i = 0; i < n; i++) {
        const struct ndm_scb_col *k = &du->col[order[i]];
        gen_put_in(sb, SB_CG0, &slot,
                   sbe_prog_commit(k->abs_sch, k->channel, k->subchannel, d->wr_credit,
                                   sb_row_word(d->row_bits, k->subchannel, h->col_wr[order[i]].row), 0),
                   SB_NO_HOST);
    }
    __atomic_fetch_or(&p0->committed, (u16)h->used_cols, __ATOMIC_RELAXED);
    sb->cmd_cnt[SB_CG0] = (u16)slot;
    sb->t_build_last = get_cycles();
}

// Prepares the programming half of a non-EWT write without emitting commands. Masks are read by
// column number from 0 on, so the layout is not consulted and every column of the zone not masked
// out is used.
void ndm_gen_noewt_be(struct ndm_zone *z, struct superbuf *sb, u64 off, const u16 *masks, u32 flags)
{
    struct gen_split s = gen_split_off(z, off);
    struct ndm_scb *du = wr_du(z, s);
    u8 order[NDM3_MAX_COLS];
    program_plan(z, sb, du, s, masks, flags, true, order);
    sb->hctx->noewt_be = 1;
    sb->hctx->two_plane = flags & NDM_RQ_TWO_PLANE ? 1 : 0;
}

void ndm_gen_cmd_dwwrite(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb0, u64 off, u32 ref_tag,
                         u32 len, u32 flags, int tag_sw)
{
    struct gen_split s = gen_split_off(z, off);
    struct ndm_scb *du = wr_du(z, s);
    // Before wr_setup, so a refused write leaves the superbuffer without a type, plan or command
    // from this call.
    if (wr_refused(z, sb0, off, len, __func__))
        return;
    struct superbuf *sb = wr_setup(z, sb0, off, len, flags, SB_TYPE_DWWRITE);
    struct superbuf_host_ctx *h = sb->hctx;
    u32 plane = wr_plane(s, flags), rs = gen_req_slot(z, flags);
    // Taken before the slot is computed and commands are put, while cmd_cnt still marks the place
    // where this write begins.
    struct sb_plan *p = wr_plan(sb, du, SB_CG1);
    wr_busy(h, du, false);
    u32 k = wr_sectors(z, s.byte, len);
    h->scb[du->du_no].n = k;
    h->scb[du->du_no].first_li = s.li;

    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    u64 hp = (u64)(uintptr_t)host;
    for (u32 i = 0; i < k; i++, dma += z->sector_size, hp += z->sector_size) {
        const struct ndm_layout &e = wr_entry(z, s.li + i);
        plan_col(p, e.col, s);
        // One tag per sector, in step with the data: three sectors from tag 7 use 7, 8 and 9.
        if ((flags & NDM_RQ_PI) && tag_sw)
            gen_put(sb, &slot, sbe_ref_tag(0, du->col[e.col].abs_sch, ref_tag++), SB_NO_HOST);
        wr_data(sb, SB_CG1, &slot, du, e.col, rs, s, e.row, plane, (u32)pi_tag_flags(flags),
                k == 1 ? len : z->sector_size, dma, hp);
    }
    plan_end(sb, p, SB_CG1, slot);
    wbcache_note_wrdesc(z, sb, p, off, h->eu_ctx_type, off, len, host, 0);
    sb->t_build_last = get_cycles();
}

void ndm_gen_cmd_noewt_write(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb0, u64 off, u32 len,
                             const u16 *masks, u32 flags)
{
    struct gen_split s = gen_split_off(z, off);
    struct ndm_scb *du = wr_du(z, s);
    if (wr_refused(z, sb0, off, len, __func__))
        return;
    struct superbuf *sb = wr_setup(z, sb0, off, len, flags, SB_TYPE_NOEWT);
    struct superbuf_host_ctx *h = sb->hctx;
    u32 plane = wr_plane(s, flags), rs = gen_req_slot(z, flags);
    SCH3_ASSERT(!(flags & NDM_RQ_PLANE_MASKS) || masks, UNIT);
    wr_busy(h, du, true);
    // A zero length is allowed here: the DU and record are set up and the cache is told, but the
    // loop puts no transfer.
    u32 k = len ? wr_sectors(z, s.byte, len) : 0;
    struct sb_scb_rec *rec = &h->scb[du->du_no];
    rec->n = k;
    rec->first_li = s.li;

    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    u64 hp = (u64)(uintptr_t)host;
    /* A column the plane leaves out passes its data to the next entry. */
    for (u32 li = s.li, done = 0; done < k; li++) {
        const struct ndm_layout &e = wr_entry(z, li);
        // li moves on but done, dma and hp do not. With column 1 masked, two sectors starting at
        // column 0 of an ascending layout go to columns 0 and 2. Running off the layout trips
        // wr_entry.
        if ((flags & NDM_RQ_PLANE_MASKS) && (masks[plane] & (1u << e.col)))
            continue;
        __atomic_fetch_or(&rec->col_mask, 1ull << e.col, __ATOMIC_RELAXED);
        wr_data(sb, SB_CG1, &slot, du, e.col, rs, s, e.row, plane, 0, k == 1 ? len : z->sector_size, dma, hp);
        done++;
        dma += z->sector_size;
        hp += z->sector_size;
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    wbcache_validate_wb_alloc_order(z, du, sb, off, (u32)rec->col_mask, 0);
    wbcache_note_wrdesc(z, sb, rec, off, h->eu_ctx_type, off, len, host, 1);
    sb->t_build_last = get_cycles();
}

// Works on the superbuffer it is given, without a choice among the chain. Sectors may be
// scattered: each has its own zone offset and DMA address, while the length, tag and host record
// are shared.
void ndm_gen_cmd_usb_dwwrite(struct ndm_zone *z, struct superbuf *sb, struct usb_write_req *req)
{
    SCH3_ASSERT(req && req->count && req->count <= USB_WRITE_MAX_SECT, UNIT);
    /* A sector at most: a longer one would run into the next row. */
    SCH3_ASSERT(req->sect_len && req->sect_len <= z->sector_size, UNIT);
    struct superbuf_host_ctx *h = sb->hctx;
    struct superbuf *head = h->head ? h->head : sb;
    sb->sb_type = SB_TYPE_DWWRITE;
    stamp_first(sb);
    h->eu_ctx_type = head->hctx->eu_ctx_type;
    // Added, not set, since several calls may build one chain: 8 sectors of 512 bytes add 4096.
    // The cast keeps the product in 64 bits.
    head->hctx->bytes_total += (u64)req->sect_len * req->count;
    u32 g = req->flags & USB_WRITE_CG2 ? SB_CG2 : SB_CG1;
    u32 slot = superbuf_cnt_reg_cmd_starting_offset[g] + sb->cmd_cnt[g];
    u32 rs = gen_req_slot(z, req->flags);
    struct sb_plan *p = nullptr;
    for (u32 i = 0; i < req->count; i++) {
        struct gen_split s = gen_split_off(z, req->off[i]);
        struct ndm_scb *du = wr_du(z, s);
        SCH3_ASSERT(s.byte + req->sect_len <= z->sector_size, UNIT);
        if (!p) {
            /* Plan 0 from the group's first slot, opened by the first call. */
            p = &h->plans[0];
            if (!h->plan_cnt) {
                p = wr_plan(sb, du, g);
                // wr_plan set this from the current count; moving it to the group's start makes
                // the plan cover commands already put there.
                p->first[g] = (u16)superbuf_cnt_reg_cmd_starting_offset[g];
            }
        }
        const struct ndm_layout &e = wr_entry(z, s.li);
        const struct ndm_scb_col *k = &du->col[e.col];
        wr_busy(h, du, false);
        plan_col(p, e.col, s);
        if (req->flags & NDM_RQ_PI)
            gen_put_in(sb, g, &slot, sbe_ref_tag(0, k->abs_sch, (u32)req->ref_tag), SB_NO_HOST);
        wr_data(sb, g, &slot, du, e.col, rs, s, e.row, wr_plane(s, req->flags), (u32)pi_tag_flags(req->flags),
                req->sect_len, (dma_addr_t)req->dma[i], req->host);
        wbcache_note_wrdesc(z, sb, p, req->off[i], h->eu_ctx_type, req->off[i], req->sect_len,
                            (void *)(uintptr_t)req->host, 0);
    }
    plan_end(sb, p, g, slot);
    sb->t_build_last = get_cycles();
}

void ndm_gen_cmd_dwwrite_pbn(struct ndm_zone *z, struct superbuf *sb0, struct pbn_write_req *req)
{
    SCH3_ASSERT(req && req->count && req->count <= PBN_WRITE_MAX_ENT, UNIT);
    // Called for its ownership assertion alone, before wr_setup changes anything.
    wr_du(z, gen_split_off(z, req->ent[0].off));
    SCH3_ASSERT(sb0->cmd_cnt[SB_CG1] <= SB_CG1_MAX, UNIT);
    struct superbuf *sb = wr_setup(z, sb0, req->ent[0].off, req->len, req->flags, SB_TYPE_DWWRITE);
    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    struct sb_plan *p = nullptr;
    for (u32 i = 0; i < req->count; i++) {
        const struct pbn_write_ent &en = req->ent[i];
        struct gen_split s = gen_split_off(z, en.off);
        struct ndm_scb *du = wr_du(z, s);
        // A change of DU closes the old plan here. The count is then stored because wr_plan takes
        // the new plan's first slot from it: commands up to slot 34 end one plan with last 34, and
        // the next starts at 35.
        if (p && p->du != du->du_no)
            plan_end(sb, p, SB_CG1, slot);
        sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
        p = wr_plan(sb, du, SB_CG1);
        wr_busy(sb->hctx, du, false);
        pbn_entry(z, sb, &slot, du, s, en, req->flags, p, 0);
    }
    plan_end(sb, p, SB_CG1, slot);
    sb->t_build_last = get_cycles();
}

void ndm_gen_cmd_noewt_pbn(struct ndm_zone *z, struct superbuf *sb0, const u16 *masks, struct pbn_write_req *req)
{
    SCH3_ASSERT(req && req->count && req->count <= PBN_WRITE_MAX_ENT, UNIT);
    SCH3_ASSERT(!(req->flags & NDM_RQ_PLANE_MASKS) || masks, UNIT);
    struct gen_split s0 = gen_split_off(z, req->ent[0].off);
    struct ndm_scb *du0 = wr_du(z, s0);
    struct superbuf *sb = wr_setup(z, sb0, req->ent[0].off, req->len, req->flags, SB_TYPE_NOEWT);
    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    for (u32 i = 0; i < req->count; i++) {
        const struct pbn_write_ent &en = req->ent[i];
        struct gen_split s = gen_split_off(z, en.off);
        struct ndm_scb *du = wr_du(z, s);
        // Ahead of the mask test, so even an entry that is left out counts toward the one-DU rule.
        wr_busy(sb->hctx, du, true);
        if ((req->flags & NDM_RQ_PLANE_MASKS) && (masks[wr_plane(s, req->flags)] & (1u << wr_entry(z, s.li).col)))
            continue;
        pbn_entry(z, sb, &slot, du, s, en, req->flags, nullptr, 1);
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    wbcache_validate_wb_alloc_order(z, du0, sb, req->ent[0].off, (u32)sb->hctx->scb[du0->du_no].col_mask, 0);
    sb->t_build_last = get_cycles();
}

void ndm_gen_cmd_dwwrite_pbn1(struct ndm_zone *z, struct superbuf *sb0, u64 off, u32 len, u64 meta_off, u64 mirror_off,
                              u32 ref_tag, void *host, dma_addr_t dma, u32 flags)
{
    struct gen_split s = gen_split_off(z, off);
    struct ndm_scb *du = wr_du(z, s);
    // The estimate flag also selects the write kind: non-EWT, which gets no plan and is held to
    // the one-DU check.
    bool noewt = flags & NDM_RQ_EST_4K;
    struct superbuf *sb = wr_setup(z, sb0, off, len, flags, noewt ? SB_TYPE_NOEWT : SB_TYPE_DWWRITE);
    struct superbuf_host_ctx *h = sb->hctx;
    struct sb_plan *p = noewt ? nullptr : wr_plan(sb, du, SB_CG1);
    wr_busy(h, du, noewt);
    const struct ndm_layout &e = wr_entry(z, s.li);
    u32 c = e.col, plane = wr_plane(s, flags), rs = gen_req_slot(z, flags);
    const struct ndm_scb_col *k = &du->col[c];
    plan_col(p, c, s);
    __atomic_fetch_or(&h->scb[du->du_no].col_mask, 1ull << c, __ATOMIC_RELAXED);

    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    if (flags & NDM_RQ_PI)
        gen_put(sb, &slot, sbe_ref_tag(0, k->abs_sch, ref_tag), SB_NO_HOST);
    // Data, metadata word and mirror copy are chosen by separate flags, but keep this order so
    // that the copy sees what the first two wrote.
    if (flags & NDM_RQ_PBN1_DATA)
        wr_data(sb, SB_CG1, &slot, du, c, rs, s, e.row, plane, flags & NDM_RQ_MIRROR ? SB_FLAG_PI_TAG : 0, len, dma,
                (u64)(uintptr_t)host);
    if (flags & NDM_RQ_PBN1_META) {
        struct gen_split sm = gen_split_off(z, meta_off);
        const struct ndm_scb *dm = wr_du(z, sm);
        /* The metadata word belongs to the data's own column. */
        SCH3_ASSERT(dm == du && wr_entry(z, sm.li).col == c, UNIT);
        u32 word = wr_word(du, c, rs, 0, wr_entry(z, sm.li).row, plane) + WR_META_WORD;
        gen_put(sb, &slot, sbe_meta_imm(k->abs_sch, sb_sram_data(word, k->channel), 1ull << c), 1ull << c);
    }
    if (flags & NDM_RQ_MIRROR) {
        SCH3_ASSERT(mirror_off >= NDM_MIRROR_MIN_OFF, UNIT);
        struct gen_split sm = gen_split_off(z, mirror_off);
        const struct ndm_scb *dm = wr_du(z, sm);
        const struct ndm_layout &em = wr_entry(z, sm.li);
        const struct ndm_scb_col *km = &dm->col[em.col];
        u32 src = wr_word(du, c, rs, s.byte, e.row, plane);
        u32 dst = wr_word(dm, em.col, rs, 0, em.row, plane);
        // The length counts the 16 metadata bytes behind each 512: a 512-byte write copies 528,
        // 4096 bytes copy 4224.
        gen_put(sb, &slot,
                sbe_sector_copy(k->abs_sch, sb_sram_data(src, k->channel), len + 16 * (len / 512), km->abs_sch,
                                sb_sram_data(dst, km->channel)),
                SB_NO_HOST);
        // With context type 2 the mirror column is left out of the plan even though the copy is
        // emitted.
        if (h->eu_ctx_type != 2)
            plan_col(p, em.col, sm);
    }
    plan_end(sb, p, SB_CG1, slot);
    sb->t_build_last = get_cycles();
}
