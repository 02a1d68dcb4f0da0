/*
 * Sets up, resets, looks up and frees groups of per-CPU counters for a card and its zones. The DU,
 * subchannel and card families belong to ndm_dev and the PC family to ndm_zone, and all four go
 * through the same family helpers. A family's init must succeed before any lookup, since family_at
 * asserts on a family without memory. Cleanup zeroes the family, so later lookups trip that
 * assertion again.
 */
#include "lib/mp_ctr3.h"

#include <cstring>

#include "kplat/mem.h"
#include "ndm/ndm_api3.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/mp_ctr"

namespace {

int family_init(struct ndm_ctr_family *f, u32 count)
{
    u32 ncpu = (u32)num_possible_cpus();
    f->ctr = (struct mp_ctr *)kcalloc(count, sizeof(*f->ctr), GFP_KERNEL);
    f->mem = (std::atomic<u64> *)kcalloc((size_t)count * (ncpu ? ncpu : 1), sizeof(*f->mem), GFP_KERNEL);
    // Either allocation may be the one that failed. kfree accepts null, so both are freed and the
    // family is left zeroed.
    if (!f->ctr || !f->mem) {
        kfree(f->mem);
        kfree(f->ctr);
        *f = {};
        return -ENOMEM;
    }
    // Counter i owns ncpu adjacent slots: with 8 CPUs, counter 3 starts at mem[24].
    for (u32 i = 0; i < count; i++)
        f->ctr[i].ctrs = f->mem + (size_t)i * ncpu;
    f->count = count;
    return 0;
}

void family_reset(struct ndm_ctr_family *f, u32 first, u32 n)
{
    SCH3_ASSERT(first + n <= f->count, UNIT);
    for (u32 i = first; i < first + n; i++)
        mp_ctr_reset_ctrs(&f->ctr[i]);
}

void family_cleanup(struct ndm_ctr_family *f)
{
    kfree(f->mem);
    kfree(f->ctr);
    *f = {};
}

struct mp_ctr *family_at(struct ndm_ctr_family *f, u32 i)
{
    SCH3_ASSERT(f->ctr && i < f->count, UNIT);
    return &f->ctr[i];
}

// Counts the set bits, so a slice_mask of 0b101 gives 2, and sch_ctr_block takes slices 0 and 1
// rather than bit positions.
u32 nslices(const struct ndm_dev *d)
{
    return (u32)__builtin_popcount(d->slice_mask);
}

} // namespace

int init_du_ctrs(struct ndm_dev *d)
{
    return family_init(&d->du_ctrs, NDM3_DUS * DU_CTRS);
}

void reset_one_du_ctr(struct ndm_dev *d, u32 du)
{
    family_reset(&d->du_ctrs, du * DU_CTRS, DU_CTRS);
}

void reset_du_ctrs(struct ndm_dev *d)
{
    family_reset(&d->du_ctrs, 0, d->du_ctrs.count);
}

void cleanup_du_ctrs(struct ndm_dev *d)
{
    family_cleanup(&d->du_ctrs);
}

struct mp_ctr *du_ctr(struct ndm_dev *d, u32 du, u32 idx)
{
    // Both parts are checked here because family_at sees only the flat index: idx 60 of du 0 would
    // pass there as counter 0 of du 1.
    SCH3_ASSERT(du < NDM3_DUS && idx < DU_CTRS, UNIT);
    return family_at(&d->du_ctrs, du * DU_CTRS + idx);
}

int init_subchannel_ctrs(struct ndm_dev *d)
{
    SCH3_ASSERT(nslices(d), UNIT);
    return family_init(&d->sch_ctrs, SCH_BLOCKS_PER_SLICE * nslices(d) * SCH_CTR_SLOTS);
}

void reset_one_subchannel_ctr(struct ndm_dev *d, u32 block)
{
    family_reset(&d->sch_ctrs, block * SCH_CTR_SLOTS, SCH_CTR_SLOTS);
}

void reset_subchannel_ctrs(struct ndm_dev *d)
{
    family_reset(&d->sch_ctrs, 0, d->sch_ctrs.count);
}

void cleanup_subchannel_ctrs(struct ndm_dev *d)
{
    family_cleanup(&d->sch_ctrs);
}

u32 sch_ctr_block(const struct ndm_dev *d, u32 slice, u32 channel, u32 subchannel, u32 die)
{
    SCH3_ASSERT(channel < 4 && subchannel < 4 && die < 2 && slice < nslices(d), UNIT);
    // With 2 slices, die 1, slice 1, channel 2, subchannel 3 gives 32 + 3 + 4 * 6 = 59, within
    // blocks 0 to 63.
    return die * 16 * nslices(d) + subchannel + 4 * (channel + 4 * slice);
}

struct mp_ctr *subchannel_ctr(struct ndm_dev *d, u32 block, u32 ctr)
{
    // ctr includes the base: 1916 in block 2 becomes 2 * 161 + 10 = 332. The block's last slot is
    // refused.
    SCH3_ASSERT(ctr >= SCH_CTR_BASE && ctr < SCH_CTR_BASE + SCH_CTR_SLOTS - 1, UNIT);
    return family_at(&d->sch_ctrs, block * SCH_CTR_SLOTS + (ctr - SCH_CTR_BASE));
}

int init_card_ctrs(struct ndm_dev *d)
{
    return family_init(&d->card_ctrs, CARD_CTRS);
}

void reset_card_ctrs(struct ndm_dev *d)
{
    family_reset(&d->card_ctrs, 0, d->card_ctrs.count);
}

void cleanup_card_ctrs(struct ndm_dev *d)
{
    family_cleanup(&d->card_ctrs);
}

struct mp_ctr *card_ctr(struct ndm_dev *d, u32 idx)
{
    return family_at(&d->card_ctrs, idx);
}

struct mp_ctr *pc_ctr(struct ndm_zone *z, u32 kind)
{
    return family_at(&z->pc_ctrs, kind);
}

int init_pc_ctrs(struct ndm_zone *z)
{
    return family_init(&z->pc_ctrs, PC_CTRS);
}

void reset_one_pc_ctr(struct ndm_zone *z, u32 kind)
{
    family_reset(&z->pc_ctrs, kind, 1);
}

void cleanup_pc_ctrs(struct ndm_zone *z)
{
    family_cleanup(&z->pc_ctrs);
}

void inc_cmd_ctx_count(struct ndm_zone *z)
{
    // Spinlocks do not nest, so the caller must not already hold z->lock.
    spin_lock(&z->lock);
    __atomic_fetch_add(&z->cmd_ctx_count, 1, __ATOMIC_RELAXED);
    spin_unlock(&z->lock);
}

void dec_cmd_ctx_count(struct ndm_zone *z)
{
    spin_lock(&z->lock);
    __atomic_fetch_sub(&z->cmd_ctx_count, 1, __ATOMIC_RELAXED);
    spin_unlock(&z->lock);
}
