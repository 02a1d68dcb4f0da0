/* Secure erase: the FTL taken down, every erase block of the zone erased
 * (PURGE: erased, written with a pattern and erased again), optionally read
 * back. Unit failures are counted in the caller's record and never stop a
 * pass; a failed set-up stops it and is what the command returns. */
#include "ftl/bdev/mgmt/bdev_serase.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/src/core/ftl_ndm.h"
#include "kplat/mem.h"
#include "kplat/uaccess.h"

// Erases a whole zone for CLEAR, or erases, overwrites and erases it again for PURGE, with an
// optional read-back at the end. Each pass reuses a single early request for all its submits and
// adds to the counters in one caller record, which is copied back when the command ends. The erase
// pass comes first because it also takes the FTL down; the pattern write and the verify rely on
// that. Planes already known as bad are counted apart from units that fail.
#define SERASE_ERASE_NIO_FLAGS NIO_FLAG_SKIP_FACTORY_BB
#define SERASE_WRITE_NIO_FLAGS NIO_FLAG_NO_DIRECT_DMA
#define SERASE_READ_NIO_FLAGS (NIO_FLAG_NO_DIRECT_DMA | NIO_FLAG_RD_CONSOLIDATE)

static const char *serase_sn(const struct pxm_bdev *bd)
{
    return bd->params.serial_number ? bd->params.serial_number : "";
}

// The low four bits hold the code compared here; 0 means that the unit succeeded.
static u32 unit_code(const struct iounit *u)
{
    return u->p0_status & 0x0F;
}

// Requests are reused from submit to submit. Without this, an old status would be counted again
// and an old skip mask would apply to a different block. Offset, length and descriptor are left
// for the caller to set.
static void unit_reset(struct iounit *u)
{
    u->flags = 0;
    u->skip_slice_mask[0] = u->skip_slice_mask[1] = 0;
    u->p0_status = u->p1_status = 0;
    u->p0_det_status = u->p1_det_status = 0;
}

/* Planes the zone's erase blocks have: two per column. */
static u32 zone_planes(const struct pxm_bdev *bd)
{
    // A column count of zero or less yields no planes, and the result is capped at the size of the
    // per-plane tables.
    const u64 n = 2 * (u64)(bd->params.mbi > 0 ? bd->params.mbi : 0);
    return n < SERASE_MAX_PLANES ? (u32)n : SERASE_MAX_PLANES;
}

// Counts the planes of one erase block that carry the factory code; grown bad ones are left out.
// offset must be the start of an erase block. A failed query counts as no bad planes, and a given
// mask is written in any case, with 0 if there are none.
int num_factory_bb(struct pxm_bdev *bd, u64 offset, u16 *mask)
{
    struct ndm_bb_result res = {};
    u16 m = 0;
    int n = 0;
    if (ndm_block_is_bad(bd->zone, (s64)offset, (s64)bd->params.erase_block_size, &res) > 0)
        for (u32 p = 0; p < SERASE_MAX_PLANES; p++)
            if ((res.lane_mask & (1u << p)) && res.codes[p] == SERASE_FACTORY_BB_CODE) {
                m |= (u16)(1u << p);
                n++;
            }
    if (mask)
        *mask = m;
    return n;
}

static void erase_units_fill(struct pxm_bdev *bd, struct nio *io, const u64 *offs, u32 n,
                             struct qftl_secure_erase *rec)
{
    io->op = NIO_OP_ERASE;
    io->flags = SERASE_ERASE_NIO_FLAGS;
    io->cnt = (s32)n;
    io->status = 0;
    for (u32 i = 0; i < n; i++) {
        struct iounit *u = &io->iou[i];
        unit_reset(u);
        u->offset = offs[i];
        u->len = (s32)bd->params.erase_block_size;
        // Counted in planes and before the submit, so the figure does not depend on how the erase
        // ends.
        rec->num_erase_skip_factorybb += (u32)num_factory_bb(bd, offs[i], nullptr);
    }
}

// Called only after a submit reported an error, to find out which units caused it. A grown bad
// block counts as skipped, any other non-zero code as a failure, once per unit.
static void erase_units_check(struct pxm_bdev *bd, const char *op, struct nio *io, int rc,
                              struct qftl_secure_erase *rec)
{
    for (s32 i = 0; i < io->cnt; i++) {
        const struct iounit *u = &io->iou[i];
        const u32 st = unit_code(u);
        if (!st)
            continue;
        if (st == SERASE_GROWN_BB_STATUS) {
            rec->num_erase_skip_grownbb++;
            if (rec->verbose)
                PXM_ERR(bd->dbg, "Admin %s for device ztc%s failed (ERASE) at offset %llu len %llu error %d\n", op,
                        bd->params.name, (unsigned long long)u->offset,
                        (unsigned long long)bd->params.erase_block_size, rc);
        } else {
            rec->num_erase_failure++;
        }
    }
}

// Returns an error only when the set-up fails; erase failures show up in the record alone. op
// merely names the command in the log.
int pxm_admin_erase_all(struct pxm_bdev *bd, const char *op, struct qftl_secure_erase *rec)
{
    const struct ndm_zone_params *zp = &bd->params;
    const u64 Z = zp->size, E = zp->erase_block_size;
    struct early_iorp rp = {};
    rp.op = NIO_OP_ERASE;
    rp.num_iounits = 2;
    struct nio *io = nullptr;
    // The request is obtained before the FTL is taken down, so if none can be had the device keeps
    // running. An erase block size of 0 is refused here, ahead of the division below.
    int rc = E ? ndm_get_early_io(bd->zone, &rp, &io) : -EINVAL;
    if (rc) {
        PXM_ERR(bd->dbg, "Admin %s for device ztc%s failed (ERASE) at offset %llu len %llu error %d\n", op,
                zp->name, 0ull, (unsigned long long)Z, rc);
        return rc;
    }
    rc = downgrade_to_limited_ftl(bd, QFTL_STATE_NOT_READY);
    if (!rc)
        rc = ndm_notify_zone_secure_erase(bd->zone);
    if (rc) {
        ndm_put_early_io(io);
        return rc;
    }
    /* Two erase blocks per submit, one from each half of the zone. The
     * halves are counted in erase blocks, so an odd count leaves the last
     * one to a submit of its own. */
    const u64 n = Z / E, half = n / 2;
    // With five erase blocks half is 2: the pairs are 0 and 2, then 1 and 3, and block 4 is erased
    // by the single submit after the loop.
    for (u64 k = 0; k < half; k++) {
        const u64 offs[2] = {k * E, (half + k) * E};
        erase_units_fill(bd, io, offs, 2, rec);
        const int r = ndm_submit_io(io, 0);
        if (r)
            erase_units_check(bd, op, io, r, rec);
    }
    if (n % 2) {
        const u64 last = (n - 1) * E;
        erase_units_fill(bd, io, &last, 1, rec);
        const int r = ndm_submit_io(io, 0);
        if (r)
            erase_units_check(bd, op, io, r, rec);
    }
    ndm_put_early_io(io);
    return 0;
}

static void verify_unit_failed(struct pxm_bdev *bd, const struct iounit *u, struct qftl_secure_erase *rec)
{
    rec->num_read_failure++;
    PXM_INFO(bd->dbg, "Read operation for device ztc%s failed at offset 0x%llx error %d\n", bd->params.name,
             (unsigned long long)u->offset, -EINVAL);
}

static void verify_unit_check(struct pxm_bdev *bd, const struct iounit *u, const struct ndm_bb_result *bb,
                              struct qftl_secure_erase *rec)
{
    // With no bad plane in the erase block the unit's overall status decides, and it has to be the
    // erased code; a read that returns data counts as a failure.
    if (!bb->lane_mask) {
        if (unit_code(u) != SERASE_ERASED_STATUS)
            verify_unit_failed(bd, u, rec);
        return;
    }
    const u8 *det = reinterpret_cast<const u8 *>(&u->p0_det_status);
    /* Only the planes the zone has: the others never carry a status. */
    for (u32 p = 0; p < zone_planes(bd); p++) {
        // With bad planes the overall status says too little, so each plane is judged by its own
        // detail byte. If plane 1 of two is factory bad, plane 0 must read as erased and plane 1
        // counts as skipped. One read unit can therefore add to several counters, and a bad plane
        // is counted again for each unit read from its block.
        if (!(bb->lane_mask & (1u << p))) {
            if ((det[p] & 0x0F) != SERASE_ERASED_STATUS)
                verify_unit_failed(bd, u, rec);
        } else if (bb->codes[p] == SERASE_FACTORY_BB_CODE) {
            rec->num_read_skip_factorybb++;
        } else {
            rec->num_read_skip_grownbb++;
        }
    }
}

// Reads the data part of every write block and expects to find it erased. It runs after a
// successful erase pass, with the FTL already down.
int pxm_admin_verify_erase_all(struct pxm_bdev *bd, struct qftl_secure_erase *rec)
{
    const struct ndm_zone_params *zp = &bd->params;
    const u64 Z = zp->size, E = zp->erase_block_size, W = zp->write_block_size, R = zp->read_block_size;
    const u64 X = zp->reserved_read_blocks;
    const u32 n = R && W > X * R ? (u32)((W - X * R) / R) : 0;
    struct nio *io = nullptr;
    u8 *buf = nullptr;
    // The erase block must be a whole number of write blocks, because the bad-block answer is
    // fetched once per erase block and reused for the write blocks inside it.
    int rc = n && E >= W && E % W == 0 ? 0 : -EINVAL;
    if (!rc) {
        struct early_iorp rp = {};
        rp.op = NIO_OP_READ;
        rp.num_iounits = (s32)n;
        rp.num_bufs = (s32)n;
        rc = ndm_get_early_io(bd->zone, &rp, &io);
    }
    if (!rc) {
        buf = (u8 *)kzalloc(W, GFP_KERNEL);
        if (!buf)
            rc = -ENOMEM;
    }
    struct ndm_bb_result bb = {};
    u64 at = 0;
    for (u64 j = 0; !rc && j < Z / W; j++) {
        at = j * W;
        // With 4 MiB erase blocks and 1 MiB write blocks this asks at j = 0, 4, 8 and so on.
        if (j % (E / W) == 0) {
            memset(&bb, 0, sizeof(bb));
            rc = ndm_block_is_bad(bd->zone, (s64)at, (s64)E, &bb);
            if (rc < 0)
                break;
            // An answer of 0 means the block is good, so the record is emptied and
            // verify_unit_check takes its short path.
            if (!rc)
                memset(&bb, 0, sizeof(bb));
            // A positive answer only says "bad block". Left in rc it would end the loop and be
            // returned as the result of the pass.
            rc = 0;
        }
        io->op = NIO_OP_READ;
        io->flags = SERASE_READ_NIO_FLAGS;
        io->cnt = (s32)n;
        io->status = 0;
        io->bytes = (u32)(n * R);
        for (u32 i = 0; i < n; i++) {
            struct iounit *u = &io->iou[i];
            unit_reset(u);
            u->offset = at + (u64)i * R;
            u->len = (s32)R;
            u->comp_word = 0xFFFF;
            io->iodesc[i].addr = (u64)(uintptr_t)(buf + (u64)i * R);
            io->iodesc[i].len = (s32)R;
            u->iodesc = &io->iodesc[i];
        }
        /* An erased page fails the read: the statuses are the answer. */
        (void)ndm_submit_io(io, 0);
        for (u32 i = 0; i < n; i++)
            verify_unit_check(bd, &io->iou[i], &bb, rec);
    }
    if (rc)
        PXM_ERR(bd->dbg, "Admin Verify for device ztc%s failed at offset 0x%llx len %llu error %d\n", zp->name, 0ull,
                (unsigned long long)Z, rc);
    kfree(buf);
    if (io)
        ndm_put_early_io(io);
    return rc;
}

/* Both planes of a pair go together: a column writes both or neither. */
static u16 widen_pairs(u16 m)
{
    // Plane 2 alone (0x04) becomes 0x0C, and plane 1 alone (0x02) becomes 0x03.
    return (u16)(m | ((m & 0x5555) << 1) | ((m & 0xAAAA) >> 1));
}

// Fills the zone with the pattern in rounds. Each round writes the write block at the same
// position in every du through one request of up to D units. Like the erase pass, it returns only
// set-up errors and leaves failed units to the counters.
static int purge_write(struct pxm_bdev *bd, struct qftl_secure_erase *rec)
{
    const struct ndm_zone_params *zp = &bd->params;
    const u64 Z = zp->size, E = zp->erase_block_size, W = zp->write_block_size;
    const u64 X = zp->reserved_read_blocks, R = zp->read_block_size, D = zp->num_dus;
    const u64 I = zp->mbi > 0 ? (u64)zp->mbi : 0;
    const u64 L = W > X * R ? W - X * R : 0;
    struct nio *io = nullptr;
    u8 *buf = nullptr;
    int rc = D && I && L && E ? 0 : -EINVAL;
    if (!rc) {
        struct early_iorp rp = {};
        rp.op = NIO_OP_WRITE;
        rp.num_iounits = (s32)D;
        rp.num_bufs = (s32)D;
        rc = ndm_get_early_io(bd->zone, &rp, &io);
    }
    if (!rc) {
        // One buffer is enough: all units write the same pattern, so their descriptors point at
        // the same memory.
        buf = (u8 *)kmalloc(L, GFP_KERNEL);
        if (buf)
            memset(buf, SERASE_PATTERN, L);
        else
            rc = -ENOMEM;
    }
    if (rc) {
        PXM_ERR(bd->dbg, "Admin PURGE for device ztc%s failed (WRITE) at offset %llu len %llu error %d\n", zp->name,
                0ull, (unsigned long long)Z, rc);
        // Only the request can need releasing: the buffer is allocated last, so on this path there
        // is none.
        if (io)
            ndm_put_early_io(io);
        return rc;
    }
    const u64 S = Z / D;
    // One bit for each plane the zone has: two columns give 0x0F.
    const u16 all = (u16)((1u << (2 * I < SERASE_MAX_PLANES ? 2 * I : SERASE_MAX_PLANES)) - 1);
    for (u64 r = 0; r < S / W; r++) {
        s32 cnt = 0;
        u32 bytes = 0;
        for (u64 d = 0; d < D; d++) {
            // Indexed by cnt, not d: a du that is left out does not advance cnt, so the next one
            // takes over its slot and the submitted units stay contiguous.
            struct iounit *u = &io->iou[cnt];
            struct iodesc *desc = &io->iodesc[cnt];
            const u64 off = r * W + d * S;
            unit_reset(u);
            u->len = (s32)L;
            desc->addr = (u64)(uintptr_t)buf;
            desc->len = (s32)L;
            u16 m = 0;
            // Bad blocks are recorded per erase block, so the write offset is rounded down to the
            // start of its block.
            if (num_factory_bb(bd, off - off % E, &m)) {
                const u16 w = widen_pairs(m);
                const u32 c = (u32)__builtin_popcount(w);
                // Each skipped pair removes one column's share. With L = 1040384 and four columns
                // a share is 260096, so one bad plane widens to 0x0C, c is 2 and 780288 bytes
                // remain. The descriptor must shrink with the unit.
                u->len -= (s32)((c / 2) * (L / I));
                desc->len = u->len;
                u->flags |= IOU_FLAG_SKIP_SLICE;
                u->skip_slice_mask[0] = (u8)w;
                // Counted after widening, so a single bad plane adds 2: its partner is not written
                // either.
                rec->num_write_skip_factorybb += c;
                // Nothing in this block can be written, so it gets no unit, though its planes have
                // been counted.
                if ((w & all) == all)
                    continue;
            }
            u->offset = off;
            u->iodesc = desc;
            bytes += (u32)u->len;
            cnt++;
        }
        // Each du's block was left out in this round, so there is nothing to submit.
        if (!cnt)
            continue;
        io->op = NIO_OP_WRITE;
        io->flags = SERASE_WRITE_NIO_FLAGS;
        io->cnt = cnt;
        io->status = 0;
        io->bytes = bytes;
        const int res = ndm_submit_io(io, 0);
        // Unit statuses are looked at only if the request as a whole reported an error.
        if (!res)
            continue;
        for (s32 i = 0; i < cnt; i++) {
            const struct iounit *u = &io->iou[i];
            const u32 st = unit_code(u);
            if (st == SERASE_GROWN_BB_STATUS) {
                rec->num_write_skip_grownbb++;
                if (rec->verbose)
                    PXM_ERR(bd->dbg, "Admin PURGE for device ztc%s failed (WRITE) at offset %llu len %llu error %d\n",
                            zp->name, (unsigned long long)u->offset, (unsigned long long)W, res);
            } else if (st) {
                rec->num_write_failure++;
            }
        }
    }
    kfree(buf);
    ndm_put_early_io(io);
    return 0;
}

/* The record back to the caller: its failure, else the operation's. */
static int serase_copy_back(void __user *arg, const struct qftl_secure_erase *rec, int rc)
{
    if (copy_to_user(arg, rec, sizeof(*rec)))
        return -EFAULT;
    return rc;
}

int pxm_admin_clear(struct pxm_bdev *bd, void __user *arg)
{
    struct qftl_secure_erase rec;
    if (copy_from_user(&rec, arg, sizeof(rec)))
        return -EFAULT;
    rec.num_erase_failure = 0;
    rec.num_erase_skip_factorybb = 0;
    PXM_IMP(bd->dbg, "SN %s: INFO. Admin CLEAR for device ztc%s started\n", serase_sn(bd), bd->params.name);
    int rc = pxm_admin_erase_all(bd, "CLEAR", &rec);
    // The read-back makes sense only after an erase pass that ran; if its set-up failed, that
    // error goes to the caller instead.
    if (!rc && rec.verify)
        rc = pxm_admin_verify_erase_all(bd, &rec);
    if (rec.verify)
        PXM_IMP(bd->dbg,
                "Admin CLEAR for device ztc%s ended. Read  skipped (factory badblock) %d Read  skipped (grown "
                "badblock) %d Read  failed %d Erase skipped (factory badblock) %d Erase skipped (grown badblock) %d "
                "Erase failed %d\n",
                bd->params.name, rec.num_read_skip_factorybb, rec.num_read_skip_grownbb, rec.num_read_failure,
                rec.num_erase_skip_factorybb, rec.num_erase_skip_grownbb, rec.num_erase_failure);
    else
        PXM_IMP(bd->dbg,
                "SN %s: INFO. Admin CLEAR for device ztc%s ended. Erase skipped (factory badblock) %d Erase skipped "
                "(grown badblock) %d Erase failed %d\n",
                serase_sn(bd), bd->params.name, rec.num_erase_skip_factorybb, rec.num_erase_skip_grownbb,
                rec.num_erase_failure);
    /* A set-up that failed is the answer, not a record of zero counts. */
    return serase_copy_back(arg, &rec, rc);
}

int pxm_admin_purge(struct pxm_bdev *bd, void __user *arg)
{
    struct qftl_secure_erase rec;
    if (copy_from_user(&rec, arg, sizeof(rec)))
        return -EFAULT;
    rec.num_erase_failure = 0;
    rec.num_write_failure = 0;
    rec.num_erase_skip_factorybb = 0;
    rec.num_write_skip_factorybb = 0;
    PXM_IMP(bd->dbg, "SN %s: INFO. Admin PURGE for device ztc%s started\n", serase_sn(bd), bd->params.name);
    // The order is fixed: flash pages must be erased before the pattern can be programmed, and the
    // second erase removes the pattern. A failed set-up in one pass keeps the later ones from
    // running.
    int rc = pxm_admin_erase_all(bd, "PURGE", &rec);
    if (!rc)
        rc = purge_write(bd, &rec);
    if (!rc) {
        // The second erase starts its counters afresh, so after a full run the record shows the
        // erase figures of the final pass, while those of the write pass are kept.
        rec.num_erase_failure = 0;
        rec.num_erase_skip_factorybb = 0;
        rec.num_erase_skip_grownbb = 0;
        rc = pxm_admin_erase_all(bd, "PURGE", &rec);
    }
    if (!rc && rec.verify)
        rc = pxm_admin_verify_erase_all(bd, &rec);
    if (rec.verify)
        PXM_IMP(bd->dbg,
                "Admin PURGE for device ztc%s ended. Read  skipped (factory badblock) %d Read  skipped (grown "
                "badblock) %d Read  failed %d Write skipped (factory badblock) %d Write skipped (grown badblock) %d "
                "Write failed %d Erase skipped (factory badblock) %d Erase skipped (grown badblock) %d Erase failed "
                "%d\n",
                bd->params.name, rec.num_read_skip_factorybb, rec.num_read_skip_grownbb, rec.num_read_failure,
                rec.num_write_skip_factorybb, rec.num_write_skip_grownbb, rec.num_write_failure,
                rec.num_erase_skip_factorybb, rec.num_erase_skip_grownbb, rec.num_erase_failure);
    else
        PXM_IMP(bd->dbg,
                "SN %s: INFO. Admin PURGE for device ztc%s ended. Write skipped (factory badblock) %d Write skipped "
                "(grown badblock) %d Write failed %d Erase skipped (factory badblock) %d Erase skipped (grown "
                "badblock) %d Erase failed %d\n",
                serase_sn(bd), bd->params.name, rec.num_write_skip_factorybb, rec.num_write_skip_grownbb,
                rec.num_write_failure, rec.num_erase_skip_factorybb, rec.num_erase_skip_grownbb,
                rec.num_erase_failure);
    return serase_copy_back(arg, &rec, rc);
}
