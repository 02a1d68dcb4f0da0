/*
 * Turns a zone range, a list of physical-block sectors or a metadata offset into flash reads and
 * transfers to the host. A data read first asks the write-buffer cache; a hit emits no commands
 * and is noted in cache_res, which ndm_check_for_wbcache_hit later examines over the chain. On a
 * miss, columns with a delayed write still open at that place are claimed under the DU lock and
 * served from write SRAM by issue_rd_slow, and the others are read from flash. The per-DU plan in
 * the host context carries the sector range and claimed columns between these steps.
 */
#include "gen/gen_read.h"

#include "gen/gen_common.h"
#include "kplat/kernel.h"
#include "kplat/printk.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "ndm/ndm_req3.h"
#include "ndm/ndm_svc3.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/gen_read"
#define DU_LOCK_FREE ((const void *)(uintptr_t)0xbadc0ded)

namespace {

void du_lock(struct ndm_scb *du)
{
    spin_lock(&du->lock);
    du->lock_cpu = smp_processor_id();
    du->lock_caller = __builtin_return_address(0);
}

void du_unlock(struct ndm_scb *du)
{
    // Must come before the unlock: afterwards the next holder may already have stored its own
    // caller, which this would overwrite.
    du->lock_caller = DU_LOCK_FREE;
    spin_unlock(&du->lock);
}

// Whether a delayed write is open on the column at this erase block and write buffer. nplanes 0
// means none is open; first_eb 4 with two planes matches erase blocks 4 and 5.
bool wr_open_on(const struct ndm_scb_col *k, const struct gen_split &s)
{
    u32 np = k->wr_rd.nplanes;
    return np && s.eb >= k->wr_rd.first_eb && s.eb < k->wr_rd.first_eb + np && s.wb == k->wr_rd.wb_idx;
}

u32 dma_flags(u32 flags, int tag_sw)
{
    if (!(flags & NDM_RQ_PI))
        return 0;
    return tag_sw ? SB_FLAG_PI_TAG : SB_FLAG_PI;
}

/* The bytes of sector i of a plan that go to the host: the last one moves
 * only what the range holds of it, so nothing lands past the destination. */
u32 plan_bytes(const struct ndm_zone *z, const struct sb_scb_rec *plan, u32 i)
{
    // last_bytes 0 stands for a full last sector, not an empty one.
    return i + 1 == plan->n && plan->last_bytes ? plan->last_bytes : z->sector_size;
}

/* The flash read and, unless only flash is asked, the transfer of bytes of
 * one sector of column k to the host. */
void emit_flash_pair(struct superbuf *sb, u32 *slot, struct ndm_zone *z, const struct ndm_scb *du,
                     const struct gen_split &s, const struct ndm_layout &e, u32 flags, int tag_sw, int more_sw,
                     u32 *tag, dma_addr_t dma, void *host, u32 bytes)
{
    const struct ndm_scb_col *k = &du->col[e.col];
    if ((flags & NDM_RQ_PI) && tag_sw)
        gen_put(sb, slot, sbe_ref_tag(1, k->abs_sch, (*tag)++), SB_NO_HOST);
    gen_put(sb, slot, gen_flash_read(z, k, du->base_row + s.wb_row_idx + e.row, z->dev->nand_rd | k->cmd_word, more_sw),
            SB_NO_HOST);
    // Counters are shared modulo 96: DUs 5 and 101 use the same one.
    sb->hctx->du_rd_cnt[du->du_no % 96]++;
    if (!(flags & NDM_RQ_FLASH_ONLY))
        gen_put(sb, slot,
                sbe_rd_data(k->abs_sch, sb_sram_data(k->rd_sram, k->channel), dma_flags(flags, tag_sw), bytes,
                            (u64)dma),
                (u64)(uintptr_t)host);
}

void stamp_first(struct superbuf *sb)
{
    if (!sb->t_build_first)
        sb->t_build_first = get_cycles();
}

} // namespace

u16 get_skip_bb_mask(struct ndm_zone *z, u64 split, u32 flags)
{
    struct gen_split s = gen_split_off(z, split);
    SCH3_ASSERT(s.du < z->num_du, UNIT);
    const struct ndm_scb *du = &z->du[s.du];
    u32 mask = 0;
    for (u32 c = 0; c < z->cols; c++) {
        const struct ndm_scb_col *k = &du->col[c];
        u8 mark = 0;
        // The DU-relative erase block is made absolute: base_row 2048 with 256 rows per erase
        // block and eb 3 gives 8 + 3 = 11.
        int bad = b2mu_isbad(z->dev->bbm, k->slice, k->channel, k->subchannel, du->base_row / z->rows_per_eb + s.eb,
                             z->inst_shift, &mark);
        // NDM_RQ_SKIP_BB drops every bad column, NDM_RQ_SKIP_MARK5 only those bad with mark 5; a
        // mark on a good block has no effect.
        if ((bad && (flags & NDM_RQ_SKIP_BB)) || (bad && (flags & NDM_RQ_SKIP_MARK5) && mark == 5))
            mask |= 1u << c;
    }
    // Columns pair up as 0 and 1, 2 and 3, and so on, and one bad half drops both: mask 0b0100
    // shifts left to 0b1000 and becomes 0b1100.
    if (flags & NDM_RQ_SKIP_PAIR)
        mask |= ((mask >> 1) & 0x5555) | ((mask << 1) & 0xAAAA);
    return (u16)mask;
}

// Emits the sectors of the DU's plan, each from write SRAM when its column is in wsram_mask and
// from flash otherwise. The caller must have filled the plan, the skip mask and the context type,
// and must have claimed the columns; nothing is claimed here.
void issue_rd_slow(struct superbuf *sb, struct ndm_scb *du, u64 split, dma_addr_t dma, void *host, u32 flags,
                   u64 off, u32 ref_tag, int tag_sw)
{
    struct ndm_zone *z = du->zone;
    struct superbuf_host_ctx *h = sb->hctx;
    struct sb_scb_rec *plan = &h->scb[du->du_no];
    struct gen_split s = gen_split_off(z, split);
    h->slow_rd = 1;
    sb->rd_status = 1;
    if (h->eu_ctx_type < 2) {
        printk(KERN_ERR "Unexpected RDBDW is seen. Offset=%llu\n", (unsigned long long)off);
        SCH3_ASSERT(0, UNIT);
    }
    // The position comes from cmd_cnt, so a caller with its own slot variable must store it before
    // the call and reload it afterwards.
    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    u8 *hp = (u8 *)host;
    // Both addresses advance in the loop header, so a skipped column leaves a gap at the host and
    // later sectors keep their places.
    for (u32 i = 0; i < plan->n; i++, dma += z->sector_size, hp += z->sector_size) {
        SCH3_ASSERT(plan->first_li + i < z->layout_entries, UNIT);
        const struct ndm_layout &e = z->layout[plan->first_li + i];
        const struct ndm_scb_col *k = &du->col[e.col];
        if (h->skip_mask & (1u << e.col))
            continue;
        if (!(plan->wsram_mask & (1u << e.col))) {
            gen_set_bit64(&plan->col_mask, e.col);
            emit_flash_pair(sb, &slot, z, du, s, e, flags, tag_sw, 0, &ref_tag, dma, hp, plan_bytes(z, plan, i));
            continue;
        }
        // With two planes, an odd erase block reads the second plane's area. A nonzero slot has no
        // second plane, which the assertion holds.
        u32 plane = s.eb % k->wr_rd.nplanes;
        SCH3_ASSERT(!(k->wr_rd.slot && plane), UNIT);
        if ((flags & NDM_RQ_PI) && tag_sw)
            gen_put(sb, &slot, sbe_ref_tag(1, k->abs_sch, ref_tag++), SB_NO_HOST);
        // Offsets are in 4-byte words: 0x84 is a 528-byte row and 0xF78 is 30 such rows, so plane
        // 1, row 2 lies 3960 + 264 = 4224 words after fe_word, plus the start inside the sector.
        u32 word = gen_wrsram(z, du, e.col, k->wr_rd.slot)->fe_word + s.byte / 4 + plane * 0xF78 + e.row * 0x84;
        gen_put(sb, &slot,
                sbe_rd_data(k->abs_sch, sb_sram_data(word, k->channel), flags & NDM_RQ_PI ? SB_FLAG_PI_TAG : 0,
                            plan_bytes(z, plan, i), (u64)dma),
                (u64)(uintptr_t)hp);
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
}

int ndm_gen_cmd_read(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb0, u64 off, u32 ref_tag,
                     u32 len, u32 flags, int tag_sw, int more_sw)
{
    // The chosen member may differ from sb0. Commands and per-request state go to the chosen one,
    // while the context type still comes from the chain's head.
    struct superbuf *sb = gen_choose_sb(z, sb0, off, len, flags, GEN_EST_DATA);
    struct superbuf_host_ctx *h = sb->hctx;
    struct superbuf *head = sb0->hctx->head;
    sb->sb_type = SB_TYPE_READ;
    h->req_off = off;
    h->eu_ctx_type = head->hctx->eu_ctx_type;
    stamp_first(sb);

    struct gen_split s = gen_split_off(z, off);
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
    struct ndm_scb *du = &z->du[s.du];
    struct sb_scb_rec *plan = &h->scb[du->du_no];
    /* Every sector the range touches: counting from the sector's start, so
     * a range that starts inside a sector keeps its last bytes. */
    u32 n = gen_sectors(z, s.byte, len);
    // With 512-byte sectors, byte 100 and len 1000 give n = (1100 + 511) >> 9 = 3 and last_bytes =
    // 1100 & 511 = 76. An end on a sector boundary gives 0, which plan_bytes takes as a full
    // sector.
    plan->last_bytes = (s.byte + len) & (z->sector_size - 1);
    plan->n = n;
    plan->first_li = s.li;
    plan->wsram_mask = 0;
    /* Past the layout the sectors would belong to the next write buffer. */
    SCH3_ASSERT(s.li + n <= z->layout_entries, UNIT);

    if (wbcache_lookup_copy(z, du, off, off, len, host, h->eu_ctx_type, flags)) {
        h->cache_res |= 1;
        gen_set_bit64(h->du_bitmap, du->du_no);
        return 0;
    }
    h->cache_res |= 2;
    gen_set_bit64(h->du_bitmap, du->du_no);
    h->skip_mask = flags & NDM_RQ_SKIP_BB ? get_skip_bb_mask(z, off, flags) : 0;

    // A look without the lock decides whether taking it is worthwhile; its answer is only a hint
    // and is checked again below.
    bool candidates = false;
    for (u32 i = 0; i < n && !candidates; i++)
        candidates = wr_open_on(&du->col[z->layout[s.li + i].col], s);
    if (candidates) {
        du_lock(du);
        for (u32 i = 0; i < n; i++) {
            u32 c = z->layout[s.li + i].col;
            struct ndm_scb_col *k = &du->col[c];
            // Two sectors may share a column, so a column already in the mask is passed over and
            // pend_rd rises once per column, not per sector.
            if (!wr_open_on(k, s) || (plan->wsram_mask & (1u << c)))
                continue;
            plan->wsram_mask |= 1u << c;
            k->wr_rd.pend_rd.fetch_add(1, std::memory_order_relaxed);
        }
        du_unlock(du);
        if (plan->wsram_mask) {
            issue_rd_slow(sb, du, off, dma, host, flags, off, ref_tag, tag_sw);
            sb->t_build_last = get_cycles();
            return 0;
        }
    }

    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    u8 *hp = (u8 *)host;
    for (u32 i = 0; i < n; i++, dma += z->sector_size, hp += z->sector_size) {
        const struct ndm_layout &e = z->layout[s.li + i];
        if (h->skip_mask & (1u << e.col))
            continue;
        gen_set_bit64(&plan->col_mask, e.col);
        emit_flash_pair(sb, &slot, z, du, s, e, flags, tag_sw, more_sw, &ref_tag, dma, hp, plan_bytes(z, plan, i));
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    sb->t_build_last = get_cycles();
    return 0;
}

namespace {

/* The read plan of a DU that reads one sector of one column. */
struct sb_scb_rec *one_col_plan(struct superbuf_host_ctx *h, const struct ndm_scb *du, u32 li, u32 last_bytes)
{
    struct sb_scb_rec *plan = &h->scb[du->du_no];
    plan->n = 1;
    plan->first_li = li;
    plan->last_bytes = last_bytes;
    // Cleared for each entry, because a claim left from an earlier entry on the same DU would send
    // this one to write SRAM.
    plan->wsram_mask = 0;
    return plan;
}

/* The one column of a physical-block read goes to write SRAM when a delayed
 * write is still open on it: checked cheaply, then again under the lock. */
void claim_wsram_col(struct ndm_scb *du, u32 col, const struct gen_split &s, struct sb_scb_rec *plan)
{
    struct ndm_scb_col *k = &du->col[col];
    if (!wr_open_on(k, s))
        return;
    du_lock(du);
    if (wr_open_on(k, s)) {
        plan->wsram_mask = 1u << col;
        k->wr_rd.pend_rd.fetch_add(1, std::memory_order_relaxed);
    }
    du_unlock(du);
}

/* Puts one command and counts it for its DU, as the PBN builders do. */
void pbn_put(struct superbuf *sb, u32 *slot, const struct ndm_scb *du, struct superbuf_cmd c, u64 host)
{
    gen_put(sb, slot, c, host);
    sb->hctx->du_rd_cnt[du->du_no % 96]++;
}

void pbn_mark(struct superbuf *sb, u32 col, u32 abs_sch)
{
    __atomic_fetch_or(&sb->rd_7968, 1ull << col, __ATOMIC_RELAXED);
    __atomic_fetch_or(&sb->rd_8048[abs_sch / 8], (u8)(1u << (abs_sch % 8)), __ATOMIC_RELAXED);
}

/* The sectors waiting for one transfer from a column's read SRAM. */
struct pbn_run {
    const struct ndm_scb *du;
    const struct ndm_scb_col *k;
    u32 first_pos;
    dma_addr_t dma;
    u64 host;
};

// Ends the current run with one transfer for all its sectors. With none waiting it returns before
// touching run, whose pointers are null until the first sector.
void pbn_flush(struct superbuf *sb, u32 *slot, struct ndm_zone *z, const struct pbn_run &run, u32 flags)
{
    struct superbuf_host_ctx *h = sb->hctx;
    if (!h->pbn_pend)
        return;
    if (!(flags & NDM_RQ_FLASH_ONLY)) {
        // A position is 528 bytes, or 132 words, so first_pos 2 starts 264 words into the column's
        // read SRAM.
        u32 sram = run.k->rd_sram + run.first_pos * 528 / 4;
        pbn_put(sb, slot, run.du,
                sbe_rd_data(run.k->abs_sch, sb_sram_data(sram, run.k->channel), flags & NDM_RQ_PI ? SB_FLAG_PI_TAG : 0,
                            h->pbn_pend * z->sector_size, (u64)run.dma),
                run.host);
    }
    // Cleared even when only flash is asked, or the next run would count these sectors as its own.
    h->pbn_pend = 0;
}

} // namespace

int ndm_gen_cmd_read_pbn(struct ndm_zone *z, struct superbuf *sb0, struct pbn_read_req *req)
{
    SCH3_ASSERT(req && req->count && req->count <= PBN_READ_MAX_ENT && req->len <= PBN_READ_MAX_LEN, UNIT);
    u32 flags = req->flags;
    struct superbuf *sb = gen_choose_sb(z, sb0, req->ent[0].off, req->len, flags, GEN_EST_DATA);
    struct superbuf_host_ctx *h = sb->hctx;
    sb->sb_type = SB_TYPE_READ;
    h->req_off = req->ent[0].off;
    h->eu_ctx_type = sb0->hctx->head->hctx->eu_ctx_type;
    stamp_first(sb);

    struct gen_split s0 = gen_split_off(z, req->ent[0].off);
    SCH3_ASSERT(s0.du < z->num_du && z->du[s0.du].zone == z, UNIT);
    /* The cache answers for the whole request or not at all. */
    if ((u32)wbcache_lookup_copy_pbn(z, &z->du[s0.du], req->ent[0].off, req, h->eu_ctx_type) >= req->len) {
        h->cache_res |= 1;
        for (u32 i = 0; i < req->count; i++)
            gen_set_bit64(h->du_bitmap, z->du[gen_split_off(z, req->ent[i].off).du].du_no);
        return 0;
    }
    h->cache_res |= 2;

    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    struct pbn_run run = {};
    for (u32 i = 0; i < req->count; i++) {
        const struct pbn_read_ent &en = req->ent[i];
        struct gen_split s = gen_split_off(z, en.off);
        SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
        /* One entry, one column: a sector at most, not crossing a sector. */
        SCH3_ASSERT(en.len && s.byte + en.len <= z->sector_size && s.li < z->layout_entries, UNIT);
        struct ndm_scb *du = &z->du[s.du];
        const struct ndm_layout &e = z->layout[s.li];
        struct ndm_scb_col *k = &du->col[e.col];
        struct sb_scb_rec *plan = one_col_plan(h, du, s.li, (s.byte + en.len) & (z->sector_size - 1));
        gen_set_bit64(h->du_bitmap, du->du_no);
        h->skip_mask = flags & NDM_RQ_SKIP_BB ? get_skip_bb_mask(z, en.off, flags) : 0;
        /* A run never spans columns. */
        if (h->pbn_pend && run.k != k)
            pbn_flush(sb, &slot, z, run, flags);
        if (h->skip_mask & (1u << e.col)) {
            pbn_flush(sb, &slot, z, run, flags);
            continue;
        }
        pbn_mark(sb, e.col, k->abs_sch);

        claim_wsram_col(du, e.col, s, plan);
        if (plan->wsram_mask) {
            // Order matters: the waiting run goes out first, the count is stored because
            // issue_rd_slow appends from it, and the slot is reloaded after its commands.
            pbn_flush(sb, &slot, z, run, flags);
            sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
            issue_rd_slow(sb, du, en.off, (dma_addr_t)en.dma, (void *)(uintptr_t)en.host, flags, en.off,
                          (u32)en.ref_tag, en.prot);
            slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
            continue;
        }

        gen_set_bit64(&plan->col_mask, e.col);
        u32 pos = h->pbn_pos;
        if ((flags & NDM_RQ_PI) && en.prot)
            pbn_put(sb, &slot, du, sbe_ref_tag(1, k->abs_sch, (u32)en.ref_tag), SB_NO_HOST);
        pbn_put(sb, &slot, du,
                gen_flash_read(z, k, du->base_row + s.wb_row_idx + e.row, (z->dev->nand_rd | k->cmd_word) + pos,
                               en.more),
                SB_NO_HOST);
        // Only the first sector gives the run its addresses, so a merged second sector must follow
        // directly in host memory; no_merge lets the request prevent it.
        if (!h->pbn_pend)
            run = {du, k, pos, (dma_addr_t)en.dma, en.host};
        h->pbn_pend++;
        // A run holds at most two sectors and never continues past position 3. With sect_grp 0,
        // four mergeable entries from position 0 become two transfers of two. The last entry never
        // merges, so nothing waits after the loop.
        bool merge = z->dev->sect_grp == 0 && !en.no_merge && en.more && pos != 3 && i + 1 < req->count &&
                     h->pbn_pend < 2;
        if (!merge)
            pbn_flush(sb, &slot, z, run, flags);
        // Kept in the host context, so the next call on this superbuffer goes on from the same
        // position.
        h->pbn_pos = z->dev->sect_grp ? 0 : (u8)((pos + 1) & 3);
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    sb->t_build_last = get_cycles();
    return 0;
}

int ndm_gen_cmd_read_pbn2(struct ndm_zone *z, struct superbuf *sb0, u64 off, u32 len, u32 pbn, void *host,
                          dma_addr_t dma, u32 flags)
{
    SCH3_ASSERT(len && len % 512 == 0, UNIT);
    struct superbuf *sb = gen_choose_sb(z, sb0, off, len, flags, GEN_EST_DATA);
    struct superbuf_host_ctx *h = sb->hctx;
    sb->sb_type = SB_TYPE_READ;
    h->req_off = off;
    h->eu_ctx_type = sb0->hctx->head->hctx->eu_ctx_type;
    stamp_first(sb);

    struct gen_split s = gen_split_off(z, off);
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z && s.li < z->layout_entries, UNIT);
    struct ndm_scb *du = &z->du[s.du];
    const struct ndm_layout &e = z->layout[s.li];
    struct ndm_scb_col *k = &du->col[e.col];
    struct sb_scb_rec *plan = one_col_plan(h, du, s.li, 0);
    gen_set_bit64(h->du_bitmap, du->du_no);
    if (wbcache_lookup_copy_pbn2(z, du, off, off, len, host, flags, h->eu_ctx_type)) {
        h->cache_res |= 1;
        return 1;
    }
    h->cache_res |= 2;
    // issue_rd_slow tests this mask, and a value left by an earlier read could drop the column.
    h->skip_mask = 0;
    pbn_mark(sb, e.col, k->abs_sch);

    claim_wsram_col(du, e.col, s, plan);
    if (plan->wsram_mask) {
        /* Each sector from its own SRAM row: the column's next sector is one
         * sector row further into the write buffer. */
        u8 *hp = (u8 *)host;
        for (u32 done = 0; done < len; done += 512, dma += 512, hp += 512) {
            u64 split = off + (u64)(done / 512) * z->sector_row;
            plan->first_li = gen_split_off(z, split).li;
            SCH3_ASSERT(plan->first_li < z->layout_entries, UNIT);
            issue_rd_slow(sb, du, split, dma, hp, flags & ~NDM_RQ_PI, off, pbn, 0);
        }
        sb->t_build_last = get_cycles();
        return 0;
    }

    gen_set_bit64(&plan->col_mask, e.col);
    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    if (flags & NDM_RQ_PI)
        pbn_put(sb, &slot, du, sbe_ref_tag(1, k->abs_sch, pbn), SB_NO_HOST);
    u32 row = du->base_row + s.wb_row_idx + e.row, pos = pbn & 3;
    u32 reads = len / 512, nread = 0;
    u32 code = z->dev->nand_rd | k->cmd_word;
    // Rows go in pairs with one transfer per pair. For 1536 bytes and pbn 6, the first pass reads
    // positions 2 and 3 and moves 1024 bytes from word 264; the second reads position 0, two rows
    // further on, and moves 512.
    for (u32 done = 0; done < len; done += 1024, row += 2, pos = (pos + 2) & 3) {
        u32 bytes = len - done >= 1024 ? 1024 : 512;
        for (u32 j = 0; j < bytes / 512; j++, nread++) {
            // Set on every read but the last, which gets it only when the request asks.
            int bit7 = nread + 1 < reads || (flags & NDM_RQ_PBN2_BIT7);
            pbn_put(sb, &slot, du, gen_flash_read(z, k, row + j, code + ((pos + j) & 3), bit7), SB_NO_HOST);
        }
        pbn_put(sb, &slot, du,
                sbe_rd_data(k->abs_sch, sb_sram_data(k->rd_sram + pos * 528 / 4, k->channel), SB_FLAG_PI_TAG, bytes,
                            (u64)(dma + done)),
                (u64)(uintptr_t)((u8 *)host + done));
    }
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    sb->t_build_last = get_cycles();
    return 0;
}

// Always reads 128 bytes from flash, without a cache lookup or a claim on write SRAM, and leaves
// cache_res alone.
int ndm_gen_cmd_read_ftl_mdata(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb0, u64 off,
                               u32 flags)
{
    struct superbuf *sb = gen_choose_sb(z, sb0, off, 128, flags, GEN_EST_MDATA);
    sb->sb_type = SB_TYPE_READ;
    sb->hctx->two_plane = 0;
    stamp_first(sb);
    struct gen_split s = gen_split_off(z, off);
    SCH3_ASSERT(s.du < z->num_du && z->du[s.du].zone == z, UNIT);
    const struct ndm_scb *du = &z->du[s.du];
    const struct ndm_layout &e = z->layout[s.li];
    const struct ndm_scb_col *k = &du->col[e.col];
    gen_set_bit64(sb->hctx->du_bitmap, du->du_no);
    u32 slot = SB_CG1_FIRST + sb->cmd_cnt[SB_CG1];
    gen_put(sb, &slot, gen_flash_read(z, k, du->base_row + s.wb_row_idx + e.row, z->dev->nand_rd | k->cmd_word, 0),
            SB_NO_HOST);
    sb->hctx->du_rd_cnt[du->du_no % 96]++;
    gen_put(sb, &slot, sbe_rd_data(k->abs_sch, sb_sram_data(k->rd_sram + 0x82, k->channel), 0, 128, (u64)dma),
            (u64)(uintptr_t)host);
    sb->cmd_cnt[SB_CG1] = (u16)(slot - SB_CG1_FIRST);
    sb->t_build_last = get_cycles();
    return 0;
}

// Returns 1 only when no member recorded a miss and at least one recorded a hit; a single miss
// settles the chain at once. Members without a lookup count for neither, but a chain made up of
// those alone trips the assertion.
int ndm_check_for_wbcache_hit(struct superbuf *sb)
{
    struct superbuf *head = sb->hctx->head;
    SCH3_ASSERT(head, UNIT);
    struct superbuf_host_ctx *hh = head->hctx;
    u32 hits = 0;
    for (u32 i = 0; i <= hh->last_member; i++) {
        struct superbuf *m = hh->member[i];
        if (!m)
            break;
        if (m->hctx->cache_res & 2)
            return 0;
        if (m->hctx->cache_res & 1)
            hits++;
    }
    SCH3_ASSERT(hits, UNIT);
    return 1;
}
