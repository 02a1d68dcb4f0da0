/* Flash configuration computed from a controller's part and ECC level. */
#include "flashcfg.h"

#include "card_types.h"
#include "cardinfo.h"
#include "chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "geometry.h"
#include "kplat/sched.h"
#include "nand_regs.h"

#define MC_FLASH_MISC_SETUP 0x8640
#define CAP_GROUPED_SLICES (1u << 13)
#define DMA_PARITY_IMAGE_SCRUB_INTR (1ull << 4)
#define MISC_INTR_CRAM_ERROR (1ull << 0)

namespace {

// __builtin_ctz is undefined for 0, so 0 gives 32, the width of the word.
u32 ctz32(u32 v)
{
    return v ? (u32)__builtin_ctz(v) : 32;
}

// Without a part row the count is 0, and loops over subchannels do nothing.
u32 subchannels_of(const struct nand_fc *fc)
{
    return fc->part_row ? fc->part_row->subchannels : 0;
}

} // namespace

int get_default_decc_flag(struct nand_st *st, u8 *out)
{
    switch (st->device) {
    case 0x31:
    case 0x43:
        *out = 0;
        return 0;
    case 0x41:
        *out = 1;
        return 0;
    case 0x40:
    case 0x42:
        *out = (u8)bch_24;
        return 0;
    }
    PXM_ERR(st->dbg, "Invalid PCI device %d\n", st->device);
    return -22;
}

// Trailing zeros of scsz * 4 / rps, with 0xFF for no answer. The shift equals the division only
// when rps is a power of two. With scsz 2^30 and rps 4096, 2^32 >> 12 is 2^20, so the result is
// 20. The quotient is cut to 32 bits: scsz 2^39 with rps 512 leaves 0 and returns 0xFF.
u32 compute_lba_bits(u32 rps, u64 scsz)
{
    if (!rps)
        return 0xFF;
    u32 v = (u32)((scsz << 2) >> ctz32(rps));
    if (!v)
        return 0xFF;
    return ctz32(v);
}

// Packs the fields into one word: page size in bits 0-1, channel size in 2-4, cfg_count in 5-6,
// parity from bit 7. On version 2, page 8192 gives 2, 256 gives 0x18, a cfg_count of 2 gives 0x20
// and parity 27 gives 0xD80, together 0xDBA.
u32 init_compute_flash_config(struct nand_fc *fc, u32 page_size, u64 chan_gbits, u32 cfg_count, u32 parity,
                              u32 rps)
{
    u32 w = ctz32((page_size / 2) * 1024) & 3;
    switch (chan_gbits) {
    case 128:
        w |= 0x14;
        break;
    case 256:
        w |= 0x18;
        break;
    case 1024:
        w |= 0x10;
        break;
    default:
        w |= 0x1C;
        break;
    }
    w |= (ctz32(cfg_count) & 3) << 5;
    if (fc->card->is_v2) {
        // Version 2 has six parity bits and so uses bit 12, where the older layout starts its rps
        // field.
        w |= (parity & 0x3F) << 7;
        if (fc->part_row && fc->part_row->dbid == 0x07000000)
            w |= 1u << 25;
    } else {
        w |= (parity & 0x1F) << 7;
        // Counts 512-byte units minus one: rps 4096 gives 7, stored as 0x7000. rps must be at
        // least 512, or the subtraction wraps and the field reads 31.
        w |= ((rps / 512 - 1) & 0x1F) << 12;
    }
    return w;
}

// Needs both part_row and ecc_row to be set. Counts the 512-byte rows of a page and takes off the
// extra rows for each 8 KiB; smaller pages count as one such unit. A 16384-byte page with one
// extra row gives 32 - 2 = 30.
void init_compute_ecc_rows(struct nand_fc *fc)
{
    u32 page = fc->part_row->page_size;
    u32 k = page / 8192;
    if (!k)
        k = 1;
    /* The controller holds the count in a byte; keep its wrap-around. */
    fc->ecc_rows = (u8)((u8)(page / 512) - (u8)(k * fc->ecc_row->extra_rows_per_8k));
}

u32 init_compute_ecc_bits(struct nand_fc *fc)
{
    return fc->ecc_row->parity_bytes;
}

u32 init_get_bch_threshold(struct nand_fc *fc)
{
    return fc->ecc_row->bch_threshold;
}

// Resets one channel and subchannel at a time across the working slices. Slices that fail leave
// that pair's entry in sch_slice_masks and the caller's reset_mask, but not working_mask. Failures
// are logged, not returned. It sleeps, so it needs process context.
void init_reset_all_subchannels(struct nand_fc *fc, u64 *reset_mask)
{
    u32 schans = subchannels_of(fc);
    u64 working = fc->working_mask;
    u32 subch[NAND_MAX_SLICES];

    for (u32 c = 0; c < fc->channels; c++) {
        for (u32 u = 0; u < schans; u++) {
            struct subchan_status status;
            for (u32 &s : subch)
                s = u;
            // nand_reset takes a subchannel number for each slice, hence the array filled with the
            // same u.
            nand_reset(fc, working, c, subch);
            check_subchan_status2(fc, u, c, &status, working, 11, 1000);
            // The pairs are stored channel by channel: channel 2, subchannel 1 with 4 subchannels
            // is entry 9.
            fc->sch_slice_masks[c * schans + u] &= status.succeeded;
            *reset_mask &= status.succeeded;
            if (working & ~(u64)status.succeeded)
                PXM_ERR(fc->dbg,
                        "RESET failed for channel %d, subchannel %d, expected success slicemask 0x%llx, got 0x%04x, "
                        "error slice mask 0x%04x\n",
                        (int)c, (int)u, (unsigned long long)working, status.succeeded, status.failed);
            reset_subchan_status(fc, u, c, working);
            msleep(1);
        }
    }
}

// Fills in the geometry, resets the flash, then reads its CFI data. The reset comes first so that
// the CFI reads start with the slices that answered it in sch_slice_masks.
int update_info_from_cfi(struct nand_fc *fc)
{
    u32 schans = subchannels_of(fc);

    fc->scsz = fc->part_row->sc_capacity;
    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
        struct nand_slice_info *si = &fc->slice_info[s];
        u8 w = (u8)compute_lba_bits(fc->rps[s], fc->scsz);
        si->scsz = fc->scsz;
        for (u32 c = 0; c < fc->channels && c < NAND_MAX_CHANNELS; c++)
            si->lba_bits[c] = w;
        // Slices that map to the same entry share one value, so the highest-numbered of them
        // decides it.
        fc->ms_lba_bits[fc->sl2ms[s]] = w;
    }

    // This mask and found below serve the log; the working mask is narrowed from sch_slice_masks
    // instead.
    u64 reset_mask = fc->working_mask;
    init_reset_all_subchannels(fc, &reset_mask);
    PXM_INFO(fc->dbg, "RESET all success slicemask is 0x%llx\n", (unsigned long long)reset_mask);

    set_sync_bit(fc);

    struct nand_cfi master = {};
    u64 found = fc->working_mask;
    int rc = cfi_read_all_chans_subchans(fc, &master, fc->working_mask, &found, fc->channels, schans,
                                         fc->sch_slice_masks);
    if (rc) {
        PXM_ERR(fc->dbg, "CFI read and comparison of one or more channel/subchannel failed\n");
        // Leaves working_mask as it was; the narrowing below happens only after a good comparison.
        return rc;
    }
    PXM_INFO(fc->dbg, "CFI read success slicemask is 0x%llx\n", (unsigned long long)found);

    fc->maker_id = master.maker;
    fc->device_id = master.device;
    fc->wps = master.wb_size;
    fc->ebs = master.eb_size;
    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++)
        fc->slice_info[s].ebs = fc->ebs;
    PXM_INFO(fc->dbg, "RPS/WPS/EBS/scsz is %d/%d/%d/0x%llx ( %lld GB )\n", (int)fc->rps[0], (int)fc->wps,
             (int)fc->ebs, (unsigned long long)fc->scsz, (long long)(fc->scsz >> 30));
    PXM_INFO(fc->dbg, "LBA bits for PBN is %d\n", (int)fc->slice_info[0].lba_bits[0]);

    if (is_v2web_dbid(fc->part_row->dbid))
        fill_eb_config_in_flash_config(fc);

    // A slice stays if at least one channel and subchannel still has it. Pair masks 0x3 and 0x5
    // join to 0x7, which cuts a working mask of 0xF to 0x7.
    u64 present = 0;
    for (u32 c = 0; c < fc->channels; c++)
        for (u32 u = 0; u < schans; u++)
            present |= fc->sch_slice_masks[c * schans + u];
    fc->working_mask &= present;
    PXM_INFO(fc->dbg, "Mask of found slices is 0x%llx\n", (unsigned long long)fc->working_mask);
    // Derived from the narrowed mask, so it has to come after it.
    physmask_to_metamask(fc, fc->working_mask, &fc->working_meta_mask);
    return 0;
}

// Returns 0 without touching a register when the feature does not apply. When enabling, the error
// status is read after the bit is set, and the first controller that reports an error ends the
// loop with -4, leaving later ones as they were.
int image_scrub_intr_control(struct nand_st *st, int enable)
{
    if (!st->is_v2 || !enable_cram || !st->num_fc)
        return 0;
    for (u32 i = 0; i < NAND_MAX_FC; i++) {
        if (!(st->fc_mask & (1u << i)))
            continue;
        struct nand_fc *fc = &st->fc[i];
        u64 v = fc_reg_read(fc, FCR_DmaReadParityDetection);
        if (!enable) {
            fc_reg_write(fc, FCR_DmaReadParityDetection, v & ~DMA_PARITY_IMAGE_SCRUB_INTR);
            continue;
        }
        fc_reg_write(fc, FCR_DmaReadParityDetection, v | DMA_PARITY_IMAGE_SCRUB_INTR);
        u64 status = fc_reg_read(fc, FCR_MiscIntrStatus);
        if (status & MISC_INTR_CRAM_ERROR) {
            PXM_ERR(st->dbg,
                    "SN %s: CRITICAL. Drive '%s' HW Error(CRAM): All I/O operations would be stopped (Power Cycle "
                    "Needed) (val 0x%llx)\n",
                    st->serial, st->name, (unsigned long long)status);
            return -4;
        }
    }
    return 0;
}

// Read, change and write back one word per slice, so the other bits survive. A set of 1 turns the
// bits on; any other value turns them off. With grouped slices, mask 0x10 (slice 4) reads 0x18,
// since slice 3 leads that group of three.
void init_modif_corvel_ctrl(struct nand_fc *fc, u64 mask, u32 bits, s32 set)
{
    u32 w[NAND_MAX_SLICES] = {};
    u32 n = fc->slices < NAND_MAX_SLICES ? fc->slices : NAND_MAX_SLICES;
    bool grouped = fc->card->cap_mask & CAP_GROUPED_SLICES;
    u64 read_mask = mask;

    /* A group's first slice carries the group's word even when the mask
     * leaves it out; an unread word would be written back as 0. */
    if (grouped)
        for (u32 i = 0; i < n; i++)
            if (mask & (1ull << i))
                read_mask |= 1ull << (3 * (i / 3));
    direct_read_all(fc, MC_FLASH_MISC_SETUP, read_mask, w);
    if (grouped)
        for (u32 i = 0; i < n; i++)
            w[i] = w[3 * (i / 3)];
    for (u32 i = 0; i < n; i++) {
        if (!(mask & (1ull << i)))
            continue;
        if (set == 1)
            w[i] |= bits;
        else
            w[i] &= ~bits;
    }
    // Writes back the masked slices alone; a group leader that was read just for its word is not
    // written.
    direct_write_all(fc, MC_FLASH_MISC_SETUP, mask, w);
}
