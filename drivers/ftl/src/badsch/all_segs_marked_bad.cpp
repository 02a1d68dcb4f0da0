/* Whether a bad column's recovery has nothing left to move: the second
 * generation's rule, kept apart so that another can take its place. */
#include "ftl/src/badsch/btu_badsch.h"

#include "ftl/src/pool/btu_fseg.h"

/* Metadata and other segments that hold no user data to recover. */
#define NOT_COUNTED 0x900005BCu

u32 all_segs_marked_bad(struct btu_device *dev, u32 pool, u32 mask, u32 *recovered, u32 *unrecovered)
{
    const struct btu_pool *p = fseg_pool(dev, pool);
    const u32 ebs = dev->seg_size / dev->eb_size;
    u32 rec = 0, unrec = 0, answer = 1;
    for (u32 s = p->first_seg; s <= p->last_seg; s++) {
        struct btu_segh *seg = fseg_seg(dev, s);
        if (__atomic_load_n(&seg->sf_seg_type, __ATOMIC_RELAXED) & NOT_COUNTED)
            continue;
        bool marked = true;
        for (u32 e = 0; e < ebs && marked; e++) {
            const u16 m = btu_badsch_eb_mask(dev, (u64)s * dev->seg_size + (u64)e * dev->eb_size);
            marked = __builtin_popcount(btu_pair_mask(m)) >= 3 || (m & mask) == mask;
        }
        if (marked || !btu_seg_has_valid_user_data(dev, seg)) {
            rec++;
            continue;
        }
        spin_lock(&seg->lock);
        const bool lost = seg->aflag & SEG_AFLAG_UNRECOVERABLE;
        spin_unlock(&seg->lock);
        if (!lost) {
            answer = 0;
            break;
        }
        unrec++;
    }
    if (recovered)
        *recovered = rec;
    if (unrecovered)
        *unrecovered = unrec;
    return answer;
}
