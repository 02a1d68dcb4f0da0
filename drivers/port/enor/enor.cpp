/* The NOR partition layer: per card and partition id an open handle with
 * byte-addressed read, write and erase over the chip driver. Enhanced
 * partitions keep every LEB in a PEB with a trailer and rewrite it through a
 * spare PEB, so a power loss leaves the old or the new copy. */
#include "port/enor/enor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/src/module/nemi_util.h"

// enor_prepare_part looks a row up by partition id as the array index and never reads its id
// column, so rows must stay in id order, one for each of the ENOR_MAX_PARTS ids. The cap column
// picks the operation table and the layout. The last column is only the starting value of
// write_allowed: the rows with 0 refuse enor_write until enor_ioctl sets bit 0.
const struct enor_part_row enor_part_info[ENOR_MAX_PARTS] = {
    {0, 0, 0},                  /* primary firmware image */
    {1, 0, 0},                  /* v2_secondary_image */
    {2, ENOR_CAP_ENHANCED, 1},  /* pecounts */
    {3, 0, 1},                  /* bb */
    {4, 0, 1},                  /* dieid */
    {5, 0, 0},                  /* corvel_image */
    {6, 0, 1},                  /* serial_info */
    {7, ENOR_CAP_ENHANCED, 1},  /* vformat */
    {8, ENOR_CAP_ENHANCED, 1},  /* diags */
    {9, 0, 1},                  /* hw_bad_block */
    {10, 0, 1},                 /* oem_info */
    {11, 0, 0},                 /* option_rom */
};

// Handles given out by enor_open point straight into this array, so entries are never moved or
// freed. Static storage starts as zero, which makes a card that was never loaded read as not
// ready.
struct enor_device enor_devices[ENOR_MAX_GWS];

// Guards the three callback variables below and the step that makes a card ready or takes that
// back, so that registering and loading can't miss each other. The callbacks run with it held and
// so must not call enor_register_cb or enor_unregister_cb, which would wait for it forever.
static DEFINE_MUTEX(init_cb_mutex);
static enor_cb_t enor_init_fn;
static enor_cb_t enor_cleanup_fn;
static void *enor_cb_data;

// The capability bit decides more than the operation table: the maps and tmp_buf exist only where
// it is set, so code that touches l2p or peb_info asks here first.
static bool enor_is_enhanced(const struct enor_part *p)
{
    return p->cap & ENOR_CAP_ENHANCED;
}

/* ---- Normal partitions ---------------------------------------------------- */

static int normal_part_read(struct enor_part *p, void *buf, u64 off, u64 len)
{
    return p->chip_ops->read(p->chip, buf, off, len);
}

// Programs the given range as it is, with no erase beforehand and no spare copy. The caller has to
// prepare the flash through enor_erase, and a power loss halfway leaves a partly written range.
static int normal_part_write(struct enor_part *p, const void *buf, u64 off, u64 len)
{
    return p->chip_ops->program(p->chip, buf, off, len);
}

static int normal_part_erase(struct enor_part *p, u64 off, u64 len)
{
    return p->chip_ops->erase(p->chip, off, len);
}

/* A chip without a word program takes no non-buffered write. */
int enor_normal_part_nonbuf_write(struct enor_part *p, const void *buf, u64 off, u64 len)
{
    // Tested on each call because the chip driver's table may leave this entry null, while the
    // entry in normal_part_fns is set for every normal partition.
    if (!p->chip_ops->word_program)
        return -EOPNOTSUPP;
    return p->chip_ops->word_program(p->chip, buf, off, len);
}

static const struct enor_part_ops normal_part_fns = {normal_part_read, normal_part_write, normal_part_erase,
                                                     enor_normal_part_nonbuf_write};

/* ---- Enhanced partitions ---------------------------------------------------- */

static const struct enor_part_ops enh_part_fns = {enor_enh_part_read, enor_enh_part_write, enor_enh_part_erase,
                                                  nullptr};

// The trailer takes the last 40 bytes of a PEB. tmp_buf holds one whole PEB, so data and trailer
// are read and programmed together in one call; the pointer is valid only while the partition's
// lock keeps others off the buffer.
static struct enor_peb_trailer *enor_buf_trailer(struct enor_part *p)
{
    return (struct enor_peb_trailer *)(p->tmp_buf + p->leb_size);
}

// -1 passes because an unmapped LEB is a normal state; callers must still treat it apart before
// they multiply it into a flash offset.
static bool enor_peb_ok(const struct enor_part *p, s32 peb)
{
    return peb == -1 || (peb >= 0 && (u32)peb < p->peb_count);
}

// Fetches the whole PEB even for a few bytes, since the checksum covers the full LEB and can't be
// checked on a part of it. The caller holds the partition's lock, as tmp_buf is shared, and has
// checked the range, so that leb is below leb_count and off + len stays within the LEB.
static int enor_read_one_eb(struct enor_part *p, u32 leb, u8 *buf, u64 off, u64 len)
{
    s32 peb = p->l2p[leb].peb;

    if (!enor_peb_ok(p, peb)) {
        PXM_ERR(nullptr, "Read on an invalid peb %d on NOR for Device %d, part %d.\n", peb, p->dev->id, p->id);
        return -EINVAL;
    }
    // A LEB that was never written has no PEB and reads as zeros, not as the all ones of erased
    // flash. enor_write_one_eb fills the rest of a new LEB with zeros too, so both views agree.
    if (peb == -1) {
        memset(buf, 0, len);
        return 0;
    }
    u64 nor_off = (u64)peb * p->peb_size;
    int rc = p->chip_ops->read(p->chip, p->tmp_buf, nor_off, p->peb_size);
    if (rc) {
        PXM_ERR(nullptr, "Read failed on NOR at off %llu, size %llu with err %d for device %d, partition %d.\n",
                (unsigned long long)nor_off, (unsigned long long)p->peb_size, rc, p->dev->id, p->id);
        return rc;
    }
    u32 want = enor_buf_trailer(p)->data_crc;
    u32 got = nemi_crc32_le(0, p->tmp_buf, p->leb_size);
    // On a mismatch the caller's buffer is left untouched for this LEB; pieces of the same request
    // that came earlier have already been copied.
    if (want != got) {
        PXM_ERR(nullptr,
                "Read Failed due to CRC mismatch. leb %d, peb %d, device %d, part %d(expected 0x%x found 0x%x).\n",
                leb, peb, p->dev->id, p->id, want, got);
        return -ENODATA;
    }
    memcpy(buf, p->tmp_buf + off, len);
    return 0;
}

// Builds the new image of the LEB in tmp_buf, erases a spare PEB, programs image and trailer there
// and only then switches the map. Any error before the switch leaves l2p pointing to the old PEB,
// so the old data stays readable. The caller holds the partition's lock. The guarantee is for one
// LEB: a request over several can end with some new and some old.
static int enor_write_one_eb(struct enor_part *p, u32 leb, const u8 *buf, u64 off, u64 len)
{
    s32 old = p->l2p[leb].peb;

    if (!enor_peb_ok(p, old)) {
        PXM_ERR(nullptr, "Invalid PEB %d for LEB %d as per the mapping table for device %d, part %d.\n", old, leb,
                p->dev->id, p->id);
        PXM_ASSERT(0);
    }

    s32 spare = -1;
    // Starts at next_spare and wraps, which spreads the erases over the PEBs instead of wearing
    // out the lowest one. With 4 PEBs, next_spare 3 and only PEB 1 spare, it tries 3, 0, 1 and
    // then sets next_spare to 2. A spare should always turn up, because there is one PEB more than
    // there are LEBs and a LEB holds at most one.
    for (u32 i = 0; i < p->peb_count; i++) {
        u32 cand = ((u32)p->next_spare + i) % p->peb_count;
        if (p->peb_info[cand] == ENOR_PEB_SPARE) {
            spare = (s32)cand;
            break;
        }
    }
    if (spare < 0) {
        PXM_ERR(nullptr, "Write on LEB %d on device %d part %d could not find a spare PEB.\n", leb, p->dev->id,
                p->id);
        return -ENOSPC;
    }
    // Moved on before the erase and the program, so after a failure the next write begins its
    // search at another PEB. The failed one stays marked spare and comes up again later.
    p->next_spare = (s32)(((u32)spare + 1) % p->peb_count);

    // A write of the whole LEB needs nothing from the old copy and skips this read. It therefore
    // succeeds even where the old copy fails its checksum, while a partial write there returns
    // -ENODATA, since the bytes it must keep can't be relied on.
    if (len < p->leb_size) {
        p->stats.rmw++;
        if (old == -1) {
            memset(p->tmp_buf, 0, p->leb_size);
        } else {
            u64 old_off = (u64)old * p->peb_size;
            int rc = p->chip_ops->read(p->chip, p->tmp_buf, old_off, p->peb_size);
            if (rc) {
                PXM_ERR(nullptr, "Write on LEB %d failed due to RMW read failure at NOR offset %ld. Error %d device %d "
                        "part %d.\n", leb, (long)old_off, rc, p->dev->id, p->id);
                return rc;
            }
            if (nemi_crc32_le(0, p->tmp_buf, p->leb_size) != enor_buf_trailer(p)->data_crc) {
                PXM_ERR(nullptr, "Write on LEB %d failed due to RMW CRC read failure at NOR offset %ld. Device %d "
                        "part %d.\n", leb, (long)old_off, p->dev->id, p->id);
                return -ENODATA;
            }
        }
    }
    memcpy(p->tmp_buf + off, buf, len);

    // From here tmp_buf holds the merged data. The trailer must be filled after the memcpy above,
    // as data_crc is taken over the final LEB contents.
    struct enor_peb_trailer *t = enor_buf_trailer(p);
    // The reserved bytes have to be set because trailer_crc covers them; tmp_buf may still hold
    // the trailer of an earlier PEB.
    memset(t, 0, sizeof(*t));
    t->data_crc = nemi_crc32_le(0, p->tmp_buf, p->leb_size);
    t->version = ENOR_TRAILER_VERSION;
    t->leb = leb;
    // The number goes up even if the erase or program below fails. A gap does no harm, as
    // enor_build_l2p only compares which copy has the greater one.
    t->seq = ++p->l2p[leb].seq;     /* a new LEB's all ones wraps to 0 */
    // Covers the 32 bytes ahead of trailer_crc: four u32 fields and the 16 reserved bytes. The
    // magic lies behind it and is not included, so enor_build_l2p tests that by itself.
    t->trailer_crc = nemi_crc32_le(0, t, offsetof(struct enor_peb_trailer, trailer_crc));
    t->magic = ENOR_TRAILER_MAGIC;

    u64 new_off = (u64)spare * p->peb_size;
    int rc = p->chip_ops->erase(p->chip, new_off, p->peb_size);
    if (rc) {
        PXM_ERR(nullptr, "Erase failed on NOR at off %llu, size %llu with err %d for device %d, partition %d.\n",
                (unsigned long long)new_off, (unsigned long long)p->peb_size, rc, p->dev->id, p->id);
        return rc;
    }
    p->stats.peb_erases++;
    // Once this succeeds the flash holds two good copies of the LEB, and the higher seq decides
    // for the new one if power is lost before the next write.
    rc = p->chip_ops->program(p->chip, p->tmp_buf, new_off, p->peb_size);
    if (rc) {
        PXM_ERR(nullptr, "Write failed on NOR at off %llu, size %llu with err %d for device %d, partition %d.\n",
                (unsigned long long)new_off, (unsigned long long)p->peb_size, rc, p->dev->id, p->id);
        return rc;
    }

    /* Only now may the old copy be reused: until here it is the one a
     * rebuild after a power loss finds. */
    p->peb_info[spare] = ENOR_PEB_USED;
    // The old PEB is released in memory only and keeps its trailer on flash until a later write
    // erases it. That is why a rebuild has to cope with two copies of one LEB.
    p->l2p[leb].peb = spare;
    if (old != -1)
        p->peb_info[old] = ENOR_PEB_SPARE;
    return 0;
}

/* Splits a request into its LEB pieces: the first from the offset to the end
 * of its LEB, whole LEBs, then the start of the last one. */
template <typename Buf, typename Fn>
static int enor_enh_split(struct enor_part *p, Buf *buf, u64 off, u64 len, Fn one)
{
    // Needed apart from saving work: with off 0 and len 0 the end computed below would wrap to a
    // huge number.
    if (!len)
        return 0;
    // With 64 KiB PEBs a LEB has 65496 bytes. A request at offset 65490 for 10 bytes gives first 0
    // and last 65499 / 65496 = 1: 6 bytes at the end of LEB 0, then 4 bytes at the start of LEB 1.
    u32 first = (u32)(off / p->leb_size), last = (u32)((off + len - 1) / p->leb_size);
    u64 done = 0;
    for (u32 leb = first; leb <= last; leb++) {
        u64 in_leb = leb == first ? off % p->leb_size : 0;
        u64 n = std::min<u64>(p->leb_size - in_leb, len - done);
        int rc = one(p, leb, buf + done, in_leb, n);
        // Stops at the first LEB that fails. Those before it stay read or written, and the caller
        // isn't told how far the request came.
        if (rc)
            return rc;
        done += n;
    }
    return 0;
}

int enor_enh_part_read(struct enor_part *p, void *buf, u64 off, u64 len)
{
    return enor_enh_split(p, (u8 *)buf, off, len, enor_read_one_eb);
}

int enor_enh_part_write(struct enor_part *p, const void *buf, u64 off, u64 len)
{
    return enor_enh_split(p, (const u8 *)buf, off, len, enor_write_one_eb);
}

// Enhanced partitions have no erase of their own; enor_write_one_eb erases the spare PEB as part
// of each write. A request in range still passes through enor_erase and is counted there as an
// erase error.
int enor_enh_part_erase(struct enor_part *p, u64 off, u64 len)
{
    (void)p;
    (void)off;
    (void)len;
    return -ENOSYS;
}

/* ---- Load ----------------------------------------------------------------------- */

static void enor_free_maps(struct enor_part *p)
{
    kfree(p->tmp_buf);
    kfree(p->l2p);
    kfree(p->peb_info);
    p->tmp_buf = nullptr;
    p->l2p = nullptr;
    p->peb_info = nullptr;
}

// May sleep because of GFP_KERNEL, and returns memory with undefined contents, so the caller has
// to set up the maps before use.
static void *enor_alloc(struct enor_part *p, const char *what, u64 size)
{
    void *m = kmalloc(size, GFP_KERNEL);
    if (!m)
        PXM_ERR(nullptr, "ENOR Init memory allocation failed. Device %d Part %d Component %s size %lld.\n",
                p->dev->id, p->id, what, (long long)size);
    return m;
}

// Recovers the map from the trailers alone, with no table stored on flash. It expects every l2p
// entry unmapped and peb_info all zero, that is used, and marks as spare each PEB that ends up
// without a LEB. The data checksum isn't looked at here; a read finds such damage later.
static int enor_build_l2p(struct enor_part *p)
{
    for (u32 i = 0; i < p->peb_count; i++) {
        struct enor_peb_trailer t;
        int rc = p->chip_ops->read(p->chip, &t, (u64)i * p->peb_size + p->leb_size, sizeof(t));
        if (rc) {
            PXM_ERR(nullptr, "ENOR L2P prepare failed for Device %d Part %d with error %d.\n", p->dev->id, p->id, rc);
            return rc;
        }
        // An erased PEB reads as all ones and so has no magic. It is no copy and drops through to
        // the spare mark at the end of the loop.
        bool copy = t.magic == ENOR_TRAILER_MAGIC && t.version == ENOR_TRAILER_VERSION;
        // A trailer with the right magic and version but a wrong checksum fails the load instead
        // of counting as spare. The error goes up to enor_init, which then takes down the whole
        // card.
        if (copy && nemi_crc32_le(0, &t, offsetof(struct enor_peb_trailer, trailer_crc)) != t.trailer_crc) {
            PXM_ERR(nullptr, "ENOR L2P prepare failed due to CRC error on PEB %d Device %d Part %d.\n", i, p->dev->id,
                    p->id);
            return -ENODATA;
        }
        if (copy && t.leb < p->leb_count) {
            struct enor_l2p *m = &p->l2p[t.leb];
            // The test for -1 must come first, because an unmapped entry has a seq of all ones
            // that no trailer could exceed. Say LEB 3 has seq 7 in PEB 2 and seq 8 in PEB 5: PEB 2
            // is mapped first, then PEB 5 replaces it and PEB 2 becomes spare. Were the newer copy
            // met first, the older would fail this test and be marked spare below.
            if (m->peb == -1 || t.seq > m->seq) {
                if (m->peb != -1)
                    p->peb_info[m->peb] = ENOR_PEB_SPARE;
                m->peb = (s32)i;
                m->seq = t.seq;
                // Skips the spare mark, so the PEB just mapped keeps the zero that means used.
                continue;
            }
        }
        p->peb_info[i] = ENOR_PEB_SPARE;
    }
    return 0;
}

// On an error it returns with whatever was allocated so far still in place; enor_prepare_part
// frees that through enor_free_maps.
static int enor_prepare_enhanced(struct enor_part *p)
{
    p->ops = &enh_part_fns;
    p->next_spare = 0;
    p->tmp_buf = (u8 *)enor_alloc(p, "tmp_buf", p->peb_size);
    if (!p->tmp_buf)
        return -ENOMEM;
    p->l2p = (struct enor_l2p *)enor_alloc(p, "l2p", (u64)p->leb_count * sizeof(*p->l2p));
    if (!p->l2p)
        return -ENOMEM;
    // The all ones makes the first write of a LEB carry seq 0, as the increment in
    // enor_write_one_eb wraps.
    for (u32 l = 0; l < p->leb_count; l++)
        p->l2p[l] = {-1, 0xFFFFFFFFu};
    p->peb_info = (u32 *)enor_alloc(p, "peb_info", (u64)p->peb_count * sizeof(*p->peb_info));
    if (!p->peb_info)
        return -ENOMEM;
    memset(p->peb_info, 0, (u64)p->peb_count * sizeof(*p->peb_info));
    return enor_build_l2p(p);
}

/* Steps 4-7 for one partition id; 1 when the card has no such partition. */
static int enor_prepare_part(struct enor_device *dev, u32 pid)
{
    struct enor_part *p = &dev->parts[pid];
    struct ynor_flash_partition *chip = nullptr;
    struct ynor_params yp;

    // Cleared first and set again only as the last step, so a partition that is missing or fails
    // to load can't be opened, even if an earlier load had left it valid.
    p->valid = 0;
    int rc = ynor_open(dev->id, pid, &chip);
    // Not every card has every partition. The positive result is no error to enor_init, which
    // stops only on negative ones.
    if (rc == -ENODEV)
        return 1;
    if (rc) {
        PXM_ERR(nullptr, "NOR Open on Device %d part %d failed with error %d.\n", dev->id, pid, rc);
        return rc;
    }
    rc = ynor_get_params(chip, &yp);
    if (rc) {
        PXM_ERR(nullptr, "NOR GetParams on Device %d part %d failed with error %d.\n", dev->id, pid, rc);
        ynor_close(chip);
        return rc;
    }

    p->dev = dev;
    p->id = pid;
    p->write_allowed = enor_part_info[pid].write_allowed;
    p->cap = enor_part_info[pid].cap;
    p->chip = chip;
    memset(p->name, 0, sizeof(p->name));
    strncpy(p->name, yp.name, std::min(sizeof(p->name), sizeof(yp.name)));
    p->name[sizeof(p->name) - 1] = 0;
    // A count of one makes it a mutual exclusion lock for all requests on this partition. down may
    // sleep, so enor_read, enor_write and enor_erase are not for atomic context.
    sema_init(&p->lock, 1);
    p->chip_ops = yp.ops;
    p->peb_size = yp.erase_size;
    // The division drops a tail smaller than one erase block, which then lies outside the usable
    // size.
    p->peb_count = yp.size / yp.erase_size;
    p->read_size = yp.read_unit;
    p->write_size = yp.write_unit;
    p->tmp_buf = nullptr;
    p->l2p = nullptr;
    p->peb_info = nullptr;

    if (!enor_is_enhanced(p)) {
        p->leb_size = p->peb_size;
        p->leb_count = p->peb_count;
        p->size = (u64)p->peb_count * p->peb_size;
        p->ops = &normal_part_fns;
        p->next_spare = -1;
    } else {
        // The trailer's 40 bytes come off each PEB and one PEB is held back as the spare. With 16
        // PEBs of 65536 bytes that leaves 15 LEBs of 65496 bytes, a usable size of 982440.
        p->leb_size = p->peb_size - sizeof(struct enor_peb_trailer);
        p->leb_count = p->peb_count - 1;
        p->size = (u64)p->leb_count * p->leb_size;
        rc = enor_prepare_enhanced(p);
        if (rc) {
            enor_free_maps(p);
            ynor_close(chip);
            return rc;
        }
    }
    memset(&p->stats, 0, sizeof(p->stats));
    p->valid = 1;
    return 0;
}

// Leaves valid set, so the partition still shows in the register files; enor_init clears it itself
// when it undoes a failed load.
static void enor_cleanup_one_part(struct enor_part *p)
{
    if (!p->valid)
        return;
    enor_free_maps(p);
    ynor_close(p->chip);
}

// Brings up the chip driver, then every partition, and announces the card only when all of them
// are done. One partition failing with a real error undoes the earlier ones in reverse order and
// shuts the chip driver down, leaving ready at 0.
int enor_init(u32 gwid, void __iomem *bar0, struct pci_dev *pdev)
{
    if (gwid >= ENOR_MAX_GWS) {
        PXM_ERR(nullptr, "Invalid device ID %d passed to ENOR initialization.\n", gwid);
        return -EINVAL;
    }
    int rc = ynor_init(gwid, bar0, pdev);
    if (rc) {
        PXM_ERR(nullptr, "NOR Init on Device %d failed with error %d.\n", gwid, rc);
        return rc;
    }

    struct enor_device *dev = &enor_devices[gwid];
    dev->id = gwid;
    dev->ready = 0;
    memset(dev->name, 0, sizeof(dev->name));
    // Copies at most 7 characters into the 8 cleared bytes, so the name always ends in a zero.
    strncpy(dev->name, ynor_get_name(gwid), sizeof(dev->name) - 1);

    for (u32 pid = 0; pid < ENOR_MAX_PARTS; pid++) {
        rc = enor_prepare_part(dev, pid);
        if (rc < 0) {
            // The decrement in the test skips the partition that failed, which has already cleaned
            // up after itself. A failure at id 3 undoes 2, 1 and 0.
            while (pid-- > 0) {
                enor_cleanup_one_part(&dev->parts[pid]);
                dev->parts[pid].valid = 0;
            }
            ynor_shutdown(gwid, pdev);
            return rc;
        }
    }

    // Setting ready and calling the user happen under one hold of the mutex. A user registering at
    // the same time is either seen here or finds the card ready in enor_register_cb, so it is told
    // of each partition once and not twice.
    mutex_lock(&init_cb_mutex);
    dev->ready = 1;
    if (enor_init_fn)
        for (u32 pid = 0; pid < ENOR_MAX_PARTS; pid++)
            if (dev->parts[pid].valid)
                enor_init_fn(gwid, (s32)pid, enor_cb_data);
    mutex_unlock(&init_cb_mutex);
    return 0;
}

int enor_cleanup_users(u32 gwid)
{
    if (gwid >= ENOR_MAX_GWS)
        return -EINVAL;
    /* Under the mutex, so no user registering now meets a card on its way
     * down without being told. */
    mutex_lock(&init_cb_mutex);
    // The part id of -1 stands for the whole card. Any result other than 0 is handed back and
    // leaves ready set, so enor_cleanup stops there with the partitions still usable.
    int rc = enor_cleanup_fn ? enor_cleanup_fn(gwid, -1, enor_cb_data) : 0;
    if (!rc)
        enor_devices[gwid].ready = 0;
    mutex_unlock(&init_cb_mutex);
    return rc;
}

// Call it only after enor_cleanup_users has returned 0 and no request is running: it frees the
// maps and closes the chip handles without taking the partition locks.
void enor_cleanup_parts(u32 gwid, struct pci_dev *pdev)
{
    if (gwid >= ENOR_MAX_GWS)
        return;
    for (int pid = ENOR_MAX_PARTS - 1; pid >= 0; pid--)
        enor_cleanup_one_part(&enor_devices[gwid].parts[pid]);
    ynor_shutdown(gwid, pdev);
}

int enor_cleanup(u32 gwid, struct pci_dev *pdev)
{
    int rc = enor_cleanup_users(gwid);
    if (rc)
        return rc;
    // Reached only when the users agreed, as they may still hold handles whose maps this frees.
    enor_cleanup_parts(gwid, pdev);
    return 0;
}

/* ---- Requests ------------------------------------------------------------------- */

int enor_open(u32 gwid, u32 part_id, struct enor_part **out)
{
    if (gwid >= ENOR_MAX_GWS) {
        PXM_ERR(nullptr, "ENOR open requested on invalid device ID %d. Valid device IDs are 0-%d.\n", gwid,
                ENOR_MAX_GWS - 1);
        return -EINVAL;
    }
    struct enor_device *dev = &enor_devices[gwid];
    // Comes before the check of part_id, so a bad partition id on a card that isn't ready gives
    // -ENODEV and not -EINVAL.
    if (!dev->ready) {
        PXM_INFO(nullptr, "ENOR open requested on device ID %d which does not exist or is not ready.\n", gwid);
        return -ENODEV;
    }
    if (part_id >= ENOR_MAX_PARTS) {
        PXM_ERR(nullptr, "ENOR open requested on invalid partition(Dev ID=%d Partition ID=%d).\n", gwid, part_id);
        return -EINVAL;
    }
    if (!dev->parts[part_id].valid)
        return -ENODEV;
    *out = &dev->parts[part_id];
    return 0;
}

void enor_close(struct enor_part *p)
{
    (void)p;
}

/* off + len within the usable size, without letting the sum wrap. */
static bool enor_in_range(const struct enor_part *p, u64 off, u64 len, u64 align)
{
    // Comparing len with size - off can't overflow, and the first test keeps that subtraction from
    // going below zero. With size 100, off 96 and len 8, 8 > 4 refuses the request. An empty
    // request exactly at the end passes. align must not be 0.
    return off <= p->size && len <= p->size - off && off % align == 0 && len % align == 0;
}

int enor_read(struct enor_part *p, void *buf, u64 off, u64 len)
{
    // Requests are counted before they are checked, so the reads figure includes the refused ones,
    // while bytes_read grows only on success.
    p->stats.reads++;
    if (!enor_in_range(p, off, len, p->read_size)) {
        PXM_ERR(nullptr, "ENOR read failed due to Invalid parameters. offset: %lld Len: %lld, align-sz %llu.\n",
                (long long)off, (long long)len, (unsigned long long)p->read_size);
        p->stats.read_errors++;
        return -EINVAL;
    }
    // Held over the whole request, not per LEB, so a read of several LEBs can't see a write of the
    // same partition half done. For enhanced partitions it also protects tmp_buf and the maps.
    down(&p->lock);
    int rc = p->ops->read(p, buf, off, len);
    up(&p->lock);
    if (!rc) {
        p->stats.bytes_read += len;
    } else {
        p->stats.read_errors++;
        PXM_ERR(nullptr, "ENOR read at Offset %lld with Length %lld failed with error: %d.\n", (long long)off,
                (long long)len, rc);
    }
    return rc;
}

/* A write's statistics and its failure line. */
static int enor_write_done(struct enor_part *p, int rc, u64 off, u64 len)
{
    if (!rc) {
        p->stats.bytes_written += len;
    } else {
        p->stats.write_errors++;
        PXM_ERR(nullptr, "ENOR write at Offset %ld with Length %ld failed with error: %d.\n", (long)off, (long)len,
                rc);
    }
    return rc;
}

int enor_write(struct enor_part *p, const void *buf, u64 off, u64 len)
{
    // Only bit 0 counts. A refused write returns before any counter is touched and logs nothing,
    // unlike a bad range.
    if (!(p->write_allowed & 1))
        return -1;
    p->stats.writes++;
    if (!enor_in_range(p, off, len, p->write_size)) {
        PXM_ERR(nullptr, "ENOR write failed due to Invalid parameters. offset: %ld Len: %ld.\n", (long)off,
                (long)len);
        p->stats.write_errors++;
        return -EINVAL;
    }
    down(&p->lock);
    int rc = p->ops->write(p, buf, off, len);
    up(&p->lock);
    return enor_write_done(p, rc, off, len);
}

int enor_nonbuf_write(struct enor_part *p, const void *buf, u64 off, u64 len)
{
    p->stats.writes++;
    bool opened = p->valid && p->chip;
    bool in_size = off <= p->size && len <= p->size - off;
    if (!opened || !in_size || off % p->write_size || len % p->write_size) {
        PXM_ERR(nullptr, "ENOR write failed due to Invalid parameters. offset: %ld Len: %ld.\n", (long)off,
                (long)len);
        p->stats.write_errors++;
        // Only a misaligned request gets -EINVAL here; the other two causes give -1.
        return opened && in_size ? -EINVAL : -1;
    }
    down(&p->lock);
    // enh_part_fns has null here, since programming words in place would leave the LEB's data_crc
    // wrong.
    int rc = p->ops->nonbuf_write ? p->ops->nonbuf_write(p, buf, off, len) : -EOPNOTSUPP;
    up(&p->lock);
    return enor_write_done(p, rc, off, len);
}

int enor_erase(struct enor_part *p, u64 off, u64 len)
{
    p->stats.erases++;
    // Must cover whole LEBs. On a normal partition leb_size equals the chip's erase size, so
    // nothing outside the request is erased.
    if (!enor_in_range(p, off, len, p->leb_size)) {
        PXM_ERR(nullptr, "ENOR erase failed due to Invalid parameters. offset: %ld Len: %ld.\n", (long)off,
                (long)len);
        p->stats.erase_errors++;
        return -EINVAL;
    }
    down(&p->lock);
    int rc = p->ops->erase(p, off, len);
    up(&p->lock);
    if (!rc) {
        p->stats.bytes_erased += len;
    } else {
        p->stats.erase_errors++;
        PXM_ERR(nullptr, "ENOR erase at Offset %ld with Length %ld failed with error: %d.\n", (long)off, (long)len,
                rc);
    }
    return rc;
}

// Reports the LEB size as the erase size, the unit enor_erase checks against, so callers needn't
// know about trailers. The name fits: at most 7 characters, the dash, 19 characters and the final
// zero make 28 of 30 bytes.
int enor_getparams(struct enor_part *p, struct enor_params *out)
{
    out->cap = p->cap;
    out->erase_size = p->leb_size;
    out->read_size = p->read_size;
    out->write_size = p->write_size;
    out->size = p->size;
    snprintf(out->name, sizeof(out->name), "%s-%s", p->dev->name, p->name);
    return 0;
}

int enor_ioctl(struct enor_part *p, const struct enor_ioctl_req *req)
{
    if (req->format != ENOR_IOCTL_FORMAT) {
        PXM_ERR(nullptr, "Format version mismatch in enor ioctl, expected: %d, found: %d.\n", ENOR_IOCTL_FORMAT,
                (int)req->format);
        return -EINVAL;
    }
    if (req->op != ENOR_IOCTL_SET_WRITE_ALLOWED) {
        PXM_ERR(nullptr, "Invalid operation id in enor ioctl, expected: %d, found: %d.\n",
                ENOR_IOCTL_SET_WRITE_ALLOWED, (int)req->op);
        return -EINVAL;
    }
    // Replaces the whole value for every holder of this partition. It lives in memory only: the
    // next load of the card sets it back from enor_part_info.
    p->write_allowed = req->value;
    return 0;
}

/* ---- Users' callbacks ---------------------------------------------------------- */

int enor_register_cb(enor_cb_t init, enor_cb_t cleanup, void *data)
{
    if (!init) {
        PXM_ERR(nullptr, "ENOR Callback routine is not specified.\n");
        return -EINVAL;
    }
    mutex_lock(&init_cb_mutex);
    if (enor_init_fn) {
        mutex_unlock(&init_cb_mutex);
        PXM_ERR(nullptr, "ENOR Callback routine is already registered.\n");
        return -EEXIST;
    }
    enor_init_fn = init;
    enor_cleanup_fn = cleanup;
    enor_cb_data = data;
    for (u32 g = 0; g < ENOR_MAX_GWS; g++) {
        if (!enor_devices[g].ready)
            continue;
        for (u32 pid = 0; pid < ENOR_MAX_PARTS; pid++)
            if (enor_devices[g].parts[pid].valid)
                init(g, (s32)pid, data);
    }
    mutex_unlock(&init_cb_mutex);
    return 0;
}

// Both functions must match those registered, including a null cleanup. The cleanup callback is
// not run here, so the user has to drop its own handles.
int enor_unregister_cb(enor_cb_t init, enor_cb_t cleanup)
{
    mutex_lock(&init_cb_mutex);
    if (!enor_init_fn || init != enor_init_fn || cleanup != enor_cleanup_fn) {
        mutex_unlock(&init_cb_mutex);
        PXM_ERR(nullptr, "ENOR Callback routine unregistration failed.\n");
        return -EINVAL;
    }
    enor_init_fn = nullptr;
    enor_cleanup_fn = nullptr;
    enor_cb_data = nullptr;
    mutex_unlock(&init_cb_mutex);
    return 0;
}

// Has to run before any card is loaded or user registered, as it resets the mutex they take.
void enor_module_global_init(void)
{
    mutex_init(&init_cb_mutex);
}

void enor_module_global_cleanup(void)
{
}

/* ---- Register files ------------------------------------------------------------ */

static int enor_info_show(struct vreg *r, char *buf, size_t len)
{
    struct enor_device *dev = (struct enor_device *)r->priv;
    int n = 0;

    n += pxm_scnprintf(buf + n, len - n, "ENOR Device ID = %d\n", dev->id);
    n += pxm_scnprintf(buf + n, len - n, "ENOR Device Ready State = %d\n", dev->ready);
    n += pxm_scnprintf(buf + n, len - n, "ENOR Device Name = %s\n", dev->name);
    for (u32 pid = 0; pid < ENOR_MAX_PARTS; pid++) {
        struct enor_part *p = &dev->parts[pid];
        if (!p->valid)
            continue;
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d Name = %s\n", pid, p->name);
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d Size = %ld\n", pid, (long)p->size);
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d RB Size = %ld\n", pid, (long)p->read_size);
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d WB Size = %ld\n", pid, (long)p->write_size);
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d LEB Size = %ld\n", pid, (long)p->leb_size);
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d Capability Mask = 0x%llx\n", pid,
                           (unsigned long long)p->cap);
        if (enor_is_enhanced(p)) {
            n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d PEB size = %ld\n", pid, (long)p->peb_size);
            n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d Num PEBs = %d\n", pid, p->peb_count);
        }
    }
    return n;
}

static int enor_stats_show(struct vreg *r, char *buf, size_t len)
{
    struct enor_device *dev = (struct enor_device *)r->priv;
    int n = 0;

    for (u32 pid = 0; pid < ENOR_MAX_PARTS; pid++) {
        struct enor_part *p = &dev->parts[pid];
        const struct enor_stats *s = &p->stats;
        if (!p->valid)
            continue;
        n += pxm_scnprintf(buf + n, len - n,
                           "ENOR Part ID%d Read,Write,Erase Stats(op/bytes/err) = %d/%ld/%d %d/%ld/%d %d/%ld/%d\n", pid,
                           s->reads, (long)s->bytes_read, s->read_errors, s->writes, (long)s->bytes_written,
                           s->write_errors, s->erases, (long)s->bytes_erased, s->erase_errors);
        /* A partition torn down since has no map left to show. */
        if (!enor_is_enhanced(p) || !p->peb_info)
            continue;
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d Enh Mode Stats(Erases/RMW) = %d/%d\n", pid,
                           s->peb_erases, s->rmw);
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d Next Spare PEB = %d\n", pid, p->next_spare);
        n += pxm_scnprintf(buf + n, len - n, "ENOR Part ID%d Spare PEB List = ", pid);
        for (u32 i = 0; i < p->peb_count; i++)
            if (p->peb_info[i] == ENOR_PEB_SPARE)
                n += pxm_scnprintf(buf + n, len - n, "%d ", i);
        n += pxm_scnprintf(buf + n, len - n, "\n");
    }
    return n;
}

// Any write clears the counters of all the card's partitions, whatever was written. Returning len
// reports the input as fully consumed.
static int enor_stats_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    struct enor_device *dev = (struct enor_device *)r->priv;
    (void)val;
    (void)buf;
    for (u32 pid = 0; pid < ENOR_MAX_PARTS; pid++)
        if (dev->parts[pid].valid)
            memset(&dev->parts[pid].stats, 0, sizeof(dev->parts[pid].stats));
    return (int)len;
}

static int enor_map_show(struct vreg *r, char *buf, size_t len)
{
    struct enor_device *dev = (struct enor_device *)r->priv;
    int n = pxm_scnprintf(buf, len, "ENOR PartID,LEB,PEB,Version\n");

    for (u32 pid = 0; pid < ENOR_MAX_PARTS; pid++) {
        struct enor_part *p = &dev->parts[pid];
        if (!p->valid || !enor_is_enhanced(p) || !p->l2p)
            continue;
        // seq is printed as signed, so a LEB with no copy on flash and no write since the load
        // shows -1 for both PEB and version.
        for (u32 l = 0; l < p->leb_count; l++)
            n += pxm_scnprintf(buf + n, len - n, "%d,%d,%d,%d\n", pid, l, p->l2p[l].peb, (int)p->l2p[l].seq);
    }
    return n;
}

// Also serves the fail path of enor_init_stats, where some of the four files may not have been
// created yet.
static void enor_remove_files(struct enor_device *dev)
{
    cleanup_some_registers2(&dev->optimes_reg, 1);
    cleanup_some_registers2(&dev->map_reg, 1);
    cleanup_some_registers2(&dev->stats_reg, 1);
    cleanup_some_registers2(&dev->info_reg, 1);
    dev->stats_ready = 0;
}

int enor_init_stats(u32 gwid, struct pxmdebug_ctrl *ctrl)
{
    // The card must have come through enor_init first, since the files read its partition entries
    // directly.
    if (gwid >= ENOR_MAX_GWS || !enor_devices[gwid].ready)
        return -EINVAL;
    struct enor_device *dev = &enor_devices[gwid];
    const u64 ro = VREG_OWNER | VREG_READABLE;

    int rc = init_reg_single2(0, &dev->info_reg, "enor_info", 0, ro, ctrl, dev);
    if (rc)
        goto fail;
    dev->info_reg.show = enor_info_show;
    rc = init_reg_single2(0, &dev->stats_reg, "enor_stats", 0, ro | VREG_WRITABLE, ctrl, dev);
    if (rc)
        goto fail;
    dev->stats_reg.show = enor_stats_show;
    dev->stats_reg.write = enor_stats_write;
    rc = init_reg_single2(0, &dev->map_reg, "enor_map", 0, ro, ctrl, dev);
    if (rc)
        goto fail;
    dev->map_reg.show = enor_map_show;
    // Last of the four steps, so the generation's own files are added only once the common three
    // exist. An error here removes those three as well.
    rc = enor_gen_init_stats(dev, ctrl);
    if (rc)
        goto fail;
    dev->stats_ready = 1;
    return 0;
fail:
    enor_remove_files(dev);
    return rc;
}

void enor_cleanup_stats(u32 gwid)
{
    if (PXM_WARN_ON(gwid >= ENOR_MAX_GWS))
        return;
    enor_remove_files(&enor_devices[gwid]);
}
