/* Bad-block manager: the two nibble maps (committed and to-be-bad), their
 * NOR record in partition 3, the per-subchannel tallies and limits, the
 * register files and the record's layout version. */
#include "sch/svc/b2mu_main.h"

#include <cerrno>
#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxm_timer.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/atomic.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/seq.h"
#include "port/enor/enor.h"
#include "port/src/io/nand.h"
#include "sch/svc/nor_layout.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"

// Tracks bad blocks in two in-memory maps that hold one 4-bit code per block. b2mu_mark_tobe_bad
// records a reason in the to-be-bad map; b2mu_mark_bad later copies it to the committed map,
// programs it into NOR and checks the subchannel's limits. A subchannel over a limit gets a bit
// that stays set, and the timer passes it to the owner's callback on each tick. map_lock covers
// short map accesses, while mark_sem is held across a whole commit with its NOR work. b2mu_init
// loads the map, settles its layout version and tallies it before the timer starts.
#define B2MU_NOR_PART 3
#define B2MU_GUARD_LEN 128
#define B2MU_GUARD_BYTE 0xA5
#define B2MU_FEATURE 15
// Size of the stack buffers that hold one NOR write unit. b2mu_init refuses a part with a larger
// write_size, so read_bb_word can read a full unit into them.
#define B2MU_MAX_WRITE_BLOCK 64
#define B2MU_SCHAN_BITS (B2MU_SLICES * B2MU_CHANS * B2MU_SCHANS)

enum { B2MU_REG_STATS, B2MU_REG_DUMP, B2MU_REG_INFO, B2MU_NREGS };

// Created by b2mu_init and freed by b2mu_teardown. The allocation is zero-filled, and teardown
// relies on that to tell which resources were obtained.
struct b2mu_state {
    spinlock_t map_lock;            /* both maps and the per-subchannel counts */
    struct task_struct *map_holder; /* who holds map_lock, for diagnostics */
    struct semaphore mark_sem;      /* serialises commits */

    u8 *buf;                        /* map, guard, to-be-bad map */
    u64 buf_size;
    u64 len;
    // Both maps are indexed by eb_index, two codes per byte, with the even index in the low
    // nibble. bb_map starts as the content of NOR and tbb_map as a copy of it, so a committed
    // block also has a code in tbb_map.
    u8 *bb_map;
    u8 *tbb_map;

    struct enor_part *part;
    struct enor_params params;

    struct b2mu_init_params ip;
    const struct ndm_ident *ident;
    // Layout of the stored data: 1 goes with dev->pin_remap set, 0 with it clear.
    // downgrade_b2mu_v1_v0 accepts only 1.
    u32 version;
    /* Set by the downgrade: the NOR record is now in the other layout, so
     * nothing this instance holds may be written there any more. */
    u32 nor_frozen;

    // Strides for eb_index. eb_per_card counts B2MU_SLICES slices whatever slice_mask says, so an
    // index does not shift when a slice is absent.
    u32 eb_per_chan;
    u32 eb_per_slice;
    u32 eb_per_card;

    struct pxmdebug_ctrl *ctrl;
    struct pxm_timer *timer;
    struct vreg regs[B2MU_NREGS];
    struct b2mu_stats *stats;       /* the "stats" file's private buffer */

    // One bit per subchannel. Bits are set with an atomic operation and not cleared again, so
    // b2mu_is_schan_bad and the timer read them without map_lock.
    unsigned long bad_schan[B2MU_SCHAN_BITS / BITS_PER_LONG];
};

// One limit of a table that is walked until a row with code -1. The limit is a percentage of the
// blocks in one plane of a subchannel, and the tallies of both entries in codes are added before
// the comparison.
struct thresh_row {
    int code;
    u32 limit;
    const char *name;
    int codes[2];                   /* counted codes, -1 unused */
};

static const struct thresh_row thresh_table[] = {
    {BT_OTHER, 10, "other", {BT_OTHER, -1}},
    {BT_WE, 50, "write-error", {BT_WE, BT_WE_STATIC}},
    {BT_EE, 50, "erase-error", {BT_EE, BT_EE_STATIC}},
    {BT_UE, 20, "ue-limit", {BT_UE, BT_UE_STATIC}},
    {BT_CE, 100, "ce-limit", {BT_CE, BT_CE_STATIC}},
    {BT_FACTORY, 100, "factory", {BT_FACTORY, -1}},
    {BT_TEST, 0, "test-limit", {BT_TEST, -1}},
    {-1, 0, "system-error-bt-table", {-1, -1}},
};

// Indexed by plane and compared with the sum over codes 0 to BT_MAX_REASON. The codes pair plays
// no part here, and code only ends up in the log line.
static const struct thresh_row thresh_global[] = {
    {0, 50, "total-limit-plane0", {-1, -1}},
    {0, 50, "total-limit-plane1", {-1, -1}},
    {-1, 0, "system-error-global-table", {-1, -1}},
};

/* ---- Small helpers ------------------------------------------------------- */

static inline void stat_inc(u64 *c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }
static inline void stat_inc32(s32 *c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

static inline void map_lock(struct b2mu_state *st)
{
    spin_lock(&st->map_lock);
    st->map_holder = current;
}

static inline void map_unlock(struct b2mu_state *st)
{
    // Cleared before the release. Afterwards another task could already own the lock, and its
    // entry would be wiped out.
    st->map_holder = nullptr;
    spin_unlock(&st->map_lock);
}

static inline u8 nib_get(const u8 *map, u32 idx) { return (map[idx / 2] >> (4 * (idx % 2))) & 15; }

// Rewrites a byte shared by two blocks, so callers hold map_lock; otherwise a change to the
// neighbour could be lost. With idx 5 and code 3 the shift is 4, and byte 2 goes from 0xff to 0x3f
// with its low nibble kept.
static inline void nib_set(u8 *map, u32 idx, u8 code)
{
    u32 s = 4 * (idx % 2);
    map[idx / 2] = (u8)((map[idx / 2] & ~(15u << s)) | ((u32)code << s));
}

// The order is slice, channel, subchannel, block. With 100 blocks per subchannel and 4 by 4
// subchannels per slice the strides are 400 and 1600, so slice 2, channel 1, subchannel 3, block 5
// gives 3200 + 400 + 300 + 5 = 3905. b2mu_scan and b2mu_bb_dump undo this by division and must
// change along with it. Callers pass coordinates that lie within the geometry.
static inline u32 eb_index(const struct b2mu_state *st, u32 slice, u32 chan, u32 schan, u32 eb)
{
    return slice * st->eb_per_slice + chan * st->eb_per_chan + schan * st->ip.eb_per_schan + eb;
}

static inline u32 pa_eb(const struct ndm_pbn *pa, u32 shift) { return pa->blk >> shift; }

static const char *serial_of(const struct b2mu_state *st)
{
    if (st->ident)
        return st->ident->serial;
    return st->ip.dev ? st->ip.dev->ident.serial : "";
}

static struct pxmdebug_ctrl *sch_ctrl(const struct b2mu_state *st) { return st->ip.dev ? st->ip.dev->ctrl : nullptr; }

// Needs no map_lock: the tallies change in b2mu_mark_bad, which still holds mark_sem when it
// checks the limits, and in b2mu_scan, before the state is handed out.
static u32 plane_count(const struct b2mu_state *st, u32 sl, u32 ch, u32 sc, u32 plane, int code)
{
    return __atomic_load_n(&st->stats->counts[sl][ch][sc][plane][code], __ATOMIC_RELAXED);
}

/* ---- Subchannel limits ----------------------------------------------------- */

static void mark_subchannel_bad(struct b2mu_state *st, u32 slice, u32 chan, u32 schan, const struct thresh_row *row)
{
    // The bit number must match the one in b2mu_is_schan_bad, and the timer takes it apart again.
    // With 4 channels and 4 subchannels each, slice 2, channel 1, subchannel 3 is bit (2 * 4 + 1)
    // * 4 + 3 = 39.
    u32 bit = (slice * st->ip.chans_per_slice + chan) * st->ip.schans_per_chan + schan;
    // Only the call that sets the bit goes on to log, so a subchannel that passes further limits
    // later is reported once, with the first reason.
    if (test_and_set_bit(bit, st->bad_schan))
        return;
    PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x4001A, "",
                 "Drive '%s': Marking sl=%d, ch=%d, sch=%d bad (type %d, limit %d%%, reason %s).\n",
                 st->ip.drive_name, (int)slice, (int)chan, (int)schan, row->code, (int)row->limit, row->name);
}

// Compares the tallies of one subchannel with the limits, either for the code just committed or,
// with code -1, for every row, as the scan at start does. The table per reason goes first; the
// totals per plane are looked at only while the subchannel is still good.
static void handle_subchannel_changed(struct b2mu_state *st, u32 slice, u32 chan, u32 schan, int code)
{
    // Blocks in one plane. b2mu_init demands at least 2 blocks per subchannel, so this is never
    // zero in the divisions below.
    u32 p = st->ip.eb_per_schan / 2;

    for (const struct thresh_row *row = thresh_table; row->code >= 0; ++row) {
        if (code != -1 && row->code != code)
            continue;
        bool fired = false;
        for (u32 plane = 0; plane < 2 && !fired; ++plane) {
            u64 n = 0;
            for (int c : row->codes)
                if (c >= 0)
                    n += plane_count(st, slice, chan, schan, plane, c);
            // The division rounds the percentage down. With 1000 blocks per plane and a limit of
            // 10, 109 bad blocks give 10 and pass, while 110 give 11 and trip it. A limit of 0
            // trips at 10 blocks.
            if (n * 100 / p > row->limit) {
                mark_subchannel_bad(st, slice, chan, schan, row);
                fired = true;
            }
        }
        if (fired)
            break;
    }
    if (b2mu_is_schan_bad(st, slice, chan, schan))
        return;
    for (u32 plane = 0; plane < 2; ++plane) {
        u64 n = 0;
        for (int c = 0; c <= BT_MAX_REASON; ++c)
            n += plane_count(st, slice, chan, schan, plane, c);
        if (n * 100 / p > thresh_global[plane].limit) {
            mark_subchannel_bad(st, slice, chan, schan, &thresh_global[plane]);
            return;
        }
    }
}

/* ---- NOR ----------------------------------------------------------------- */

static void nor_word_at(const struct b2mu_state *st, u32 idx, u64 *off, u32 *byte)
{
    // NOR is accessed in whole write units, counted from offset 0 of the partition, where the map
    // starts. With units of 8 bytes, idx 37 lies in map byte 18, which is byte 2 of the unit at
    // offset 16.
    u32 w = (u32)st->params.write_size;
    *off = (u64)(idx / 2) / w * w;
    *byte = (idx / 2) % w;
}

/* Reads the write unit holding idx's nibble. */
static int read_bb_word(struct b2mu_state *st, u32 idx, u8 *word, u64 *off, u32 *byte)
{
    nor_word_at(st, idx, off, byte);
    int rc = enor_read(st->part, word, *off, st->params.write_size);
    if (rc)
        PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x1, 0x10009, "",
                     "Bad block info write failed due to failure of read on device %d offset %lld. Error: %d.\n",
                     (int)st->ip.card_no, (long long)*off, rc);
    return rc;
}

/* The nibble NOR holds for idx, or a negative errno. */
static int b2mu_read_bb_info(struct b2mu_state *st, u32 idx)
{
    u8 word[B2MU_MAX_WRITE_BLOCK];
    u64 off;
    u32 byte;

    int rc = read_bb_word(st, idx, word, &off, &byte);
    if (rc)
        return rc;
    return (word[byte] >> (4 * (idx % 2))) & 15;
}

// Reads the whole unit first so that the codes of the other blocks in it go back unchanged. For an
// odd idx and code 3 the mask is 0x3f, so a byte of 0xff becomes 0x3f. The caller holds mark_sem,
// which keeps another commit from changing the unit between the read and the write.
static int b2mu_write_bb_info(struct b2mu_state *st, u32 idx, u8 code)
{
    u8 word[B2MU_MAX_WRITE_BLOCK];
    u64 off;
    u32 byte;
    u32 s = 4 * (idx % 2);

    int rc = read_bb_word(st, idx, word, &off, &byte);
    if (rc)
        return rc;
    /* NOR programming only clears bits: AND the code in. */
    word[byte] &= (u8)(~(15u << s) | ((u32)code << s));
    rc = enor_write(st->part, word, off, st->params.write_size);
    if (rc)
        PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x2, 0x2000A, "",
                     "Bad block info write failed on device %d at offset %lld. Error: %d.\n", (int)st->ip.card_no,
                     (long long)off, rc);
    return rc;
}

/* ---- Queries and marks --------------------------------------------------- */

int b2mu_module_init(void) { return 0; }

// Looks up one block in each listed column under a single hold of map_lock, so a commit cannot
// change the map halfway. Returns 1 if some column has a code other than BT_GOOD, else 0. Bit i of
// *col_mask_out stands for entry i of the list, while *slice_mask_out goes by slice number, so
// columns in the same slice share a bit there. The three output pointers may be null, and entries
// from EB_COL_LIST_MAX on are ignored.
int b2mu_isbad(struct b2mu_state *st, const struct eb_col_list *cols, const struct ndm_pbn *pa, u16 *slice_mask_out,
               u16 *col_mask_out, u8 *codes_out, u32 shift)
{
    u16 smask = 0, cmask = 0;
    u32 eb = pa_eb(pa, shift);

    stat_inc(&st->stats->isbad_reqs);
    map_lock(st);
    for (int i = 0; i < cols->count && i < EB_COL_LIST_MAX; ++i) {
        const struct eb_col_ent *e = &cols->ent[i];
        // A column whose slice is missing from slice_mask is reported as good without reading the
        // map.
        if (!(cols->slice_mask & (1ull << e->slice))) {
            if (codes_out)
                codes_out[i] = BT_GOOD;
            continue;
        }
        u8 code = nib_get(st->bb_map, eb_index(st, e->slice, e->channel, e->subchannel, eb));
        if (code != BT_GOOD) {
            smask |= (u16)(1u << e->slice);
            cmask |= (u16)(1u << i);
        }
        if (codes_out)
            codes_out[i] = code;
    }
    map_unlock(st);
    if (slice_mask_out)
        *slice_mask_out = smask;
    if (col_mask_out)
        *col_mask_out = cmask;
    return cmask ? 1 : 0;
}

int b2mu_isbad_in_slice(struct b2mu_state *st, u32 slice, u32 channel, u32 subchannel, const struct ndm_pbn *pa,
                        u32 shift, u8 *code_out)
{
    map_lock(st);
    u8 code = nib_get(st->bb_map, eb_index(st, slice, channel, subchannel, pa_eb(pa, shift)));
    map_unlock(st);
    if (code_out)
        *code_out = code;
    return code != BT_GOOD;
}

// Works without the lock because a nibble lies within one byte, which is loaded in one go. The
// answer may be out of date by the time it is used; b2mu_mark_bad therefore reads the code again
// under map_lock.
int b2mu_is_tobe_bad_unlocked(struct b2mu_state *st, u32 slice, u32 channel, u32 subchannel, const struct ndm_pbn *pa,
                              u32 shift)
{
    u32 idx = eb_index(st, slice, channel, subchannel, pa_eb(pa, shift));
    u8 byte = __atomic_load_n(&st->tbb_map[idx / 2], __ATOMIC_RELAXED);
    return ((byte >> (4 * (idx % 2))) & 15) != BT_GOOD;
}

// Records a reason in memory only; the committed map and NOR change in b2mu_mark_bad. The first
// reason stays, except that BT_CE gives way to BT_UE and BT_CE_STATIC to BT_UE_STATIC. A block
// marked BT_WE and then BT_UE thus keeps BT_WE and raises tobe_bad_errors, and the call still
// returns 0.
int b2mu_mark_tobe_bad(struct b2mu_state *st, u32 slice, u32 channel, u32 subchannel, const struct ndm_pbn *pa,
                       u32 reason, u32 shift)
{
    if (reason > BT_MAX_REASON)
        return -EINVAL;

    u32 idx = eb_index(st, slice, channel, subchannel, pa_eb(pa, shift));
    bool upgrade;
    map_lock(st);
    u8 old = nib_get(st->tbb_map, idx);
    upgrade = (old == BT_CE && reason == BT_UE) || (old == BT_CE_STATIC && reason == BT_UE_STATIC);
    if (old == BT_GOOD || upgrade)
        nib_set(st->tbb_map, idx, (u8)reason);
    map_unlock(st);

    // old is the code from before this call, read under the lock, so two tasks marking the same
    // good block raise tobe_bad_reqs once, not twice.
    if (old == BT_GOOD)
        stat_inc(&st->stats->tobe_bad_reqs);
    else if (old == reason)
        stat_inc(&st->stats->tobe_bad_repeats);
    else if (upgrade)
        stat_inc(&st->stats->tobe_bad_upgrades);
    else
        stat_inc(&st->stats->tobe_bad_errors);
    return 0;
}

// Commits the columns picked by col_mask, bit i for entry i, each with the reason waiting in the
// to-be-bad map. Returns -EINTR if a signal ends the wait for mark_sem, -EINVAL if no picked
// column had a reason, and otherwise the first NOR error or 0. A NOR failure in one column does
// not stop the others, and its mark in memory stays.
int b2mu_mark_bad(struct b2mu_state *st, const struct eb_col_list *cols, const struct ndm_pbn *pa, u32 shift,
                  u16 col_mask)
{
    int processed = 0;
    int nor_rc = 0;
    u32 eb = pa_eb(pa, shift);

    if (down_interruptible(&st->mark_sem)) {
        PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x4000D, "", "Mark Bad request failed on du=%d blkb=%d due to a signal.\n",
                     (int)pa->du, (int)pa->blk);
        return -EINTR;
    }
    for (int i = 0; i < cols->count && i < EB_COL_LIST_MAX; ++i) {
        if (!(col_mask & (1u << i)))
            continue;
        const struct eb_col_ent *e = &cols->ent[i];
        u32 idx = eb_index(st, e->slice, e->channel, e->subchannel, eb);
        // The plane is the parity of the map index. b2mu_scan uses the same rule, and the two must
        // agree, or a commit would take the block out of the wrong BT_GOOD tally.
        u32 plane = idx % 2;
        int rc = 0;

        // The code and both tallies change in one hold of the lock, so the tallies of a plane keep
        // their sum. t and b hold the values from before the change and steer the branches below,
        // which reach NOR with the spinlock released.
        map_lock(st);
        u8 t = nib_get(st->tbb_map, idx);
        u8 b = nib_get(st->bb_map, idx);
        if (t != BT_GOOD && b == BT_GOOD) {
            nib_set(st->bb_map, idx, t);
            st->stats->counts[e->slice][e->channel][e->subchannel][plane][t]++;
            st->stats->counts[e->slice][e->channel][e->subchannel][plane][BT_GOOD]--;
        }
        map_unlock(st);

        // A commit needs an earlier b2mu_mark_tobe_bad. A column without a waiting reason is
        // counted as skipped and does not count as processed.
        if (t == BT_GOOD) {
            stat_inc(&st->stats->mark_bad_skipped);
            continue;
        }
        ++processed;
        if (b == BT_GOOD) {
            // After a downgrade the map in memory, the tallies and the limits go on working; only
            // the NOR write is left out.
            if (!st->nor_frozen)
                rc = b2mu_write_bb_info(st, idx, t);
            stat_inc(&st->stats->mark_bad_done);
            handle_subchannel_changed(st, e->slice, e->channel, e->subchannel, t);
        } else if (b == t) {
            stat_inc(&st->stats->mark_bad_repeats);
            /* An earlier commit may have failed its NOR write. */
            if (!st->nor_frozen) {
                // If NOR already holds t there is nothing to write. Another code, such as BT_GOOD
                // left behind by a failed write, leads to a new attempt, and a negative value
                // passes through as the error.
                rc = b2mu_read_bb_info(st, idx);
                if (rc >= 0)
                    rc = rc == t ? 0 : b2mu_write_bb_info(st, idx, t);
            }
        } else {
            // The committed code differs from the waiting one, for example when BT_CE was
            // committed and the to-be-bad map was upgraded to BT_UE afterwards. The committed code
            // stays, and the column still counts as processed.
            stat_inc(&st->stats->mark_bad_errors);
        }
        if (rc && !nor_rc)
            nor_rc = rc;
    }
    up(&st->mark_sem);

    if (!processed) {
        PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x8, 0x8000E, "", "Mark Bad request failed on du=%d blkb=%d.\n", (int)pa->du,
                     (int)pa->blk);
        return -EINVAL;
    }
    return nor_rc;
}

int b2mu_is_schan_bad(struct b2mu_state *st, u32 slice, u32 channel, u32 subchannel)
{
    u32 bit = (slice * st->ip.chans_per_slice + channel) * st->ip.schans_per_chan + subchannel;
    return test_bit(bit, st->bad_schan);
}

// Sums the tallies into caller arrays of B2MU_SLICES entries, of which each may be null. Slices
// outside slice_mask read as 0. bad takes codes 0 to BT_MAX_REASON, grown only the codes in
// grown_codes.
void b2mu_rollup_by_slice(struct b2mu_state *st, u32 *bad, u32 *grown, u32 *good)
{
    static const int grown_codes[] = {0, 3, 4, 6, 7, 8, 9, 10, 12, 14};

    if (bad)
        memset(bad, 0, B2MU_SLICES * sizeof(u32));
    if (grown)
        memset(grown, 0, B2MU_SLICES * sizeof(u32));
    if (good)
        memset(good, 0, B2MU_SLICES * sizeof(u32));
    for (u32 sl = 0; sl < B2MU_SLICES; ++sl) {
        if (!(st->ip.slice_mask & (1ull << sl)))
            continue;
        for (u32 ch = 0; ch < B2MU_CHANS; ++ch)
            for (u32 sc = 0; sc < B2MU_SCHANS; ++sc)
                for (u32 pl = 0; pl < 2; ++pl) {
                    const u32 *c = st->stats->counts[sl][ch][sc][pl];
                    if (bad)
                        for (int k = 0; k <= BT_MAX_REASON; ++k)
                            bad[sl] += c[k];
                    if (grown)
                        for (int k : grown_codes)
                            grown[sl] += c[k];
                    if (good)
                        good[sl] += c[BT_GOOD];
                }
    }
}

// Calls the owner's callback for each bad subchannel in a populated slice. The bit stays set
// whatever the callback returns, so a subchannel answered with -EBUSY is offered again on the next
// tick, and the callback must also cope with repeats after a success. Three expected errors are
// only counted; others are logged each time.
int b2mu_timer_handler(void *arg, u32 *period)
{
    struct b2mu_state *st = (struct b2mu_state *)arg;
    u32 per_slice = st->ip.chans_per_slice * st->ip.schans_per_chan;

    for (u32 b = 0; b < B2MU_SLICES * per_slice; ++b) {
        u32 slice = b / per_slice;
        if (!(st->ip.slice_mask & (1ull << slice)) || !test_bit(b, st->bad_schan))
            continue;
        // Undoes the bit number from mark_subchannel_bad: with 16 subchannels per slice, bit 39 is
        // slice 39 / 16 = 2, channel 7 / 4 = 1 and subchannel 39 % 4 = 3.
        u32 chan = (b % per_slice) / st->ip.schans_per_chan;
        u32 schan = b % st->ip.schans_per_chan;
        int rc = st->ip.schan_bad_cb(st->ip.dev, slice, chan, schan);
        if (rc == -EBUSY)
            stat_inc32(&st->stats->cb_ebusy);
        else if (rc == -ENODEV)
            stat_inc32(&st->stats->cb_enodev);
        else if (rc == -ENOENT)
            stat_inc32(&st->stats->cb_enoent);
        else if (rc)
            PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x40019, "",
                         "Drive '%s', sl=%d, ch=%d, sch=%d recovery could not be started. rc=%d\n", st->ip.drive_name,
                         (int)slice, (int)chan, (int)schan, rc);
    }
    if (period)
        *period = B2MU_TIMER_SECS;
    return 0;
}

/* ---- Register files ------------------------------------------------------- */

static int rhook_b2mu_stats(struct vreg *r, char *buf, size_t len)
{
    struct b2mu_state *st = (struct b2mu_state *)r->priv;
    const struct b2mu_stats *s = st->stats;
    u32 bad[B2MU_SLICES], grown[B2MU_SLICES], good[B2MU_SLICES];
    size_t n = 0;
    u32 bb_total = 0, gbb_total = 0;

#define PUT(...) (n += pxm_scnprintf(buf + n, len - n, __VA_ARGS__))
    // The tallies are read without map_lock while commits may go on. A block committed between
    // this rollup and the sums per code below can show up in one column and not yet in another.
    b2mu_rollup_by_slice(st, bad, grown, good);
    PUT("Slice\tGood\tBad\tGBB\tWE\tEE\tCE\tUE\tOther\tTest\tStatic (fa,we,ee,ce,ue,po)\n");
    for (u32 sl = 0; sl < B2MU_SLICES; ++sl) {
        if (!(st->ip.slice_mask & (1ull << sl)))
            continue;
        u32 c[B2MU_CODES] = {};
        for (u32 ch = 0; ch < B2MU_CHANS; ++ch)
            for (u32 sc = 0; sc < B2MU_SCHANS; ++sc)
                for (u32 pl = 0; pl < 2; ++pl)
                    for (int k = 0; k < B2MU_CODES; ++k)
                        c[k] += s->counts[sl][ch][sc][pl][k];
        PUT("s%-4d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%4d%4d%4d%4d%4d%4d\n", (int)sl, (int)good[sl], (int)bad[sl],
            (int)grown[sl], (int)c[BT_WE], (int)c[BT_EE], (int)c[BT_CE], (int)c[BT_UE], (int)c[BT_OTHER],
            (int)c[BT_TEST], (int)c[BT_FACTORY], (int)c[BT_WE_STATIC], (int)c[BT_EE_STATIC], (int)c[BT_CE_STATIC],
            (int)c[BT_UE_STATIC], (int)c[BT_POISON]);
        bb_total += bad[sl];
        gbb_total += grown[sl];
    }
    PUT("\n");
    PUT("BB_Count = %d\n", (int)bb_total);
    PUT("GBB_Count = %d\n", (int)gbb_total);
    PUT("Is_bad requests = %lu\n", (unsigned long)s->isbad_reqs);
    PUT("Mark_to_bad requests = %lu\n", (unsigned long)s->tobe_bad_reqs);
    PUT("Mark_to_bad repeats = %lu\n", (unsigned long)s->tobe_bad_repeats);
    PUT("Mark_to_bad upgrades = %lu\n", (unsigned long)s->tobe_bad_upgrades);
    PUT("Mark_to_bad errors = %lu\n", (unsigned long)s->tobe_bad_errors);
    PUT("Mark_bad skipped = %lu\n", (unsigned long)s->mark_bad_skipped);
    PUT("Mark_bad done = %lu\n", (unsigned long)s->mark_bad_done);
    PUT("Mark_bad repeats = %lu\n", (unsigned long)s->mark_bad_repeats);
    PUT("Mark_bad errors = %lu\n", (unsigned long)s->mark_bad_errors);
    PUT("Bad subchannels =");
    u32 per_slice = st->ip.chans_per_slice * st->ip.schans_per_chan;
    for (u32 b = 0; b < B2MU_SLICES * per_slice; ++b)
        if (test_bit(b, st->bad_schan))
            PUT(" [%d %d %d]", (int)(b / per_slice), (int)((b % per_slice) / st->ip.schans_per_chan),
                (int)(b % st->ip.schans_per_chan));
    PUT("\n");
    PUT("CB ENODEV Errors = %i\n", s->cb_enodev);
    PUT("CB ENOENT Errors = %i\n", s->cb_enoent);
    PUT("CB EBUSY Errors  = %i\n", s->cb_ebusy);
#undef PUT
    return (int)n;
}

static int rhook_b2mu_bb_info(struct vreg *r, char *buf, size_t len)
{
    struct b2mu_state *st = (struct b2mu_state *)r->priv;
    size_t n = 0;

    n += pxm_scnprintf(buf + n, len - n, "Number of DBs = %d\n", (int)st->ip.num_dbs);
    n += pxm_scnprintf(buf + n, len - n, "Length of persisted BB Information = %ld\n", (long)(st->eb_per_card / 2));
    n += pxm_scnprintf(buf + n, len - n, "Number of NAND EBs = %u\n", st->eb_per_card);
    return (int)n;
}

static int b2mu_bb_dump(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct b2mu_state *st = (struct b2mu_state *)r->priv;
    // Each call handles the one map index in *pos and leaves *pos as it is. Good blocks print
    // nothing, and the heading comes with index 0 even if that block is good.
    u32 idx = (u32)*pos;

    if (idx == 0)
        seq_printf(s, "%-8s %-2s %-2s %-2s %-2s %-5s\n", "pbn", "re", "sl", "ch", "sc", "eb");
    u8 code = nib_get(st->bb_map, idx);
    if (code != BT_GOOD) {
        u32 sl = idx / st->eb_per_slice;
        u32 ch = idx % st->eb_per_slice / st->eb_per_chan;
        u32 sc = idx % st->eb_per_chan / st->ip.eb_per_schan;
        u32 eb = idx % st->ip.eb_per_schan;
        seq_printf(s, "%08llu %02x %02u %02u %02u %05u\n", (unsigned long long)idx, code, sl, ch, sc, eb);
    }
    return 0;
}

/* ---- Layout version ----------------------------------------------------------- */

static int write_b2mu_version(struct b2mu_state *st, struct ndm_dev *dev, u32 ver)
{
    union sdf_value v;
    memset(&v, 0, sizeof(v));
    v.u16v = (u16)ver;
    // add_modify_sdf changes the field and commit_sdf stores it, so the commit runs only after the
    // change went through.
    int rc = add_modify_sdf(dev, SDF_FIELD_BB_LAYOUT, SDF_TYPE_U16, &v);
    if (!rc)
        rc = commit_sdf(dev);
    if (rc)
        PXMDEBUG_LOG(sch_ctrl(st), 6, 'I', 0x4, 0x40021, "", "B2MU: add_modify_sdf failed in setting b2mu version. \n");
    return rc;
}

/* The permutation assumes 16 slices of 4 channels; anything else would
 * exchange the wrong bytes. */
static int b2mu_permute(struct b2mu_state *st, u8 *image)
{
    if (st->ip.chans_per_slice != B2MU_CHANS)
        return -EINVAL;
    // Map bytes per channel, at two blocks per byte: 1600 blocks per slice take 800 bytes, which
    // makes 200 for each of 4 channels.
    u64 chunk = (u64)(st->eb_per_slice / 2) / st->ip.chans_per_slice;
    return migrate_b2mu_pemu_stats_v0v1(st->part, &st->params, image, st->len, chunk);
}

static void log_migration_failed(struct b2mu_state *st, int rc)
{
    PXMDEBUG_LOG(sch_ctrl(st), 3, 'E', 0x4, 0x4001F, "", "SN %s: CRITICAL. B2MU migration failed(detail: %s, %d).\n",
                 serial_of(st), st->ip.drive_name, rc);
}

// Reorders the data first and stores the new version second. An error is returned even when the v0
// image was put back, and it makes b2mu_init fail.
static int b2mu_migrate(struct ndm_dev *dev, struct b2mu_state *st, u32 target)
{
    st->version = 0;
    PXMDEBUG_LOG(sch_ctrl(st), 3, 'I', 0x4, 0x4001D, "",
                 "SN %s: INFO. Starting B2MU migration from v%d to v%d(detail: %s).\n", serial_of(st), 0, (int)target,
                 st->ip.drive_name);
    int rc = b2mu_permute(st, st->bb_map);
    if (rc) {
        log_migration_failed(st, rc);
        return rc;
    }
    st->version = target;
    rc = write_b2mu_version(st, dev, target);
    if (rc) {
        /* Without the new version stored the next start would permute the
         * data again: put the v0 image back (the permutation is its own
         * inverse) and keep the in-memory field saying so. */
        int rrc = b2mu_permute(st, st->bb_map);
        if (rrc)
            log_migration_failed(st, rrc);
        union sdf_value v;
        memset(&v, 0, sizeof(v));
        add_modify_sdf(dev, SDF_FIELD_BB_LAYOUT, SDF_TYPE_U16, &v);
        st->version = 0;
        return rc;
    }
    PXMDEBUG_LOG(sch_ctrl(st), 3, 'I', 0x4, 0x4001E, "", "SN %s: INFO. B2MU migration completed successfully(detail: %s).\n",
                 serial_of(st), st->ip.drive_name);
    return 0;
}

// Brings the stored layout in line with dev->pin_remap before the map is used. Stored 0 with
// target 1 migrates; an absent record does so only with force_pb_mig set. Without a usable record
// the data is otherwise taken to be in the target order already, and that version is stored.
// Stored 1 with target 0 is refused with -EINVAL, as this path only migrates upwards.
int check_and_migrate_b2mu(struct ndm_dev *dev, struct b2mu_state *st)
{
    u32 target = dev->pin_remap ? 1 : 0;
    union sdf_value v;

    memset(&v, 0, sizeof(v));
    int found = read_sdf(dev, SDF_FIELD_BB_LAYOUT, &v);
    /* A record failing its CRC tells nothing about the data: take it as
     * absent but never as a reason to permute. */
    if (found != SDF_FOUND) {
        if (found == SDF_ABSENT && target == 1 && force_pb_mig)
            return b2mu_migrate(dev, st, target);
        st->version = target;
        return write_b2mu_version(st, dev, target);
    }
    u32 stored = v.u16v;
    if (stored == 0 && target == 1)
        return b2mu_migrate(dev, st, target);
    if (stored != target) {
        PXMDEBUG_LOG(sch_ctrl(st), 3, 'E', 0x4, 0x4001C, "", "SN %s: INFO. B2MU Version not compatible (Expected %u, Got %u).\n",
                     serial_of(st), target, stored);
        return -EINVAL;
    }
    st->version = target;
    return write_b2mu_version(st, dev, target);
}

// Converts the NOR record to layout 0 while this instance keeps running on its layout 1 map. From
// then on b2mu_mark_bad changes memory only, so later commits do not reach NOR.
int downgrade_b2mu_v1_v0(struct b2mu_state *st)
{
    if (st->version != 1) {
        PXMDEBUG_LOG(sch_ctrl(st), 3, 'E', 0x4, 0x40020, "",
                     "SN %s: CRITICAL. B2MU Downgrade failed - Version mismatch (Expected %u, Got %u).\n", serial_of(st),
                     1u, st->version);
        return -EINVAL;
    }
    PXMDEBUG_LOG(sch_ctrl(st), 3, 'I', 0x4, 0x4001D, "",
                 "SN %s: INFO. Starting B2MU migration from v%d to v%d(detail: %s).\n", serial_of(st), 1, 0,
                 st->ip.drive_name);

    /* Lookups keep indexing the live map by wiring, so only a copy is put
     * into the v0 order for NOR; no commit may slip in meanwhile. */
    u8 *staging = (u8 *)nemi_alloc_vmkp(st->len);
    if (!staging) {
        log_migration_failed(st, -ENOMEM);
        return -ENOMEM;
    }
    // Holding mark_sem is enough for the copy, because once init is done bb_map changes only
    // inside b2mu_mark_bad. nor_frozen is set before the release, so a commit that was waiting
    // here already sees it and leaves NOR alone.
    down(&st->mark_sem);
    memcpy(staging, st->bb_map, st->len);
    int rc = b2mu_permute(st, staging);
    if (!rc)
        st->nor_frozen = 1;
    up(&st->mark_sem);
    nemi_free_vmkp(staging, st->len);
    if (rc) {
        log_migration_failed(st, rc);
        return rc;
    }
    st->version = 0;
    rc = write_b2mu_version(st, st->ip.dev, 0);
    if (rc)
        return rc;
    PXMDEBUG_LOG(sch_ctrl(st), 3, 'I', 0x4, 0x4001E, "", "SN %s: INFO. B2MU migration completed successfully(detail: %s).\n",
                 serial_of(st), st->ip.drive_name);
    return 0;
}

/* ---- Start and shutdown ---------------------------------------------------- */

static void b2mu_teardown(struct b2mu_state *st)
{
    // Users go before what they use: the timer callback and the register handlers read this state,
    // so they are removed ahead of the map buffer and the log controller. A failed b2mu_init also
    // ends up here, hence the null checks. st->stats is not freed separately, as it is the buffer
    // of the stats register.
    if (st->timer)
        pxm_timer_unregister(st->timer);
    cleanup_some_registers2(&st->regs[B2MU_REG_DUMP], 1);
    cleanup_some_registers2(&st->regs[B2MU_REG_STATS], 1);
    cleanup_some_registers2(&st->regs[B2MU_REG_INFO], 1);
    if (st->buf)
        nemi_free_vmkp(st->buf, st->buf_size);
    if (st->ctrl)
        pxmdebug_unregister(st->ctrl);
    if (st->part)
        enor_close(st->part);
    kfree(st);
}

static int b2mu_scan(struct b2mu_state *st)
{
    // Entries with BT_POISON make the scan fail, but only after the full pass, so each of them is
    // logged.
    u32 poisoned = 0;

    for (u32 idx = 0; idx < st->eb_per_card; ++idx) {
        u32 sl = idx / st->eb_per_slice;
        u32 ch = idx % st->eb_per_slice / st->eb_per_chan;
        u32 sc = idx % st->eb_per_chan / st->ip.eb_per_schan;
        u32 eb = idx % st->ip.eb_per_schan;
        u8 code = nib_get(st->bb_map, idx);
        if (code == BT_POISON) {
            ++poisoned;
            PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x4001B, "",
                         "Error: Bad block scan encountered BT_POISON. sl=%u, ch=%u, sch=%u, eb=%u, drive '%s'.\n", sl, ch,
                         sc, eb, st->ip.drive_name);
        }
        // Builds the tallies that b2mu_mark_bad updates later. Slices outside slice_mask are
        // tallied too, but the limits below are checked only for populated ones.
        st->stats->counts[sl][ch][sc][idx % 2][code]++;
    }
    for (u32 sl = 0; sl < B2MU_SLICES; ++sl) {
        if (!(st->ip.slice_mask & (1ull << sl)))
            continue;
        for (u32 ch = 0; ch < st->ip.chans_per_slice; ++ch)
            for (u32 sc = 0; sc < st->ip.schans_per_chan; ++sc)
                handle_subchannel_changed(st, sl, ch, sc, -1);
    }
    return poisoned ? -EINVAL : 0;
}

// On success *out receives the new state, which the caller releases with b2mu_shutdown. On failure
// *out is left alone and everything obtained so far is released. The parameters are copied, but
// ident is kept as a pointer and must outlive the state.
int b2mu_init(const struct b2mu_init_params *ip, struct b2mu_state **out)
{
    int rc;

    if (!ip || !ip->schan_bad_cb || !out)
        return -EINVAL;
    /* The tallies and the bitmap have room for 4 x 4 per slice, and the
     * limits divide by the EBs of a plane. */
    if (!ip->chans_per_slice || ip->chans_per_slice > B2MU_CHANS || !ip->schans_per_chan ||
        ip->schans_per_chan > B2MU_SCHANS || ip->eb_per_schan < 2)
        return -EINVAL;

    struct b2mu_state *st = (struct b2mu_state *)kzalloc(sizeof(*st), GFP_KERNEL);
    if (!st) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40002, "", "Not able to allocate memory (%llu bytes).\n",
                     (unsigned long long)sizeof(*st));
        return -ENOMEM;
    }

    u32 gwid = ip->dev && ip->dev->port ? ip->dev->port->gw_id : ip->card_no;
    rc = enor_open(gwid, B2MU_NOR_PART, &st->part);
    if (!rc)
        rc = enor_getparams(st->part, &st->params);
    if (rc)
        goto fail;
    // A write_size of zero would cause a division by zero in the rounding of len and in
    // nor_word_at.
    if (!st->params.write_size || st->params.write_size > B2MU_MAX_WRITE_BLOCK) {
        rc = -EINVAL;
        goto fail;
    }

    spin_lock_init(&st->map_lock);
    sema_init(&st->mark_sem, 1);
    st->ip = *ip;
    st->ip.drive_name[sizeof(st->ip.drive_name) - 1] = 0;
    st->ident = ip->ident ? ip->ident : (ip->dev ? &ip->dev->ident : nullptr);
    st->eb_per_chan = ip->eb_per_schan * ip->schans_per_chan;
    st->eb_per_slice = st->eb_per_chan * ip->chans_per_slice;
    st->eb_per_card = st->eb_per_slice * B2MU_SLICES;

    {
        char name[PXMDEBUG_NAME_LEN];
        snprintf(name, sizeof(name), "b2mu%s", st->ip.drive_name);
        rc = pxmdebug_register(name, B2MU_FEATURE, (u32)-1, ip->card_no * 3, &st->ctrl,
                               st->ident ? st->ident->log_prefix : "");
        if (rc) {
            // Keeps b2mu_teardown from unregistering a controller whose registration failed.
            st->ctrl = nullptr;
            PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40005, "",
                         "Bad block management unit could not initialize message logging. Error: %d\n", rc);
            goto fail;
        }
    }

    {
        // The map length is rounded up to whole write units, as NOR is read in those. With 19392
        // blocks and units of 64 bytes, 9696 bytes become 152 units or 9728 bytes, and the buffer
        // takes 2 * 9728 + 128 = 19584 for map, guard and to-be-bad map. The braces end the scope
        // of w, since C++ does not let a goto to fail jump past an initialised variable.
        u64 w = st->params.write_size;
        st->len = ((u64)st->eb_per_card / 2 + w - 1) / w * w;
        st->buf_size = 2 * st->len + B2MU_GUARD_LEN;
        st->buf = (u8 *)nemi_alloc_vmkp(st->buf_size);
        if (!st->buf) {
            PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x40003, "",
                         "Not able to allocate memory for slice_bitmap pointer of %llu bytes\n",
                         (unsigned long long)st->buf_size);
            rc = -ENOMEM;
            goto fail;
        }
        st->bb_map = st->buf;
        memset(st->buf + st->len, B2MU_GUARD_BYTE, B2MU_GUARD_LEN);
        st->tbb_map = st->buf + st->len + B2MU_GUARD_LEN;
    }

    rc = enor_read(st->part, st->bb_map, 0, st->len);
    if (!rc)
        rc = check_and_migrate_b2mu(ip->dev, st);
    if (rc) {
        PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x40004, "", "Populating bad block bitmap failed with error %d\n", rc);
        goto fail;
    }
    // Copied only now because check_and_migrate_b2mu may have reordered bb_map. Starting from the
    // committed codes makes a new mark on a known bad block count as a repeat or an error rather
    // than as a fresh request.
    memcpy(st->tbb_map, st->bb_map, st->len);

    rc = init_reg_single2(sizeof(struct b2mu_stats), &st->regs[B2MU_REG_STATS], "stats", 0,
                          VREG_READABLE | VREG_PRIVBUF, st->ctrl, st);
    if (rc) {
        st->regs[B2MU_REG_STATS].ctrl = nullptr;
        PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x40007, "",
                     "Bad block management unit could not create proc entry. Error: %d.\n", rc);
        goto fail;
    }
    st->regs[B2MU_REG_STATS].show = rhook_b2mu_stats;
    // The tallies live in the private buffer of the stats register, so that register has to exist
    // before b2mu_scan can fill them.
    st->stats = (struct b2mu_stats *)(uintptr_t)st->regs[B2MU_REG_STATS].value;
    memset(st->stats, 0, sizeof(*st->stats));

    rc = b2mu_scan(st);
    if (rc)
        goto fail;

    rc = init_reg_single2(0, &st->regs[B2MU_REG_DUMP], "dump", 0, VREG_READABLE | VREG_MULTIPART, st->ctrl, st);
    if (!rc) {
        st->regs[B2MU_REG_DUMP].seq_show = b2mu_bb_dump;
        // One item per map index, matching b2mu_bb_dump, which handles a single block per call.
        st->regs[B2MU_REG_DUMP].item_count = st->eb_per_card;
        rc = init_reg_single2(0, &st->regs[B2MU_REG_INFO], "info", 0, VREG_READABLE, st->ctrl, st);
        if (!rc)
            st->regs[B2MU_REG_INFO].show = rhook_b2mu_bb_info;
        else
            st->regs[B2MU_REG_INFO].ctrl = nullptr;
    } else {
        st->regs[B2MU_REG_DUMP].ctrl = nullptr;
    }
    if (rc) {
        PXMDEBUG_LOG(st->ctrl, 3, 'E', 0x4, 0x40007, "",
                     "Bad block management unit could not create proc entry. Error: %d.\n", rc);
        goto fail;
    }

    {
        // The timer comes last, as its callback reads the bitmap, the geometry and the counters,
        // which must be complete by the first tick.
        struct pxm_timer_desc d;
        memset(&d, 0, sizeof(d));
        d.callback = b2mu_timer_handler;
        d.arg = st;
        /* "bb" + drive name, cut to 9 characters. */
        d.name[0] = 'b';
        d.name[1] = 'b';
        // At most 7 characters of the drive name are taken: "drive0a12x" gives "bbdrive0a". The
        // memset above supplies the zeros after a shorter name.
        for (u32 i = 0; i < 7 && st->ip.drive_name[i]; ++i)
            d.name[2 + i] = st->ip.drive_name[i];
        d.period = B2MU_TIMER_SECS;
        d.flags = 0;
        st->timer = pxm_timer_register(&d);
        if (!st->timer) {
            PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40018, "", "Could not register timer for BB stats tracker\n");
            rc = -ENOMEM;
            goto fail;
        }
    }

    *out = st;
    return 0;

fail:
    b2mu_teardown(st);
    return rc;
}

// Accepts null. The state must no longer be in use, and pointers from b2mu_get_stats end with it.
void b2mu_shutdown(struct b2mu_state *st)
{
    if (st)
        b2mu_teardown(st);
}

/* ---- Views ------------------------------------------------------------------- */

u32 b2mu_version(const struct b2mu_state *st) { return st->version; }

// Hands out the live counters, not a copy, so the values go on changing while the caller reads
// them.
const struct b2mu_stats *b2mu_get_stats(const struct b2mu_state *st) { return st->stats; }

// The argument is the flat map index, below eb_per_card, and not a block number within a
// subchannel. The result is the committed code; a reason still waiting in the to-be-bad map does
// not show here.
u8 b2mu_code_at(struct b2mu_state *st, u32 eb_index)
{
    map_lock(st);
    u8 c = nib_get(st->bb_map, eb_index);
    map_unlock(st);
    return c;
}
