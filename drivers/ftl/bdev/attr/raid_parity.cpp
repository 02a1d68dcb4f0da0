/* RAID-15 and RAID-55 parity and the rebuild of one slice. The XOR runs on
 * 16-byte words as two 64-bit halves: the same results and alignment rules
 * as a vector unit, without its state to save and restore. */
#define BTU_SRC "raid_parity.cpp"
#include "ftl/bdev/attr/raid_parity.h"

#include <cstring>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/init/btu_init.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "ndm/ndm_dmaaddr.h"
#include "ndm/zone_svc.h"

// Computes parity by XOR over the slices of a block and rebuilds a lost slice from the survivors
// and that parity. The two slices of a pair are interleaved in 16-byte words, so the loops work on
// 32-byte groups in 128-byte steps. Generators that read from I/O units first collect pointers to
// 512-byte sectors in the calling CPU's scratch buffer and then fold the pairs sector by sector.
// The RAID-55 generators add a second pass in which parity blocks get their own slot from the
// slots they cover. Rebuilding goes through fixup, which needs no scratch buffer, or through the
// zone's own reconstruct routine.
#define RAID_SEC 512u
#define RAID_STEP 128u

struct raid_stack {
    u8 vsave[128];
    const u8 *blk[RAID_STACK_BLK_PTRS];
    const u8 *pair[RAID_STACK_PAIR_PTRS];
};
// The spare 16 bytes pay for rounding the allocation up to a 16-byte boundary in raid_stack_get.
static_assert(sizeof(struct raid_stack) + 16 == RAID_STACK_BYTES);

/* Every CPU id the platform can hand out has its buffer, so a thread never
 * meets a CPU without one. */
void *raid_5_init(struct btu_device *)
{
    void **cpus = (void **)kzalloc(NR_CPUS * sizeof(void *), GFP_KERNEL);
    if (!cpus)
        return nullptr;
    for (int c = 0; c < NR_CPUS; c++) {
        cpus[c] = kzalloc(RAID_STACK_BYTES, GFP_KERNEL);
        if (!cpus[c]) {
            // The pointer array was zeroed at allocation and kfree accepts null, so a partly
            // filled array can be released the same way as a full one.
            raid_5_fini(cpus);
            return nullptr;
        }
    }
    return cpus;
}

void raid_5_fini(void *stacks)
{
    void **cpus = (void **)stacks;
    if (!cpus)
        return;
    for (int c = 0; c < NR_CPUS; c++)
        kfree(cpus[c]);
    kfree(cpus);
}

void *qftl_get_raid_stacks(struct btu_device *dev) { return dev->raid_ctx; }

/* The calling CPU's buffer; the CPU stays held until raid_stack_put. */
static struct raid_stack *raid_stack_get(void *stacks)
{
    // get_cpu turns preemption off, which keeps other threads off this buffer. Nothing may sleep
    // before raid_stack_put.
    const int cpu = get_cpu();
    void **cpus = (void **)stacks;
    BTU_ASSERT(cpus && cpus[cpu]);
    // Rounds up to 16 bytes: an address ending in 0x08 moves on to 0x10, and an aligned one stays.
    const uintptr_t a = ((uintptr_t)cpus[cpu] + 15) & ~(uintptr_t)15;
    return reinterpret_cast<struct raid_stack *>(a);
}

static void raid_stack_put(void) { put_cpu(); }

static bool aligned16(const void *p) { return ((uintptr_t)p & 15) == 0; }

struct w16 {
    u64 lo, hi;
};

// The pointer has to be suitably aligned for 64-bit access; the entry points assert 16 bytes for
// their buffers and sector pointers.
static inline struct w16 ld(const u8 *p)
{
    const u64 *q = reinterpret_cast<const u64 *>(p);
    return {q[0], q[1]};
}

static inline void st(u8 *p, struct w16 v)
{
    u64 *q = reinterpret_cast<u64 *>(p);
    q[0] = v.lo;
    q[1] = v.hi;
}

static inline void xr(struct w16 *a, struct w16 b)
{
    a->lo ^= b.lo;
    a->hi ^= b.hi;
}

/* One 128-byte step over m pair chunks: P_g for the four 32-byte groups,
 * each the XOR of both slices' words of every pair. */
static void fold_step(const u8 *const *c, u32 m, u32 r, struct w16 P[4])
{
    for (u32 g = 0; g < 4; g++)
        P[g] = {0, 0};
    for (u32 p = 0; p < m; p++)
        for (u32 g = 0; g < 4; g++) {
            // The even slice's word sits in the first 16 bytes of a group and the odd slice's in
            // the next 16.
            xr(&P[g], ld(c[p] + r + 32 * g));
            xr(&P[g], ld(c[p] + r + 32 * g + 16));
        }
}

/* Folds 512 bytes of each pair chunk; form 0 stores every P twice (both
 * halves of the parity pair), form 1 once, in the slot's words. */
static u8 *fold_sector(const u8 *const *c, u32 m, u8 *out, u32 form)
{
    struct w16 P[4];
    for (u32 r = 0; r < RAID_SEC; r += RAID_STEP, out += RAID_STEP) {
        fold_step(c, m, r, P);
        for (u32 g = 0; g < 4; g++) {
            // The RAID-55 form leaves the second 16 bytes of the group untouched, so a caller's
            // neighbouring slot there survives.
            st(out + 32 * g, P[g]);
            if (form == RAID_FORM_15)
                st(out + 32 * g + 16, P[g]);
        }
    }
    return out;
}

/* Block pointers of a unit's data, 512 bytes apart, from blk[*k] on; stops
 * after want pointers, or at the unit's end. */
static void unit_ptrs(const struct iounit *iou, int dma, const u8 **blk, u32 *k, u32 want)
{
    // The count in *k carries over between calls, which lets raid_15_gen_parity_bb gather one
    // block from several units.
    u32 left = (u32)iou->len;
    for (const struct iodesc *d = iou->iodesc; left && *k < want; d++) {
        BTU_ASSERT(d->len > 0 && d->len % RAID_SEC == 0);
        const u32 take = (u32)d->len < left ? (u32)d->len : left;
        left -= take;
        for (u32 o = 0; o < take && *k < want; o += RAID_SEC) {
            // The address is translated anew for each 512-byte step, so no sector relies on the
            // previous one's CPU address.
            const u8 *p = dma ? static_cast<const u8 *>(ndm_dma_to_cpuaddr(iou->dmadesc, d->addr + o))
                              : reinterpret_cast<const u8 *>((uintptr_t)(d->addr + o));
            BTU_ASSERT(p && aligned16(p));
            blk[(*k)++] = p;
        }
    }
}

/* Folds npairs pairs of one block whose pointers are blk[0..]; out: 2U bytes. */
static void fold_block(struct raid_stack *rs, const u8 *const *blk, u32 npairs, u32 U, u8 *out, u32 form)
{
    const u32 per_pair = 2 * U / RAID_SEC;
    BTU_ASSERT(npairs <= RAID_STACK_PAIR_PTRS);
    for (u32 j = 0; j < per_pair; j++) {
        // Pointers lie pair after pair: with U = 2048 a pair has 8 sectors, and sector 1 of three
        // pairs is at blk[1], blk[9] and blk[17].
        for (u32 p = 0; p < npairs; p++)
            rs->pair[p] = blk[j + p * per_pair];
        out = fold_sector(rs->pair, npairs, out, form);
    }
}

// Slices come in pairs, so their number must be even. The last condition keeps a block's sector
// pointers within the scratch array.
static void check_geom(const struct raid_geom *g)
{
    const u32 U = g->slice_bytes, S = g->num_slices;
    BTU_ASSERT(S >= 2 && S <= 32 && !(S & 1));
    BTU_ASSERT(U && (2 * U) % RAID_SEC == 0 && (u64)U * S / RAID_SEC <= RAID_STACK_BLK_PTRS);
}

void raid_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma,
                              u32 form)
{
    BTU_ASSERT(form == RAID_FORM_15 || form == RAID_FORM_55);
    check_geom(g);
    const u32 U = g->slice_bytes, S = g->num_slices;
    // The unit must cover exactly one block, because the fold takes its pointers from the start of
    // that block.
    BTU_ASSERT((u32)iou->len == U * S);
    BTU_ASSERT(!dma || (iou->flags & IOU_FLAG_PCI_MAPPED));
    BTU_ASSERT(aligned16(dest));
    struct raid_stack *rs = raid_stack_get(stacks);
    u32 k = 0;
    unit_ptrs(iou, dma, rs->blk, &k, U * S / RAID_SEC);
    BTU_ASSERT(k == U * S / RAID_SEC);
    fold_block(rs, rs->blk, S / 2, U, static_cast<u8 *>(dest), form);
    raid_stack_put();
}

void raid_15_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma)
{
    raid_gen_parity_from_iou(g, iou, stacks, dest, dma, RAID_FORM_15);
}

void raid_55_gen_parity_from_iou(const struct raid_geom *g, struct iounit *iou, void *stacks, void *dest, int dma)
{
    raid_gen_parity_from_iou(g, iou, stacks, dest, dma, RAID_FORM_55);
}

// Covers S - 2 slices, leaving out the block's last pair, and takes the data from as many units as
// it needs. Running out of units before that stops the host.
void raid_15_gen_parity_bb(const struct raid_geom *g, struct iounit *ious, u32 count, void *stacks, void *dest,
                           int dma)
{
    check_geom(g);
    const u32 U = g->slice_bytes, S = g->num_slices, want = U * (S - 2) / RAID_SEC;
    for (u32 i = 0; dma && i < count; i++)
        BTU_ASSERT(ious[i].flags & IOU_FLAG_PCI_MAPPED);
    BTU_ASSERT(aligned16(dest));
    struct raid_stack *rs = raid_stack_get(stacks);
    u32 k = 0;
    for (u32 i = 0; k < want; i++) {
        BTU_ASSERT(i < count && ious[i].len > 0);
        unit_ptrs(&ious[i], dma, rs->blk, &k, want);
    }
    fold_block(rs, rs->blk, (S - 2) / 2, U, static_cast<u8 *>(dest), RAID_FORM_15);
    raid_stack_put();
}

/* Each parity block's own slot: the XOR of the slots it holds. */
static void parity_of_parity(const struct gp_precomputes *gp, u8 *const *slot, u8 *const *own)
{
    // The first D slots belong to data blocks and the following ones to the groups. With 8 slices,
    // group 1 XORs up to seven slots from index 7 on into own[D + 1]; the assertion keeps the
    // sources below D, so the data slots have to be finished first.
    const u32 D = gp->blocks - gp->groups, S = gp->slices;
    for (u32 q = 0; q < gp->groups; q++) {
        BTU_ASSERT(q < 4 && gp->group_fill[q] <= S - 1 && q * (S - 1) + gp->group_fill[q] <= D);
        for (u32 r = 0; r < gp->col_size; r += RAID_STEP)
            for (u32 g = 0; g < 4; g++) {
                struct w16 acc = {0, 0};
                for (u32 i = 0; i < gp->group_fill[q]; i++)
                    xr(&acc, ld(slot[q * (S - 1) + i] + r + 32 * g));
                st(own[D + q] + r + 32 * g, acc);
            }
    }
}

static void check_gp(const struct gp_precomputes *gp)
{
    BTU_ASSERT(gp->slices >= 2 && gp->slices <= 32 && gp->half_slices == gp->slices / 2);
    // The limit of 32 blocks matches the slot arrays of the two callers.
    BTU_ASSERT(gp->groups <= gp->blocks && gp->blocks <= 32 && gp->col_size && gp->col_size % RAID_SEC == 0);
}

// Takes the data from the unit but writes parity to slots at parity_off from base. The unit must
// supply D full rows.
void raid_55_iodesc_gen_parity(const struct gp_precomputes *gp, struct iounit *iou, void *stacks, void *base)
{
    check_gp(gp);
    const u32 D = gp->blocks - gp->groups, secs = gp->row_size / RAID_SEC;
    BTU_ASSERT((u64)D * secs <= RAID_STACK_BLK_PTRS && aligned16(base));
    u8 *b = static_cast<u8 *>(base);
    u8 *slot[32];
    for (u32 k = 0; k < gp->blocks; k++)
        slot[k] = b + gp->parity_off[k];
    struct raid_stack *rs = raid_stack_get(stacks);
    u32 n = 0;
    unit_ptrs(iou, !!(iou->flags & IOU_FLAG_PCI_MAPPED), rs->blk, &n, D * secs);
    BTU_ASSERT(n == D * secs);
    for (u32 k = 0; k < D; k++) {
        u8 *out = slot[k];
        for (u32 j = 0; j < (1u << gp->col_shift); j++) {
            // Finds the sector by block, pair and position: with row_shift 5 and col_shift 3,
            // block 1, pair 2, sector 4 is pointer 32 + 16 + 4 = 52.
            for (u32 p = 0; p < gp->half_slices; p++)
                rs->pair[p] = rs->blk[(k << gp->row_shift) + j + (p << gp->col_shift)];
            out = fold_sector(rs->pair, gp->half_slices, out, RAID_FORM_55);
        }
    }
    parity_of_parity(gp, slot, slot);
    raid_stack_put();
}

// Works in place on an image that holds both data and parity slots. With pop_only set the data
// blocks' slots are taken as already valid and only the groups' slots are computed.
void raid_55_gen_parity(const struct gp_precomputes *gp, void *stacks, void *image, int pop_only)
{
    check_gp(gp);
    const u32 D = gp->blocks - gp->groups;
    BTU_ASSERT(aligned16(image));
    u8 *img = static_cast<u8 *>(image);
    u8 *slot[32];
    for (u32 k = 0; k < gp->blocks; k++)
        slot[k] = img + gp->blk[k].parity_pos;
    struct raid_stack *rs = raid_stack_get(stacks);
    for (u32 k = 0; !pop_only && k < D; k++) {
        for (u32 p = 0; p < gp->half_slices; p++)
            rs->pair[p] = img + gp->blk[k].row_base + (p << gp->col_log2);
        struct w16 P[4];
        for (u32 r = 0; r < gp->col_size; r += RAID_STEP) {
            fold_step(rs->pair, gp->half_slices, r, P);
            for (u32 g = 0; g < 4; g++)
                st(slot[k] + r + 32 * g, P[g]);
        }
    }
    // Has to follow the loop above, since it reads the slots written there.
    parity_of_parity(gp, slot, slot);
    raid_stack_put();
}

// Rebuilds slice f in place by XORing the other slices with one 16-byte half of each parity group.
// W is the number of 16-byte words in a pair: with U = 2048 it is 256, so slice 5 begins at word 2
// * 256 + 1, byte 8208. The RAID-55 form runs over one pair fewer, and f must lie within the pairs
// covered.
void fixup(void *data, const void *parity, u32 half, u32 f, const struct raid_geom *g, u32 form)
{
    const u32 W = 2 * g->slice_bytes / 16, m = g->num_slices / 2 - (form == RAID_FORM_55 ? 1 : 0);
    BTU_ASSERT(f < 2 * m && half <= 1);
    u8 *d = static_cast<u8 *>(data);
    const u8 *par = static_cast<const u8 *>(parity);
    for (u32 w = 0; w < W; w += 2) {
        struct w16 acc = {0, 0};
        for (u32 p = 0; p < m; p++) {
            if (2 * p != f)
                xr(&acc, ld(d + 16 * (w + p * W)));
            if (2 * p + 1 != f)
                xr(&acc, ld(d + 16 * (w + p * W + 1)));
        }
        xr(&acc, ld(par + 16 * (w + half)));
        st(d + 16 * (w + (f / 2) * W + (f % 2)), acc);
    }
}

int raid_5_reconstruct(const struct raid_geom *g, struct ndm_zone *zone, void *image, u32 f, u32 type)
{
    // This type leaves the work to the zone, and its return code is passed on unchanged.
    if (type == RAID_TYPE_55)
        return ndm_do_reconstruct(image, (int)f, zone);
    BTU_ASSERT(type == RAID_TYPE_15);
    check_geom(g);
    const u32 U = g->slice_bytes, S = g->num_slices, B = g->slice_wb_bytes / U, R = B / S, bs = U * S;
    BTU_ASSERT(g->parity_blocks <= B);
    u8 *img = static_cast<u8 *>(image);
    const u64 parity_area = (u64)(B - g->parity_blocks) * bs;
    for (u32 b = 0; b < R * (S - 2); b++) {
        // Stops at the parity blocks: they serve as input here and their own lost slice is not
        // rewritten.
        if ((u64)b * bs == parity_area)
            break;
        // Block b's parity is stored twice, on slices (2 * b) % S and the one after. With S = 8
        // and b = 5 these are slices 2 and 3, so a lost slice 2 means reading the second copy;
        // otherwise the first is used.
        const u32 half = (2 * b) % S == f ? 1 : 0;
        fixup(img + (u64)b * bs, img + parity_area + (u64)b * 2 * U, half, f, g, RAID_FORM_15);
    }
    return 0;
}

void raid_bbr_reconstruct(const struct raid_geom *g, struct iounit *iou, u32 f)
{
    check_geom(g);
    const u32 U = g->slice_bytes, S = g->num_slices, bs = U * S, pair = 2 * U;
    const u32 fp = f / 2, a = (u32)(iou->offset % bs) / pair, b = a == 1 ? 0 : (u32)iou->len / pair;
    // The buffer has no place for pair b, so there is nothing to rebuild when the lost slice is in
    // it.
    if (b == fp)
        return;
    // Turns the lost pair into its position in the buffer, which begins at pair a and leaves out
    // pair b. With a = 1, b = 0 and f = 5, only pair 1 comes before pair 2, so c is 1 and the
    // slice to rebuild is 3.
    u32 c = 0;
    for (u32 p = a; p < S / 2 && p != fp; p++)
        if (p != b)
            c++;
    const u32 slice = 2 * c + (f % 2);
    u8 *buf = (iou->flags & IOU_FLAG_PCI_MAPPED)
                  ? static_cast<u8 *>(ndm_dma_to_cpuaddr(iou->dmadesc, iou->iodesc->addr))
                  : reinterpret_cast<u8 *>((uintptr_t)iou->iodesc->addr);
    // The buffer must reach past the block: parity is read one pair beyond bs. An even f takes the
    // second half of each group and an odd f the first.
    fixup(buf, buf + bs + pair, 1 - (f % 2), slice, g, RAID_FORM_55);
    if (a == fp)
        memcpy(buf + bs - pair, buf + bs, pair);
}
