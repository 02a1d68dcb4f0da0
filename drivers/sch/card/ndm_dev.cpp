/*
 * Builds and tears down the per-card device structure and derives the card's geometry from its
 * NAND parameters. ndm_dev_prepare runs the steps in a fixed order, and on a failure
 * ndm_dev_unprepare takes down whatever exists, which works because each cleanup tolerates a step
 * that never ran. Finished steps leave a bit in prep_done. The functions at the end apply a format
 * request, settle double-plane mode and choose the DU map's layout; they need params to be loaded
 * already.
 */
#include "sch/card/ndm_dev.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "sch/card/ndm_stats.h"
#include "port/src/io/nand.h"
#include "ndm/sch_tables.h"
#include "sch/card/vformat_cfg.h"

// Zero stands for "not set" in num_zones, bi and slicemap: ndm_check_params and ndm_dev_setup let
// it through and, for slicemap, fall back to the card's own working slices.
u32 no_vformat = 0;
u32 num_zones = 0;
u32 bi = 0;
u32 init_config = 0;
u32 slicemap = 0;

static bool is_pow2(u64 v) { return v && !(v & (v - 1)); }
// Rounds down, and maps 0 to 0: 2048 gives 11, 6 gives 2.
static u32 log2_of(u64 v) { return v ? 63 - (u32)__builtin_clzll(v) : 0; }
static u32 hi_of(u32 a, u32 b) { return a < b ? b : a; }

static void alloc_failed(struct ndm_dev *dev)
{
    PXM_ERR(dev ? dev->ctrl : nullptr, "Memory Allocation failure during initialization.\n");
}

struct ndm_dev *ndm_dev_alloc(void)
{
    void *mem = kzalloc(sizeof(struct ndm_dev), GFP_KERNEL);
    if (!mem) {
        alloc_failed(nullptr);
        return nullptr;
    }
    // The structure is constructed in place on kzalloc memory, so ndm_dev_free has to run the
    // destructor by hand and then kfree it; a plain delete would not match.
    struct ndm_dev *dev = new (mem) ndm_dev{};
    // Index 0 can be a real debug buffer, so -1 marks that there is none.
    dev->dbuf_idx = -1;
    return dev;
}

void ndm_dev_free(struct ndm_dev *dev)
{
    if (!dev)
        return;
    dev->~ndm_dev();
    kfree(dev);
}

// The record is hung on dev only once its counters are up, so the cleanup finds either a complete
// record or null.
int ndm_dev_stats_init(struct ndm_dev *dev)
{
    struct ndm_stats_rec *rec = static_cast<struct ndm_stats_rec *>(kzalloc(sizeof(*rec), GFP_KERNEL));
    if (!rec) {
        alloc_failed(dev);
        return -ENOMEM;
    }
    int rc = mp_ctr_grp_init_ctrs(&rec->ctrs, NDM_STATS_CTRS);
    if (rc) {
        kfree(rec);
        return rc;
    }
    /* Tells one load of the card from the next in the statistics. */
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    // Microseconds stay below 1,000,000 and so fit under the seconds, which start at bit 20
    // (1,048,576). The cycle count and the device address are mixed in on top.
    rec->uuid = ((u64)tv.tv_sec << 20) ^ (u64)tv.tv_usec ^ (get_cycles() << 32) ^ (u64)(uintptr_t)dev;
    dev->stats_rec = rec;
    dev->prep_done |= NDM_PREP_STATS;
    return 0;
}

void ndm_dev_stats_cleanup(struct ndm_dev *dev)
{
    if (!dev->stats_rec)
        return;
    mp_ctr_grp_cleanup_ctrs(&dev->stats_rec->ctrs);
    kfree(dev->stats_rec);
    dev->stats_rec = nullptr;
    dev->prep_done &= ~NDM_PREP_STATS;
}

// One allocation backs all the pointers set here. Only nor_stats_buf is ever passed to vfree; the
// others point into it and are merely cleared.
int ndm_dev_nor_stats_alloc(struct ndm_dev *dev)
{
    u8 *buf = static_cast<u8 *>(vzalloc(NDM_NOR_STATS_BUF_LEN));
    if (!buf) {
        alloc_failed(dev);
        return -ENOMEM;
    }
    dev->nor_stats_buf = buf;
    dev->diags_stats[0] = buf;
    dev->diags_stats[1] = buf + NDM_DIAGS_AREA_LEN;
    dev->nor_stats = buf + NDM_NOR_IMAGE_OFF;
    sema_init(&dev->nor_stats_sem, 1);
    dev->prep_done |= NDM_PREP_NOR_BUF;
    return 0;
}

void ndm_dev_nor_stats_free(struct ndm_dev *dev)
{
    if (!dev->nor_stats_buf)
        return;
    vfree(dev->nor_stats_buf);
    dev->nor_stats_buf = nullptr;
    dev->diags_stats[0] = dev->diags_stats[1] = nullptr;
    dev->nor_stats = nullptr;
    dev->prep_done &= ~NDM_PREP_NOR_BUF;
}

// Init and cleanup share this list, so a counter added here is both set up and released.
#define ZONE_STATS_CTRS(zs)                                                                                  \
    {&(zs)->zone_flash_read_bytes, &(zs)->zone_flash_write_bytes, &(zs)->zone_flash_erase_bytes,               \
     &(zs)->zone_user_read_bytes, &(zs)->zone_user_write_bytes}

/* Mirrors zone_stats_init; the shutdown's own cleanup may run after it. */
static void zone_stats_cleanup(struct ndm_dev::ndm_zone_stats *zs)
{
    struct mp_ctr *c[] = ZONE_STATS_CTRS(zs);
    for (auto *one : c)
        mp_ctr_cleanup_ctrs(one);
}

static int zone_stats_init(struct ndm_dev::ndm_zone_stats *zs)
{
    struct mp_ctr *c[] = ZONE_STATS_CTRS(zs);
    memset(zs, 0, sizeof(*zs));
    for (u32 i = 0; i < sizeof(c) / sizeof(c[0]); i++) {
        int rc = mp_ctr_init_ctrs(c[i]);
        if (rc) {
            // Undoes only the counters that came up: a failure at index 2 releases 1 and then 0.
            while (i--)
                mp_ctr_cleanup_ctrs(c[i]);
            return rc;
        }
    }
    return 0;
}

/* The I/O structure and usage counters every zone's requests count in. */
static int io_ctrs_init(struct ndm_dev *dev)
{
    int rc = mp_ctr_grp_init_ctrs(&dev->io_ctrs, NDM_IOCTR_N);
    if (rc)
        return rc;
    rc = mp_ctr_grp_init_ctrs(&dev->usage_ctrs, NDM_USAGE_N);
    if (rc)
        mp_ctr_grp_cleanup_ctrs(&dev->io_ctrs);
    return rc;
}

static void io_ctrs_cleanup(struct ndm_dev *dev)
{
    mp_ctr_grp_cleanup_ctrs(&dev->usage_ctrs);
    mp_ctr_grp_cleanup_ctrs(&dev->io_ctrs);
}

// The prep bit is set at the very end and the cleanup does nothing without it, so each failure
// path here must release by itself what the earlier stages set up.
int ndm_dev_card_ctrs_init(struct ndm_dev *dev)
{
    int rc = mp_ctr_init_ctrs(&dev->user_rd_bytes);
    if (!rc) {
        rc = mp_ctr_init_ctrs(&dev->user_wr_bytes);
        if (rc)
            mp_ctr_cleanup_ctrs(&dev->user_rd_bytes);
    }
    if (!rc) {
        rc = io_ctrs_init(dev);
        if (rc) {
            mp_ctr_cleanup_ctrs(&dev->user_rd_bytes);
            mp_ctr_cleanup_ctrs(&dev->user_wr_bytes);
        }
    }
    if (rc) {
        PXM_ERR(dev->ctrl, "Device stats init failure with error %d.\n", rc);
        return rc;
    }
    for (u32 z = 0; z < NDM_MAX_ZONES; z++) {
        rc = zone_stats_init(&dev->zone_stats[z]);
        if (rc) {
            // The zone that failed has already undone its own counters, so the unwinding starts at
            // the one before it.
            while (z--)
                zone_stats_cleanup(&dev->zone_stats[z]);
            io_ctrs_cleanup(dev);
            mp_ctr_cleanup_ctrs(&dev->user_rd_bytes);
            mp_ctr_cleanup_ctrs(&dev->user_wr_bytes);
            PXM_ERR(dev->ctrl, "Zone stats init failure with error %d.\n", rc);
            return rc;
        }
    }
    dev->prep_done |= NDM_PREP_CARD_CTRS;
    return 0;
}

void ndm_dev_card_ctrs_cleanup(struct ndm_dev *dev)
{
    // These counters are embedded in dev and offer no pointer to test, so the prep bit decides
    // whether there is anything to release. Clearing it below makes a second call harmless.
    if (!(dev->prep_done & NDM_PREP_CARD_CTRS))
        return;
    for (u32 z = 0; z < NDM_MAX_ZONES; z++)
        zone_stats_cleanup(&dev->zone_stats[z]);
    io_ctrs_cleanup(dev);
    mp_ctr_cleanup_ctrs(&dev->user_rd_bytes);
    mp_ctr_cleanup_ctrs(&dev->user_wr_bytes);
    dev->prep_done &= ~NDM_PREP_CARD_CTRS;
}

// Gives every possible CPU, not just those online now, a zeroed buffer. The table reaches dev only
// when complete; if one allocation fails, the buffers before it and the table are freed here.
int ndm_dev_scratch_alloc(struct ndm_dev *dev)
{
    u32 n = (u32)num_possible_cpus();
    u8 **tbl = static_cast<u8 **>(kzalloc(sizeof(u8 *) * n, GFP_KERNEL));
    if (!tbl) {
        alloc_failed(dev);
        return -ENOMEM;
    }
    for (u32 i = 0; i < n; i++) {
        tbl[i] = static_cast<u8 *>(kzalloc(NDM_CPU_SCRATCH_LEN, GFP_KERNEL));
        if (!tbl[i]) {
            while (i--)
                kfree(tbl[i]);
            kfree(tbl);
            alloc_failed(dev);
            return -ENOMEM;
        }
    }
    dev->cpu_scratch = tbl;
    dev->ncpu_scratch = n;
    dev->prep_done |= NDM_PREP_SCRATCH;
    return 0;
}

void ndm_dev_scratch_free(struct ndm_dev *dev)
{
    if (!dev->cpu_scratch)
        return;
    for (u32 i = 0; i < dev->ncpu_scratch; i++)
        kfree(dev->cpu_scratch[i]);
    kfree(dev->cpu_scratch);
    dev->cpu_scratch = nullptr;
    dev->ncpu_scratch = 0;
    dev->prep_done &= ~NDM_PREP_SCRATCH;
}

// On success dev owns the parameter block until ndm_dev_put_params; on failure it is freed here
// and dev->params is left as it was.
int ndm_dev_get_params(struct ndm_dev *dev, struct nand_st *card)
{
    struct nemi_nand_params *p = static_cast<struct nemi_nand_params *>(kzalloc(sizeof(*p), GFP_KERNEL));
    if (!p) {
        alloc_failed(dev);
        return -ENOMEM;
    }
    int rc = nemi_nand_get_params(card, p);
    if (rc) {
        kfree(p);
        return rc;
    }
    dev->params = p;
    dev->prep_done |= NDM_PREP_PARAMS;
    return 0;
}

void ndm_dev_put_params(struct ndm_dev *dev)
{
    kfree(dev->params);
    dev->params = nullptr;
    dev->prep_done &= ~NDM_PREP_PARAMS;
}

// Checks the card's parameters and the load settings before anything is derived from them. req may
// be null, which skips the zone check for cards with three channels per slice. ndm_dev_prepare
// calls this while dev->ctrl is still null, so the messages go out without a control.
int ndm_check_params(struct pxmdebug_ctrl *ctrl, const struct nemi_nand_params *p, u32 nzones_setting,
                     u32 bi_setting, const struct ndm_cfg_req *req)
{
    u32 lo = p->dma_rd_align < p->dma_wr_align ? p->dma_rd_align : p->dma_wr_align;
    u32 hi = p->dma_rd_align < p->dma_wr_align ? p->dma_wr_align : p->dma_rd_align;
    // The smaller alignment must divide the larger, so that meeting the larger meets both: 64 and
    // 512 pass, 64 and 96 fail with remainder 32. Testing lo first also avoids a division by zero.
    if (!lo || hi % lo) {
        PXM_ERR(ctrl, "DMA Read Write alignments are invalid. Readalign %d, Write align %d.\n", (int)p->dma_rd_align,
                (int)p->dma_wr_align);
        return -EINVAL;
    }
    if (nzones_setting > 8) {
        PXM_ERR(ctrl, "Number of zones specified as %d is invalid.  Valid values are %d-%d.\n", (int)nzones_setting,
                1, 8);
        return -EINVAL;
    }
    // Together the two tests leave 2, 4 and 8; 6 is within the range but is not a power of two.
    if (bi_setting) {
        if (bi_setting < 2 || bi_setting > 8) {
            PXM_ERR(ctrl, "Block interleave(bi) specified as %d is invalid.  Valid values are %d-%d.\n",
                    (int)bi_setting, 2, 8);
            return -EINVAL;
        }
        if (!is_pow2(bi_setting)) {
            PXM_ERR(ctrl, "Block interleave(bi) specified as %d is invalid. %d is not power of two.\n",
                    (int)bi_setting, (int)bi_setting);
            return -EINVAL;
        }
    }
    if (nemi_nand_is_v2(p) && (!p->power_read || !p->power_write || !p->power_erase)) {
        PXM_ERR(ctrl,
                "Power readings for read(=%d), write(=%d) and erase(=%d) are not properly initialized for this card\n",
                (int)p->power_read, (int)p->power_write, (int)p->power_erase);
        return -EINVAL;
    }
    if (req && p->channels_per_slice == 3 && req->num_zones != 1) {
        PXM_ERR(ctrl, "Invalid no. of zones %d requested for 18pkg card \n", (int)req->num_zones);
        return -EINVAL;
    }
    return 0;
}

// Translates parameter flags into capability bits; a flag without an entry is dropped.
// Double-plane mode is not decided here, since it also depends on the zone count: ndm_dev_set_v2x
// does that later.
static u64 cap_mask_of(u64 flags)
{
    static const struct {
        u64 flag, cap;
    } map[] = {
        {0x2, NDM_CAP_2 | NDM_CAP_10}, {0x1, NDM_CAP_SLICEID}, {0x40, NDM_CAP_100},  {0x100, NDM_CAP_400},
        {0x200, NDM_CAP_WOW},          {0x800, NDM_CAP_1000},  {0x1000, NDM_CAP_2000},
    };
    u64 cap = 0;
    for (const auto &m : map)
        if (flags & m.flag)
            cap |= m.cap;
    return cap;
}

// Needs dev->params, and must run before ndm_dev_ctrl_init, which uses the card number and drive
// name set here. It can return early with some fields already filled, so a failed device is only
// good for ndm_dev_unprepare.
int ndm_dev_setup(struct ndm_dev *dev, struct nand_st *card, u32 slicemap_setting)
{
    const struct nemi_nand_params *p = dev->params;

    dev->port = card;
    dev->pdev = card->pdev;
    dev->card_no = p->gateway_index;
    // The setting may narrow the working slices but not add any: with a working mask of 0x7, 0x5
    // is accepted and 0x9 is refused.
    if (slicemap_setting && (slicemap_setting & ~p->working_slice_mask)) {
        PXM_ERR(dev->ctrl,
                "Invalid Slicemask 0x%x specified. The specified slicemask must be a subset of the slicemask 0x%x.\n",
                (unsigned)slicemap_setting, (unsigned)p->working_slice_mask);
        return -EINVAL;
    }
    dev->slice_mask = slicemap_setting ? slicemap_setting : p->working_slice_mask;
    dev->hw_cap_mask = cap_mask_of(p->flags);
    /* Second-generation controllers program a delayed write without early
     * termination; WOW combined responses are not used. */
    dev->cap_byte = nemi_nand_is_v2(p) ? DEV_CAP_NONEWT : 0;

    // The DMA masks below are built as size minus one and the subchannel shift by log2, which is
    // right only for powers of two. Channels per slice are printed but not tested, as 3 is a valid
    // count.
    if (!is_pow2(p->subchannels_per_channel) || !is_pow2(p->sram_block_size) || !is_pow2(p->dma_rd_align) ||
        !is_pow2(p->dma_wr_align)) {
        PXM_ERR(dev->ctrl,
                "Device parameters not a power-of-2.  Channels=%u Subchannels=%u sram_blk_sz=%u DMA_rd_align_sz=%u "
                "dma_wr_align_sz=%u.\n",
                p->channels_per_slice, p->subchannels_per_channel, p->sram_block_size, p->dma_rd_align,
                p->dma_wr_align);
        return -EINVAL;
    }

    dev->eb_shift = log2_of(p->eb_per_subchannel);
    dev->schan_shift = dev->eb_shift + log2_of(p->subchannels_per_channel);
    // Multiplies by the channel count, which need not be a power of two. With 2048 erase blocks
    // per subchannel, 8 subchannels and 3 channels, the shifts are 11 and 14 and a slice has 3 <<
    // 14 = 49152 erase blocks.
    dev->ebs_per_slice = p->channels_per_slice << dev->schan_shift;
    dev->slot_shift = log2_of(p->pow2_count_8);
    dev->slot_mask = p->pow2_count_8 - 1;
    dev->dma_rd_mask = p->dma_rd_align - 1;
    dev->dma_wr_mask = p->dma_wr_align - 1;
    dev->dma_align_mask = (hi_of(p->dma_rd_align, p->dma_wr_align)) - 1;
    dev->plane_shift = log2_of(2);
    /* One DMA buffer per column stage of an aggregated write: the count never
     * falls short of the data, whatever the stage lengths. */
    dev->buf_granule = 1;
    dev->buf_granule_shift = log2_of(dev->buf_granule);
    // The cast on the first factor makes the whole product 64-bit; in 32 bits it would wrap at 4
    // GiB.
    dev->slice_bytes = (u64)p->subchannels_per_channel * p->channels_per_slice * p->eb_per_subchannel *
                       p->erase_block_size;

    dev->free_meta_all = 0;
    // Walks the full array rather than just the controllers present, so entries past
    // num_controllers are set to 0. free_meta_all collects the union of the masks and therefore
    // starts from 0.
    for (u32 c = 0; c < NAND_MAX_FC; c++) {
        dev->free_meta_mask[c] = c < p->num_controllers
                                     ? get_populated_meta_slicemask(&p->meta_slices[0].first, dev->slice_mask,
                                                                    p->controllers[c].abs_meta_mask)
                                     : 0;
        dev->free_meta_all |= dev->free_meta_mask[c];
    }
    // Only the pointer is taken over, no bytes are copied, and ndm_dev_unprepare does not free it
    // separately.
    dev->vformat_buf = p->sched_config;
    dev->vformat_len = p->sched_config_len;
    sema_init(&dev->cfg_area_sem, 1);

    dev->wl_cache_on = wl_cache && p->flash_type == 5;

    /* Services of the card read these under their own names. */
    dev->eb_per_schan = p->eb_per_subchannel;
    dev->schans_per_chan = p->subchannels_per_channel;
    dev->chans_per_slice = p->channels_per_slice;
    dev->slices_per_db = p->slices_per_db;
    dev->pin_remap = p->gw_params_set;
    dev->eb_size = p->erase_block_size;
    dev->card_type = p->flash_type;
    dev->planes_per_du = p->num_controllers;
    dev->rated_pe = (u32)p->max_pe_count;
    dev->power_rd = p->power_read;
    dev->power_wr = p->power_write;
    dev->power_er = p->power_erase;
    // A card without a serial number gets an empty string, since passing null to %s is undefined.
    // snprintf cuts long names to fit and keeps the terminator.
    snprintf(dev->ident.serial, sizeof(dev->ident.serial), "%s", p->serial_number ? p->serial_number : "");
    snprintf(dev->ident.drive_name, sizeof(dev->ident.drive_name), "%s", card->label);
    snprintf(dev->ident.log_prefix, sizeof(dev->ident.log_prefix), "SN %s", dev->ident.serial);
    snprintf(dev->name, sizeof(dev->name), "%s", dev->ident.drive_name);
    return 0;
}

int ndm_dev_ctrl_init(struct ndm_dev *dev)
{
    char name[48];
    snprintf(name, sizeof(name), "ztcsch%s", dev->ident.drive_name);
    int rc = pxmdebug_register(name, NDM_DEBUG_FEATURE, (u32)-1, dev->card_no * 3, &dev->ctrl, "");
    if (rc)
        return rc;
    int idx = -1;
    rc = pxmdebug_init_dbuf(dev->ctrl, NDM_DBUF_LEN, "dbuf", &idx);
    if (rc) {
        // Logged before the unregister, while the control it goes through still exists.
        PXM_ERR(dev->ctrl, "failed while allocating %u bytes for dbuf.\n", (unsigned)NDM_DBUF_LEN);
        pxmdebug_unregister(dev->ctrl);
        dev->ctrl = nullptr;
        return rc;
    }
    dev->dbuf_idx = idx;
    dev->prep_done |= NDM_PREP_CTRL;
    return 0;
}

void ndm_dev_ctrl_cleanup(struct ndm_dev *dev)
{
    if (!dev->ctrl)
        return;
    // The debug buffer belongs to the control, so it is released before the control is
    // unregistered.
    if (dev->dbuf_idx >= 0)
        pxmdebug_deinit_dbuf(dev->ctrl, dev->dbuf_idx);
    dev->dbuf_idx = -1;
    pxmdebug_unregister(dev->ctrl);
    dev->ctrl = nullptr;
    dev->prep_done &= ~NDM_PREP_CTRL;
}

// Takes the steps down in the reverse order of ndm_dev_prepare and ends by freeing dev itself, so
// the caller's pointer is dead afterwards. Null is accepted.
void ndm_dev_unprepare(struct ndm_dev *dev)
{
    if (!dev)
        return;
    ndm_dev_ctrl_cleanup(dev);
    ndm_dev_put_params(dev);
    ndm_dev_scratch_free(dev);
    ndm_dev_card_ctrs_cleanup(dev);
    ndm_dev_nor_stats_free(dev);
    ndm_dev_stats_cleanup(dev);
    ndm_dev_free(dev);
}

// Each step runs only while rc is still 0, so the first error skips the rest and is what the
// caller gets. *out stays null unless every step succeeded. The control comes last because its
// name is built from the drive name that ndm_dev_setup fills in.
int ndm_dev_prepare(struct nand_st *card, const struct ndm_cfg_req *req, struct ndm_dev **out)
{
    *out = nullptr;
    struct ndm_dev *dev = ndm_dev_alloc();
    if (!dev)
        return -ENOMEM;
    int rc = ndm_dev_stats_init(dev);
    if (!rc)
        rc = ndm_dev_nor_stats_alloc(dev);
    if (!rc)
        rc = ndm_dev_card_ctrs_init(dev);
    if (!rc)
        rc = ndm_dev_scratch_alloc(dev);
    if (!rc)
        rc = ndm_dev_get_params(dev, card);
    if (!rc)
        rc = ndm_check_params(dev->ctrl, dev->params, num_zones, bi, req);
    if (!rc)
        rc = ndm_dev_setup(dev, card, slicemap);
    if (!rc)
        rc = ndm_dev_ctrl_init(dev);
    if (rc) {
        ndm_dev_unprepare(dev);
        return rc;
    }
    *out = dev;
    return 0;
}

// Keeps the capability bit, v2x_flag and plane_grp_shift in step. Call it before
// ndm_dev_find_mapping, which compares the capability bit.
void ndm_dev_set_v2x(struct ndm_dev *dev, u32 nzones)
{
    const struct nemi_nand_params *p = dev->params;
    /* Type-5 parts run double-plane only on a one-zone card. */
    bool on = (p->flags & NEMI_FLAG_V2X) && !(nzones != 1 && p->flash_type == 5);
    if (on)
        dev->hw_cap_mask |= NDM_CAP_V2X;
    else
        dev->hw_cap_mask &= ~(u64)NDM_CAP_V2X;
    // The off case clears the bit explicitly, so a later call with another zone count can also
    // switch the mode back.
    dev->v2x_flag = on ? 1 : 0;
    /* The DU map gives each column 1 << v2x write SRAM slots. */
    dev->plane_grp_shift = dev->v2x_flag;
}

// Takes the first table whose six keys all match. No match returns null, which selects the dynamic
// layout rule. The result points into the constant table and must not be freed.
const struct dumap_mapping *ndm_dev_find_mapping(struct ndm_dev *dev, u32 nzones, u32 mbi)
{
    const struct nemi_nand_params *p = dev->params;
    u32 cap20 = (dev->hw_cap_mask & NDM_CAP_V2X) ? 1 : 0;
    u32 cap800 = (dev->hw_cap_mask & NDM_CAP_WOW) ? 1 : 0;
    // Cleared first, so a search without a match does not leave the table of an earlier layout in
    // place.
    dev->mapping = nullptr;
    for (const auto &m : mappings) {
        if (m.zones == nzones && m.mbi == mbi && m.chans_per_slice == p->channels_per_slice &&
            m.double_plane == cap20 && m.wow == cap800 && m.flash_type == p->flash_type) {
            dev->mapping = &m;
            break;
        }
    }
    return dev->mapping;
}

void ndm_dev_apply_fmt_req(struct ndm_dev *dev, const struct ndm_fmt_req *req)
{
    dev->esr_off_smask = 0;
    dev->num_zones = req->num_zones;
    // The request counts interleave in units half the size of the device's: bi 8 gives mbi 4.
    dev->mbi = req->bi / 2;
    dev->sector_size = req->sector_size;
    dev->recon_pending_smask = req->replaced_smask;
}

// Reads the zone count and mapping from dev, so ndm_dev_apply_fmt_req and ndm_dev_find_mapping
// have to run first. The map is not recorded in dev here; the caller keeps it and hands it to
// ndm_dev_free_dumap.
struct dumap *ndm_dev_alloc_dumap(struct ndm_dev *dev)
{
    return ndm_dumap_alloc(dev->params, dev->num_zones, dev->mapping);
}

void ndm_dev_free_dumap(struct dumap *dm)
{
    ndm_dumap_free(dm);
}
