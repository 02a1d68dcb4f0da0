/*
 * Counts program/erase cycles per erase block in memory and keeps a coarser copy in NOR, one
 * 16-bit value per segment. Start-up reads that record, settles its layout version, spreads each
 * segment's value over the blocks it covers and then starts the thread. After that, updates raise
 * atomic counters without a lock, while persist passes take each segment's highest count and
 * rewrite the NOR blocks that have moved far enough. The thread, the reboot notifier and shutdown
 * all run such passes; persist_sem keeps them and the layout changes apart. The thread also runs a
 * registered callback under reg_sem and answers callers that force a pass.
 */
#include "sch/svc/pemu.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/seq.h"
#include "sch/svc/nor_layout.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"

/* Messages of the manager's own control. */
#define PEMU_LOG(pm, sev, letter, cat, num, fmt, ...) \
    PXMDEBUG_LOG((pm)->ctrl, sev, letter, cat, num, "", fmt __VA_OPT__(, ) __VA_ARGS__)
/* Messages of the card's scheduler control. */
#define PEMU_DEV_LOG(pm, sev, letter, cat, num, fmt, ...) \
    PXMDEBUG_LOG((pm)->params.dev ? (pm)->params.dev->ctrl : nullptr, sev, letter, cat, num, "", \
                 fmt __VA_OPT__(, ) __VA_ARGS__)

/* The record is little-endian whatever the host. */
static inline u16 pemu_le16(u16 v)
{
    // Built byte by byte, so host order does not matter: bytes 0x34, 0x12 give 0x1234.
    const u8 *b = (const u8 *)&v;
    return (u16)(b[0] | (b[1] << 8));
}

static inline u16 pemu_to_le16(u16 v)
{
    u16 r;
    u8 *b = (u8 *)&r;
    b[0] = (u8)v;
    b[1] = (u8)(v >> 8);
    return r;
}

static bool pemu_is_pow2(u64 v)
{
    // v & (v - 1) drops the lowest set bit, leaving 0 for a power of two; zero would pass that
    // test too, hence the first operand.
    return v && !(v & (v - 1));
}

static u32 pemu_log2(u64 v)
{
    // Rounds down, and gives 0 for both 0 and 1; exact for the sizes pemu_init passes, as it has
    // checked them to be powers of two. 2 MiB gives 21.
    u32 n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

static const char *pemu_serial(const struct pemu_state *pm)
{
    return pm->ident ? pm->ident->serial : "";
}

static inline u32 pemu_count(const struct pemu_state *pm, u64 idx)
{
    return (u32)atomic_read(&pm->counts[idx]);
}

/* EB indexes of segment g: [*first, *end). */
static void pemu_seg_range(const struct pemu_state *pm, u32 g, u64 *first, u64 *end)
{
    // With 1 MiB blocks and 2 MiB segments the shifts are 20 and 21, so segment 3 covers blocks 6
    // and 7. The clamps cut the last segment short when the blocks end inside it. Blocks larger
    // than 2 MiB get a segment each.
    u64 f = ((u64)g << pm->seg_size_shift) >> pm->eb_size_shift;
    u64 e = ((u64)(g + 1) << pm->seg_size_shift) >> pm->eb_size_shift;
    if (f > pm->num_ebs)
        f = pm->num_ebs;
    if (e > pm->num_ebs)
        e = pm->num_ebs;
    *first = f;
    *end = e;
}

/* The table index of one column entry; false (with the message) when it
 * lies outside the table. */
static bool pemu_eb_index(struct pemu_state *pm, const struct eb_col_ent *c, u32 ebn, u64 *idx, bool log)
{
    // The OR needs ebn below 1 << schan_shift and the subchannel below 1 << (chan_shift -
    // schan_shift), or fields would overlap. With shifts 10 and 12 and 16384 blocks per slice,
    // channel 1, subchannel 2, block 5 of slice 3 is 4096 + 2048 + 5 + 49152 = 55301.
    u64 i = (((u64)c->channel << pm->chan_shift) | ((u64)c->subchannel << pm->schan_shift) | ebn) +
            (u64)c->slice * pm->ebs_per_slice;
    *idx = i;
    // The index has been handed out even if this test fails; pemu_update_bb_pe_count prints it in
    // its own message.
    if (i < pm->num_ebs)
        return true;
    if (log)
        PEMU_LOG(pm, 3, 'E', 0x2, 0x20006, "Got a pe count update request on an invalid peb %llu\n",
                 (unsigned long long)i);
    return false;
}

static u32 pemu_col_count(const struct eb_col_list *cols)
{
    // A missing list or a count of zero or less makes the callers' loops do nothing; a count above
    // EB_COL_LIST_MAX is cut to it.
    if (!cols || cols->count <= 0)
        return 0;
    return cols->count > EB_COL_LIST_MAX ? EB_COL_LIST_MAX : (u32)cols->count;
}

int pemu_module_init(void)
{
    return 0;
}

/* ---- Counting ------------------------------------------------------------ */

void pemu_update_pe_count(struct pemu_state *pm, const struct eb_col_list *cols, const struct ndm_pbn *pbn,
                          u32 shift)
{
    // shift turns the block number of the address into the erase block number within its
    // subchannel; the same block then applies to each column in the list.
    u32 ebn = pbn->blk >> shift;
    u32 n = pemu_col_count(cols);

    for (u32 k = 0; k < n; k++) {
        u64 idx;
        // A bad entry ends the walk: columns before it stay counted, those after it are not.
        if (!pemu_eb_index(pm, &cols->ent[k], ebn, &idx, true))
            return;
        u32 v = (u32)atomic_inc_return(&pm->counts[idx]);
        // Raises the maximum without a lock. If another CPU stored a value first, the exchange
        // returns it and the loop compares again: with 7 stored, v = 9 and a rival storing 8, the
        // second try replaces 8 by 9. A rival value of 9 or more ends the loop.
        int old = atomic_read(&pm->max_ec);
        while ((u32)old < v) {
            int seen = atomic_cmpxchg(&pm->max_ec, old, (int)v);
            if (seen == old)
                break;
            old = seen;
        }
        // Blocks of one DB are consecutive in the table, so the division yields the DB. The
        // running sum must follow each increment of counts, since pemu_get_stats reads it instead
        // of walking the table.
        atomic64_inc(&pm->db_sum[idx / pm->ebs_per_db]);
    }
}

// Returns the highest count among the columns. Entries outside the table are passed over without a
// message, and an empty list gives 0.
u32 pemu_get_pe_count(struct pemu_state *pm, const struct eb_col_list *cols, const struct ndm_pbn *pbn,
                      u32 shift)
{
    u32 ebn = pbn->blk >> shift;
    u32 n = pemu_col_count(cols);
    u32 best = 0;

    for (u32 k = 0; k < n; k++) {
        u64 idx;
        if (!pemu_eb_index(pm, &cols->ent[k], ebn, &idx, false))
            continue;
        u32 v = pemu_count(pm, idx);
        if (v > best)
            best = v;
    }
    return best;
}

void pemu_clear_min_erase_count(struct pemu_state *pm)
{
    // Zero marks the minimum as unset, so the next pemu_update_min_erase_count call takes the
    // first count it meets and then lowers it as smaller ones turn up.
    pm->min_ec = 0;
}

void pemu_update_min_erase_count(struct pemu_state *pm, const struct eb_col_list *cols,
                                 const struct ndm_pbn *pbn, u32 shift)
{
    u32 ebn = pbn->blk >> shift;
    u32 n = pemu_col_count(cols);

    for (u32 k = 0; k < n; k++) {
        u64 idx;
        if (!pemu_eb_index(pm, &cols->ent[k], ebn, &idx, true))
            return;
        u32 v = pemu_count(pm, idx);
        if (!pm->min_ec || v < pm->min_ec)
            pm->min_ec = v;
    }
}

// pemu_update_bb_pe_count only adds, so a new tally of bad blocks has to start here or blocks
// already booked are booked twice. counts and db_sum are not touched.
void pemu_reset_bb_pe_count(struct pemu_state *pm)
{
    for (int d = 0; d < PEMU_MAX_DBS; d++) {
        atomic64_set(&pm->bb_ec_sum[d], 0);
        atomic64_set(&pm->bb_counted[d], 0);
        atomic64_set(&pm->bb_ignored[d], 0);
    }
    for (auto &sl : pm->bb_per_loc)
        for (auto &ch : sl)
            for (auto &v : ch)
                atomic64_set(&v, 0);
}

// Books bad blocks against their DB for pemu_get_stats. Each one adds its count to bb_ec_sum, so
// that it can be taken out of the DB's sum, and is then either ignored or charged as fully worn,
// depending on how many its location already has.
void pemu_update_bb_pe_count(struct pemu_state *pm, const struct eb_col_list *cols, const struct ndm_pbn *pbn,
                             u32 shift)
{
    u32 ebn = pbn->blk >> shift;
    u32 n = pemu_col_count(cols);

    for (u32 k = 0; k < n; k++) {
        const struct eb_col_ent *c = &cols->ent[k];
        u64 idx;
        // Logging is off here because the test below prints the same message for both a bad index
        // and a location outside bb_per_loc.
        bool ok = pemu_eb_index(pm, c, ebn, &idx, false);
        /* the per-location table has room for 4 channels and 4 subchannels */
        if (!ok || c->slice >= PEMU_SLICES || c->channel >= PEMU_MAX_CHANS || c->subchannel >= PEMU_MAX_SCHANS) {
            PEMU_LOG(pm, 3, 'E', 0x2, 0x20006, "Got a pe count update request on an invalid peb %llu\n",
                     (unsigned long long)idx);
            return;
        }
        u32 d = (u32)(idx / pm->ebs_per_db);
        // The atomic increment gives each block its own ordinal at this slice, channel and
        // subchannel, even with concurrent callers. With a limit of 100, bad blocks 1 to 100 there
        // are ignored and number 101 is the first one charged.
        long long at = atomic64_inc_return(&pm->bb_per_loc[c->slice][c->channel][c->subchannel]);
        if ((u64)at <= pm->ignore_limit)
            atomic64_inc(&pm->bb_ignored[d]);
        else
            atomic64_inc(&pm->bb_counted[d]);
        // Added for ignored and charged blocks alike: the real count of a bad block leaves the
        // average in both cases.
        atomic64_add(pemu_count(pm, idx), &pm->bb_ec_sum[d]);
    }
}

void pemu_get_stats(struct pemu_state *pm, struct pemu_stats *st)
{
    // Sums all PEMU_MAX_DBS slots; those past num_dbs still hold the zeros of the initial
    // allocation. Bad blocks are included in this total, unlike in the averages below.
    u64 total = 0;
    for (int d = 0; d < PEMU_MAX_DBS; d++)
        total += (u64)atomic64_read(&pm->db_sum[d]);
    st->total_ec = total;
    st->max_ec = (u32)atomic_read(&pm->max_ec);
    st->min_ec = pm->min_ec;

    const u64 E = pm->ebs_per_db;
    const u64 R = pm->rated_pe;
    for (u32 d = 0; d < pm->num_dbs; d++) {
        u64 ignored = (u64)atomic64_read(&pm->bb_ignored[d]);
        // Keeps the divisor E - ignored from becoming zero or wrapping; such a DB reports the
        // rated count as its average.
        if (E <= ignored) {
            st->avg_ec[d] = (u32)R;
            PEMU_LOG(pm, 3, 'E', 0x4, 0x40011,
                     "Invalid ignore bb count. DB=%d Total ebs in DB=%d, Ignored bad blocks=%llu\n", (int)d,
                     (int)E, (unsigned long long)ignored);
            continue;
        }
        // Bad blocks lose their real counts, and the charged ones come back at the rated count R.
        // With R = 3000, E = 1000, a sum of 1000000, bad blocks holding 110000, 10 charged and 100
        // ignored: (1000000 - 110000 + 30000) / 900 = 1022.
        u64 sum = (u64)atomic64_read(&pm->db_sum[d]) - (u64)atomic64_read(&pm->bb_ec_sum[d]) +
                  R * (u64)atomic64_read(&pm->bb_counted[d]);
        u64 avg = sum / (E - ignored);
        st->avg_ec[d] = (u32)avg;
        // Remaining life in hundredths of a percent: an average of 1022 against 3000 gives 1978 *
        // 10000 / 3000 = 6593, or 65.93 %. An average at or above the rating gives 0 instead of
        // wrapping, and a rating of 0 never reaches the division.
        u64 life = (R && avg < R) ? (R - avg) * 10000 / R : 0;
        st->life[d] = (u32)life;
        // Warns below 5.00 %, once per instance: the flag is shared by all DBs and is not cleared
        // again.
        if (life < PEMU_LOW_LIFE && !pm->low_life_warned) {
            PEMU_LOG(pm, 1, 'A', 0x2, 0x20013,
                     "SN %s: WARNING. Low remaining life (%d.%02d%%). Prepare to replace this drive soon.\n",
                     pemu_serial(pm), (int)(life / 100), (int)(life % 100));
            pm->low_life_warned = 1;
        }
    }
}

/* ---- Record ------------------------------------------------------------- */

void derive_latest_from_pers(struct pemu_state *pm)
{
    // Rebuilds counts, persisted, max_ec and db_sum from image, overwriting what they held. image
    // must already be in wiring order, which is why pemu_init settles the version first.
    u32 maxv = 0;

    for (u32 g = 0; g < pm->num_segs; g++) {
        // Undoes the scaling of the stored value; the dropped bits are lost. With 4 ignored bits a
        // count of 1000 is stored as 62 and comes back as 992.
        u32 v = (u32)((u32)pemu_le16(pm->image[g]) << pm->ignored_bits);
        u64 f, e;
        pm->persisted[g] = v;
        pemu_seg_range(pm, g, &f, &e);
        // The record has a single value per segment, so each block takes the segment's highest
        // persisted count, even if its own was lower.
        for (u64 i = f; i < e; i++)
            atomic_set(&pm->counts[i], (int)v);
        // A segment that covers no blocks must not raise the maximum.
        if (e > f && v > maxv)
            maxv = v;
    }
    atomic_set(&pm->max_ec, (int)maxv);
    // Staying inside counts here depends on num_ebs being an exact multiple of num_dbs, which
    // pemu_init enforces.
    for (u32 d = 0; d < pm->num_dbs; d++) {
        u64 sum = 0;
        for (u64 i = (u64)d * pm->ebs_per_db; i < (u64)(d + 1) * pm->ebs_per_db; i++)
            sum += pemu_count(pm, i);
        atomic64_set(&pm->db_sum[d], (long long)sum);
    }
}

/* Segments [*first, *end) of NOR block j. */
static void pemu_blk_range(const struct pemu_state *pm, u32 j, u32 *first, u32 *end)
{
    // The last NOR block may be partly used: with 100 segments and 64 per block, block 1 covers
    // segments 64 to 99.
    u64 f = (u64)j * pm->segs_per_nor_blk;
    u64 e = f + pm->segs_per_nor_blk;
    if (e > pm->num_segs)
        e = pm->num_segs;
    *first = (u32)f;
    *end = (u32)e;
}

static int pemu_write_image(struct pemu_state *pm, u32 first, u32 end)
{
    // Two bytes per segment. Callers pass ranges from pemu_blk_range, so a write covers the used
    // part of one NOR block.
    return enor_write(pm->nor, &pm->image[first], (u64)first * 2, (u64)(end - first) * 2);
}

// Works in two steps: latest gets the highest count of each segment, then each NOR block with at
// least one segment past the threshold is written as a whole. A nonzero force lowers that
// threshold when counts are stored at full scale. Sleeps on persist_sem.
void scan_and_persist_ec_counts(struct pemu_state *pm, int force)
{
    int rc = 0;

    down(&pm->persist_sem);
    // Tested with the semaphore held because downgrade_pemu_v1_v0 sets the flag under it: a pass
    // that waited out a downgrade sees the flag and leaves the v0 record alone.
    if (pm->nor_frozen.load()) {
        up(&pm->persist_sem);
        return;
    }
    for (u32 g = 0; g < pm->num_segs; g++) {
        u64 f, e;
        u32 hi = 0;
        pemu_seg_range(pm, g, &f, &e);
        for (u64 i = f; i < e; i++) {
            u32 v = pemu_count(pm, i);
            if (v > hi)
                hi = v;
        }
        pm->latest[g] = hi;
    }

    // With 4 ignored bits a stored step is worth 16, so smaller rises may not show in NOR at all:
    // 992 and 1007 are both stored as 62. That is why force has no effect on the threshold there.
    // At full scale a forced pass writes any rise, while a normal pass lets up to 15 cycles go
    // unwritten.
    const u32 threshold = (force && !pm->ignored_bits) ? 1 : 16;
    for (u32 j = 0; j < pm->num_nor_blks; j++) {
        u32 first, end;
        bool due = false;
        pemu_blk_range(pm, j, &first, &end);
        // The unsigned difference relies on latest not being below persisted. One due segment is
        // enough, as the whole block is written anyway.
        for (u32 g = first; g < end && !due; g++)
            due = (u32)(pm->latest[g] - pm->persisted[g]) >= threshold;
        if (!due)
            continue;
        for (u32 g = first; g < end; g++)
            pm->image[g] = pemu_to_le16((u16)(pm->latest[g] >> pm->ignored_bits));
        rc = pemu_write_image(pm, first, end);
        if (rc)
            break;
        // Moved up only after the write succeeded. A failed block therefore stays due, and the
        // next pass tries it again along with the blocks the break skipped.
        for (u32 g = first; g < end; g++)
            pm->persisted[g] = pm->latest[g];
    }
    up(&pm->persist_sem);
    if (rc)
        PEMU_LOG(pm, 3, 'E', 0x2, 0x20012, "ATTENTION: PE counts persist failed. rc=%d\n", rc);
}

int pemu_conv_and_persist_ec_counts(struct pemu_state *pm)
{
    int rc = 0;

    // Nothing to convert for drives that ignore 4 bits. For the others each stored value is
    // multiplied by 16, so 62 becomes 992, to be read at full scale from then on.
    if (pm->ignored_bits == 4)
        return 0;
    PEMU_LOG(pm, 3, 'I', 0x4, 0x4000E, "PEMU layout conversion started on drive '%s'.\n", pm->drive_name);
    down(&pm->persist_sem);
    if (pm->nor_frozen.load())
        rc = -EROFS;
    for (u32 j = 0; j < pm->num_nor_blks && !rc; j++) {
        u32 first, end;
        pemu_blk_range(pm, j, &first, &end);
        for (u32 g = first; g < end; g++)
            pm->image[g] = pemu_to_le16((u16)(pemu_le16(pm->image[g]) << 4));
        rc = pemu_write_image(pm, first, end);
    }
    if (!rc) {
        // Done before persist_sem is released, so no pass can compare persisted values of the old
        // scale with the converted record.
        derive_latest_from_pers(pm);
        PEMU_LOG(pm, 3, 'I', 0x4, 0x4000F, "PEMU layout conversion completed on drive '%s'.\n", pm->drive_name);
    }
    up(&pm->persist_sem);
    if (rc)
        PEMU_LOG(pm, 3, 'E', 0x4, 0x40010, "PEMU layout conversion failed on drive '%s'. rc=%d\n", pm->drive_name,
                 rc);
    return rc;
}

/* ---- Layout version ------------------------------------------------------ */

static int pemu_write_version(struct pemu_state *pm, struct ndm_dev *dev, u32 version)
{
    // Clearing the union leaves no stray bytes beside the 16-bit value. The commit follows only if
    // the field was accepted; either error goes back to the caller, which also looks after
    // pm->version.
    union sdf_value v;
    memset(&v, 0, sizeof(v));
    v.u16v = (u16)version;
    int rc = add_modify_sdf(dev, SDF_FIELD_PE_LAYOUT, SDF_TYPE_U16, &v);
    if (!rc)
        rc = commit_sdf(dev);
    if (rc)
        PXMDEBUG_LOG(dev->ctrl, 6, 'I', 0x4, 0x40019, "", "PEMU: add_modify_sdf failed in setting pemu version.\n");
    (void)pm;
    return rc;
}

static u32 pemu_chans(const struct pemu_state *pm)
{
    // A shift of ebs_per_slice by the log2 of the blocks per channel gives the channels: 16384 >>
    // 12 = 4. The fallback to 1 keeps pemu_permute from dividing by zero.
    u32 c = pm->ebs_per_slice >> pm->chan_shift;
    return c ? c : 1;
}

/* Permutes buf (the whole record) between the v0 and v1 orders and writes it
 * at offset 0; its own inverse. */
static int pemu_permute(struct pemu_state *pm, u16 *buf)
{
    u64 len = (u64)pm->num_segs * 2;
    // Bytes of the record that belong to one channel of one slice. A record of 131072 bytes with 4
    // channels has chunks of 131072 / 64 = 2048 bytes.
    u64 chunk = len / (16ull * pemu_chans(pm));
    return migrate_b2mu_pemu_stats_v0v1(pm->nor, &pm->nor_params, (u8 *)buf, len, chunk);
}

/* The whole record at offset 0, erasing first where NOR only clears bits. */
static int pemu_write_whole(struct pemu_state *pm, const u16 *buf)
{
    u64 len = (u64)pm->num_segs * 2;
    u64 blk = pm->nor_params.erase_size;
    if (!(pm->nor_params.cap & ENOR_CAP_ENHANCED)) {
        // Steps in whole erase blocks, so a record that ends inside a block still has that block
        // erased before the write.
        for (u64 off = 0; off < len; off += blk) {
            int rc = enor_erase(pm->nor, off, blk);
            if (rc)
                return rc;
        }
    }
    return enor_write(pm->nor, buf, 0, len);
}

static int pemu_migrate_v0v1(struct ndm_dev *dev, struct pemu_state *pm, u32 target)
{
    pm->version = 0;
    PXMDEBUG_LOG(dev->ctrl, 3, 'I', 0x4, 0x40015, "", "SN %s: INFO. Starting PEMU migration from v%d to v%d(detail: %s).\n",
                 pemu_serial(pm), 0, (int)target, pm->drive_name);
    // The record is changed first and the version field after it. image itself is permuted, so
    // derive_latest_from_pers, which pemu_init calls next, finds wiring order.
    int rc = pemu_permute(pm, pm->image);
    if (rc) {
        PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x4, 0x40017, "", "SN %s: CRITICAL. PEMU migration failed(detail: %s, %d).\n",
                     pemu_serial(pm), pm->drive_name, rc);
        return rc;
    }
    rc = pemu_write_version(pm, dev, target);
    if (rc) {
        /* With field 5 still 0 the next start permutes again: put the v0
         * record back so it finds what the field says. */
        pemu_permute(pm, pm->image);
        return rc;
    }
    pm->version = target;
    PXMDEBUG_LOG(dev->ctrl, 3, 'I', 0x4, 0x40016, "", "SN %s: INFO. PEMU migration completed successfully(detail: %s).\n",
                 pemu_serial(pm), pm->drive_name);
    return 0;
}

// Brings the record, field 5 and pm->version into agreement with the card's wiring: pin_remap asks
// for version 1, otherwise 0. Runs after image is loaded and before counts are derived from it; an
// error makes pemu_init fail.
int check_and_migrate_pemu(struct ndm_dev *dev, struct pemu_state *pm)
{
    const u32 target = dev->pin_remap ? 1 : 0;
    union sdf_value v;
    memset(&v, 0, sizeof(v));
    int rc = read_sdf(dev, SDF_FIELD_PE_LAYOUT, &v);

    /* A field failing its CRC says nothing about the record: as absent,
     * but never a reason to migrate. */
    if (rc == SDF_CORRUPT) {
        pm->version = target;
        return pemu_write_version(pm, dev, target);
    }
    // Without a stored version the record is taken to be in the target order already and only the
    // field is written, unless force_pb_mig asks for a migration to v1.
    if (rc != SDF_FOUND) {
        if (target == 1 && force_pb_mig)
            return pemu_migrate_v0v1(dev, pm, target);
        pm->version = target;
        return pemu_write_version(pm, dev, target);
    }
    u32 stored = v.u16v;
    if (stored == 0 && target == 1)
        return pemu_migrate_v0v1(dev, pm, target);
    if (stored == 0 && target == 0) {
        pm->version = 0;
        return pemu_write_version(pm, dev, 0);
    }
    // Only version 1 gets here, since a stored 0 was dealt with above; hence the literal 1. What
    // falls through is a stored 1 on a card wanting 0, or a number above 1, and both are refused.
    if (stored == target) {
        pm->version = 1;
        return pemu_write_version(pm, dev, 1);
    }
    PXMDEBUG_LOG(dev->ctrl, 3, 'E', 0x1, 0x10014, "", "SN %s: INFO. PEMU Version not compatible (Expected %u, Got %u).\n",
                 pemu_serial(pm), target, stored);
    return -EINVAL;
}

// Rewrites NOR in v0 order on a running card, then sets field 5 to 0. It starts from image, that
// is from the last persisted values, so newer counts must be persisted beforehand to be included.
// Afterwards counting goes on in memory, but persist passes return at once.
int downgrade_pemu_v1_v0(struct pemu_state *pm)
{
    struct ndm_dev *dev = pm->params.dev;
    struct pxmdebug_ctrl *dctrl = dev ? dev->ctrl : nullptr;

    if (pm->version != 1) {
        PXMDEBUG_LOG(dctrl, 3, 'E', 0x1, 0x10018, "",
                     "SN %s: CRITICAL. PEMU Downgrade failed - Version mismatch (Expected %u, Got %u).\n",
                     pemu_serial(pm), 1u, pm->version);
        return -EINVAL;
    }
    PXMDEBUG_LOG(dctrl, 3, 'I', 0x4, 0x40015, "", "SN %s: INFO. Starting PEMU migration from v%d to v%d(detail: %s).\n",
                 pemu_serial(pm), 1, 0, pm->drive_name);

    /* The counts stay in wiring order, so image must too: the v0 record is
     * built in a copy. */
    size_t len = (size_t)pm->num_segs * 2;
    u16 *staging = (u16 *)kmalloc(len ? len : 1, GFP_KERNEL);
    int rc = staging ? 0 : -ENOMEM;
    // Taken even if the allocation failed, so both outcomes share one release.
    down(&pm->persist_sem);
    if (!rc) {
        memcpy(staging, pm->image, len);
        rc = pemu_permute(pm, staging);
        // -EINVAL and -ENOMEM are treated as refusals that left NOR as it was; after any other
        // error the v1 record is written back from image.
        if (rc && rc != -EINVAL && rc != -ENOMEM) {
            /* part of NOR may be in v0 order while field 5 still says 1 */
            pemu_write_whole(pm, pm->image);
        } else if (!rc) {
            /* NOR now holds v0 order; wiring-ordered passes would spoil it */
            pm->nor_frozen.store(1);
        }
    }
    up(&pm->persist_sem);
    kfree(staging);
    if (rc) {
        PXMDEBUG_LOG(dctrl, 3, 'E', 0x4, 0x40017, "", "SN %s: CRITICAL. PEMU migration failed(detail: %s, %d).\n",
                     pemu_serial(pm), pm->drive_name, rc);
        return rc;
    }
    pm->version = 0;
    rc = pemu_write_version(pm, dev, 0);
    if (rc)
        return rc;
    PXMDEBUG_LOG(dctrl, 3, 'I', 0x4, 0x40016, "", "SN %s: INFO. PEMU migration completed successfully(detail: %s).\n",
                 pemu_serial(pm), pm->drive_name);
    return 0;
}

/* ---- Persist thread, forcing, reboot ----------------------------------- */

static void pemu_thr_pass(struct pemu_state *pm, int forced)
{
    // One pass of the thread: persist, then perhaps the callback, then the answer to a forcing
    // caller.
    scan_and_persist_ec_counts(pm, forced);
    pm->pass_ctr++;
    // A forced pass runs the callback at once and restarts the cycle; otherwise it runs each time
    // pass_ctr reaches passes_per_cb.
    if (forced || pm->pass_ctr == pm->passes_per_cb) {
        pm->pass_ctr = 0;
        // Held across the callback, so pemu_persist_unregister waits for a running call and none
        // starts after it returns. The callback must not register or unregister itself, or it
        // would wait for its own semaphore.
        down(&pm->reg_sem);
        if (pm->cb) {
            pm->cb_calls++;
            if (pm->cb(pm->cb_arg))
                pm->cb_failures++;
        }
        up(&pm->reg_sem);
    }
    if (forced) {
        // Cleared last, so the waiting caller returns after both the persist pass and the callback
        // have run.
        pm->force.store(0);
        wake_up_all(&pm->force_wq);
    }
}

int pe_counts_thr_fn(void *data)
{
    struct pemu_state *pm = (struct pemu_state *)data;

    for (;;) {
        if (kthread_should_stop()) {
            pemu_thr_pass(pm, 0);
            return 0;
        }
        // A normal pass comes after 20 sleeps, but force and stop are looked at after each one, so
        // a request waits for about one sleep rather than a whole cycle.
        for (int i = 1; i <= PEMU_SLEEPS_PER_PASS; i++) {
            schedule_timeout_interruptible(PEMU_SLEEP_TICKS);
            if (pm->force.load())
                pemu_thr_pass(pm, 1);
            if (i == PEMU_SLEEPS_PER_PASS) {
                pemu_thr_pass(pm, 0);
            } else if (kthread_should_stop()) {
                pemu_thr_pass(pm, 0);
                return 0;
            }
        }
        // The pass for the 20th sleep has just run, so a stop seen here needs no further one.
        if (kthread_should_stop())
            return 0;
    }
}

// Blocks until the thread has finished a forced pass, so it must not be called from the persist
// callback, which runs on that thread. One caller is served at a time; others get -EBUSY.
int pemu_force_persist_stats_ec(struct pemu_state *pm)
{
    spin_lock(&pm->force_lock);
    if (pm->force_busy) {
        spin_unlock(&pm->force_lock);
        return -EBUSY;
    }
    pm->force_busy = 1;
    spin_unlock(&pm->force_lock);

    pm->force.store(1);
    wait_event(pm->force_wq, !pm->force.load());

    // force_busy falls only after the wait is over. pemu_shutdown watches it to learn when this
    // caller has let go of pm.
    spin_lock(&pm->force_lock);
    pm->force_busy = 0;
    spin_unlock(&pm->force_lock);
    return 0;
}

int pemu_persist_register(struct pemu_state *pm, pemu_persist_cb_t cb, void *arg, u32 interval_secs)
{
    if (interval_secs < PEMU_MIN_PERSIST_INTERVAL)
        return -EINVAL;
    down(&pm->reg_sem);
    pm->cb = cb;
    pm->cb_arg = arg;
    pm->cb_interval = interval_secs;
    // Reckons each of the 20 sleeps in a pass as one second: 600 seconds give 30 passes, and 610
    // give 30 as well. The minimum interval keeps the result from being 0.
    pm->passes_per_cb = interval_secs / PEMU_SLEEPS_PER_PASS;
    pm->pass_ctr = 0;
    up(&pm->reg_sem);
    return 0;
}

void pemu_persist_unregister(struct pemu_state *pm)
{
    down(&pm->reg_sem);
    pm->cb = nullptr;
    pm->cb_arg = nullptr;
    pm->cb_interval = 0;
    pm->passes_per_cb = 0;
    up(&pm->reg_sem);
}

int pemu_notify_reboot(struct notifier_block *nb, unsigned long event, void *data)
{
    struct pemu_state *pm = container_of(nb, struct pemu_state, reboot_nb);
    (void)event;
    (void)data;
    // Persists directly instead of through the thread, so the registered callback is not run here.
    scan_and_persist_ec_counts(pm, 1);
    return 1;
}

/* ---- Register files ------------------------------------------------------ */

int pemu_pe_count_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct pemu_state *pm = (struct pemu_state *)r->priv;
    u64 i = (u64)*pos;
    u64 E = pm->ebs_per_db;

    if (i >= pm->num_ebs || !E)
        return 0;
    // Called once per block, with *pos as the table index. With 1000 blocks per DB, item 1000
    // starts the line of DB1 and item 1999 ends it.
    if (i % E == 0)
        seq_printf(s, "PE counts of DB%llu = ", (unsigned long long)(i / E));
    seq_printf(s, "%d ", (int)pemu_count(pm, i));
    if (i % E == E - 1)
        seq_printf(s, "\n");
    return 0;
}

int pemu_pe_dump_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct pemu_state *pm = (struct pemu_state *)r->priv;
    u64 i = (u64)*pos;

    if (i >= pm->num_ebs)
        return 0;
    u32 v = pemu_count(pm, i);
    // Lowest byte first whatever the host, so the count of block i lies at byte 4 * i of the dump.
    for (int b = 0; b < 4; b++)
        seq_putc(s, (char)((v >> (8 * b)) & 0xFF));
    return 0;
}

int pemu_info_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct pemu_state *pm = (struct pemu_state *)r->priv;
    (void)pos;

    seq_printf(s, "Segment Size = %lld\n", (long long)pm->seg_size);
    seq_printf(s, "Number of Segments = %d\n", (int)pm->num_segs);
    seq_printf(s, "Number of NAND EBs = %d\n", (int)pm->num_ebs);
    seq_printf(s, "Number of NOR EBs = %d\n", (int)pm->num_nor_blks);
    seq_printf(s, "Number of Segments per NOR EB = %d\n", (int)pm->segs_per_nor_blk);
    seq_printf(s, "Number of DBs = %d\n", (int)pm->num_dbs);
    seq_printf(s, "Length of persisted PE count Information = %lld\n", (long long)pm->num_segs * 2);
    seq_printf(s, "Length of proc dump PE count Information = %lld\n", (long long)pm->num_ebs * 4);
    seq_printf(s, "PEC bits ignored = %d\n", (int)pm->ignored_bits);
    seq_printf(s, "BB Counts = ");
    for (u32 d = 0; d < pm->num_dbs; d++)
        seq_printf(s, "%lld ", (long long)atomic64_read(&pm->bb_counted[d]));
    seq_printf(s, "\n");
    return 0;
}

static int pemu_make_reg(struct pemu_state *pm, struct vreg *r, const char *name, vreg_seq_show_t show, s64 items)
{
    int rc = init_reg_single2(0, r, name, 0, VREG_READABLE | VREG_MULTIPART, pm->ctrl, pm);
    if (rc)
        return rc;
    r->seq_show = show;
    r->item_count = items;
    return 0;
}

/* ---- Start-up and shutdown ---------------------------------------------- */

static void pemu_teardown(struct pemu_state *pm)
{
    // Also the exit for a pemu_init that failed halfway: the tests below count on members being
    // null until acquired, so pemu_init resets nor and ctrl when getting them fails. The thread
    // must have ended before this. The 3 covers pe_counts_reg and the two registers lying right
    // behind it.
    cleanup_some_registers2(&pm->pe_counts_reg, 3);
    if (pm->buf)
        nemi_free_vmkp(pm->buf, pm->buf_size);
    if (pm->nor)
        enor_close(pm->nor);
    if (pm->ctrl)
        pxmdebug_unregister(pm->ctrl);
    kfree(pm);
}

// *out is written on success alone; each failure path releases what was acquired up to then.
int pemu_init(const struct pemu_params *p, struct pemu_state **out)
{
    struct pemu_state *pm = (struct pemu_state *)kzalloc(sizeof(*pm), GFP_KERNEL);
    char name[32];
    int rc;

    if (!pm) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40001, "", "Not able to allocate %llu bytes for ztc_pe_mgr instance creation.\n",
                     (unsigned long long)sizeof(*pm));
        return -EINVAL;
    }

    snprintf(name, sizeof(name), "pemu%.8s", p->drive_name);
    rc = pxmdebug_register(name, PEMU_FEATURE_ID, (u32)-1, p->card_no * 3, &pm->ctrl,
                           p->ident ? p->ident->log_prefix : "");
    if (rc) {
        PXMDEBUG_LOG(nullptr, 3, 'E', 0, 0x40002, "", "ztc_pe_mgr failed to initialise message logging. rc=%d\n", rc);
        pm->ctrl = nullptr;
        pemu_teardown(pm);
        return rc;
    }

    rc = enor_open(p->card_no, PEMU_NOR_PART, &pm->nor);
    if (rc) {
        pm->nor = nullptr;
        pemu_teardown(pm);
        return rc;
    }
    rc = enor_getparams(pm->nor, &pm->nor_params);
    if (rc) {
        pemu_teardown(pm);
        return rc;
    }

    pm->card_no = p->card_no;
    memcpy(pm->drive_name, p->drive_name, 8);
    pm->drive_name[8] = 0;
    // A shallow copy: dev and ident are still used by later messages and by the downgrade, so they
    // must outlive this instance.
    pm->params = *p;
    pm->ident = p->ident;
    pm->rated_pe = p->rated_pe;
    pm->num_slices = PEMU_SLICES;
    pm->num_dbs = p->num_dbs;
    pm->eb_size = p->eb_size;
    pm->seg_size = p->eb_size > PEMU_MIN_SEG_SIZE ? p->eb_size : PEMU_MIN_SEG_SIZE;
    pm->num_ebs = p->num_ebs;
    // A rating of 65536 or more does not fit the record's u16, so the low 4 bits are dropped:
    // 100000 is stored as 6250.
    pm->ignored_bits = p->rated_pe >= 65536 ? 4 : 0;
    pm->schan_shift = p->schan_shift;
    pm->chan_shift = p->chan_shift;
    pm->ebs_per_slice = p->ebs_per_slice;
    pm->ignore_limit = PEMU_IGNORE_LIMIT;
    sema_init(&pm->persist_sem, 1);
    sema_init(&pm->reg_sem, 1);     /* before the thread can look at it */
    spin_lock_init(&pm->force_lock);
    init_waitqueue_head(&pm->force_wq);

    if (!pemu_is_pow2(pm->seg_size) || !pemu_is_pow2(pm->eb_size)) {
        PEMU_LOG(pm, 3, 'E', 0x4, 0x40007, "Invalid eb size and seg size in ztc_pe_mgr\n");
        pemu_teardown(pm);
        return -EINVAL;
    }
    // An even split keeps idx / ebs_per_db below num_dbs for each valid index, and the limit of 16
    // keeps it inside the per-DB arrays.
    if (!pm->num_dbs || pm->num_dbs > PEMU_MAX_DBS || !pm->num_ebs || pm->num_ebs % pm->num_dbs) {
        pemu_teardown(pm);
        return -EINVAL;
    }
    pm->ebs_per_db = pm->num_ebs / pm->num_dbs;
    pm->eb_size_shift = pemu_log2(pm->eb_size);
    pm->seg_size_shift = pemu_log2(pm->seg_size);
    // Rounds up: 3 blocks of 1 MiB need 2 segments of 2 MiB, the second half used.
    u64 nsegs = ((u64)pm->num_ebs * pm->eb_size + pm->seg_size - 1) / pm->seg_size;
    pm->num_segs = (u32)nsegs;

    /* The enhanced partition's block is the chip's erase size less its
     * trailer: no power of two, so divide. */
    u64 nor_blk = pm->nor_params.erase_size;
    pm->segs_per_nor_blk = (u32)(nor_blk / 2);
    pm->num_nor_blks = pm->segs_per_nor_blk ? (u32)((nsegs + pm->segs_per_nor_blk - 1) / pm->segs_per_nor_blk) : 0;
    u64 avail = nor_blk ? pm->nor_params.size / nor_blk : 0;
    // The partition has to be larger than the blocks needed; an exact fit is refused too.
    if (!pm->segs_per_nor_blk || (u64)pm->num_nor_blks * nor_blk >= pm->nor_params.size) {
        PEMU_LOG(pm, 3, 'E', 0x4, 0x40008, "Insufficient EBs for ztc_pe_mgr, required %d, available %d\n",
                 (int)pm->num_nor_blks, (int)avail);
        pemu_teardown(pm);
        return -ENOSPC;
    }

    // 4 bytes per block for counts, and 10 per segment: 4 for latest, 4 for persisted, 2 for
    // image. The u16 array comes last, so the 32-bit arrays before it stay aligned.
    pm->buf_size = (size_t)pm->num_ebs * 4 + (size_t)pm->num_segs * 10;
    pm->buf = nemi_alloc_vmkp(pm->buf_size);
    if (!pm->buf) {
        PEMU_LOG(pm, 3, 'E', 0x4, 0x40009,
                 "ztc_pe_mgr initialization failed for the memory allocation attempted for : %ld bytes\n",
                 (long)pm->buf_size);
        pemu_teardown(pm);
        return -ENOMEM;
    }
    memset(pm->buf, 0, pm->buf_size);
    static_assert(sizeof(atomic_t) == 4);
    pm->counts = (atomic_t *)pm->buf;
    pm->latest = (u32 *)((u8 *)pm->buf + (size_t)pm->num_ebs * 4);
    pm->persisted = pm->latest + pm->num_segs;
    pm->image = (u16 *)(pm->persisted + pm->num_segs);

    rc = enor_read(pm->nor, pm->image, 0, (u64)pm->num_segs * 2);
    if (rc) {
        PEMU_LOG(pm, 3, 'E', 0x4, 0x40004, "Reading the persisted pe counts failed. rc=%d\n", rc);
        pemu_teardown(pm);
        return rc;
    }

    // Has to come between the read and the derivation, since a migration changes the order of
    // image.
    rc = check_and_migrate_pemu(p->dev, pm);
    if (rc) {
        pemu_teardown(pm);
        return rc;
    }
    derive_latest_from_pers(pm);

    pm->thread = kthread_run(pe_counts_thr_fn, pm, "pe_counts_thr_fn");
    if (IS_ERR(pm->thread)) {
        rc = (int)PTR_ERR(pm->thread);
        pm->thread = nullptr;
        PEMU_LOG(pm, 3, 'E', 0x4, 0x4000A, "ztc_pe_mgr thread creation failed. rc=%d\n", rc);
        pemu_teardown(pm);
        return rc;
    }

    rc = pemu_make_reg(pm, &pm->pe_counts_reg, "pe_counts", pemu_pe_count_show, pm->num_ebs);
    if (rc)
        PEMU_LOG(pm, 3, 'E', 0x4, 0x40005, "ztc_pe_mgr could not create proc entry. rc=%d.\n", rc);
    if (!rc) {
        rc = pemu_make_reg(pm, &pm->info_reg, "info", pemu_info_show, 1);
        if (rc)
            PEMU_LOG(pm, 3, 'E', 0x4, 0x4000B, "ztc_pe_mgr Info proc entry creation failed. rc=%d\n", rc);
    }
    if (!rc) {
        rc = pemu_make_reg(pm, &pm->pe_dump_reg, "pe_dump", pemu_pe_dump_show, pm->num_ebs);
        if (rc)
            PEMU_LOG(pm, 3, 'E', 0x4, 0x4000C, "ztc_pe_mgr pe_dump proc entry creation failed. rc=%d\n", rc);
    }
    if (!rc) {
        pm->reboot_nb.notifier_call = pemu_notify_reboot;
        pm->reboot_nb.priority = 0;
        rc = register_reboot_notifier(&pm->reboot_nb);
        if (rc)
            PEMU_LOG(pm, 3, 'E', 0x4, 0x4000D, "PEMU reboot notifier registration failed. rc=%d\n", rc);
    }
    // The thread is already running on pm at this point and must be stopped before the memory
    // goes. The notifier was the last thing registered, so there is none to remove here.
    if (rc) {
        kthread_stop(pm->thread);
        pemu_teardown(pm);
        return rc;
    }

    *out = pm;
    return 0;
}

void pemu_shutdown(struct pemu_state *pm)
{
    if (!pm)
        return;
    // The notifier goes first, so that a reboot cannot start a pass on an instance being taken
    // down.
    unregister_reboot_notifier(&pm->reboot_nb);
    kthread_stop(pm->thread);
    // The thread's closing pass uses the normal threshold; this one also writes smaller rises
    // where counts are stored at full scale.
    scan_and_persist_ec_counts(pm, 1);
    /* a force caught by the stop has no thread left to answer it */
    if (pm->force.load()) {
        pm->force.store(0);
        wake_up_all(&pm->force_wq);
    }
    // A woken caller still takes force_lock to clear force_busy, so pm may not be freed until that
    // has happened.
    spin_lock(&pm->force_lock);
    bool waiting = pm->force_busy;
    spin_unlock(&pm->force_lock);
    while (waiting) {
        schedule_timeout_uninterruptible(1);
        spin_lock(&pm->force_lock);
        waiting = pm->force_busy;
        spin_unlock(&pm->force_lock);
    }
    pemu_teardown(pm);
}
