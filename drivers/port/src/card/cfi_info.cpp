/* What a controller learns from its slices' CFI after geometry discovery:
 * the subchannel resets, the flash identity, block sizes and LBA widths. */
#include "port/src/card/flashcfg.h"

#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/card/geometry.h"
#include "kplat/sched.h"
#include "port/src/regs/nand_regs.h"

// Completes a controller's flash description from what its slices report. update_info_from_cfi
// sets the LBA widths through compute_lba_bits, resets the subchannels, reads the CFI and then
// stores identity and block sizes. sch_slice_masks links the steps: resets clear failed slices in
// it, the CFI read receives it, and its union narrows working_mask. compute_lba_bits counts
// trailing zeros, so it gives a true log2 for powers of two: 4 GiB with an rps of 512 is 2^34 >> 9
// = 2^25, hence 25.
u32 compute_lba_bits(u32 rps, u64 scsz)
{
    if (!rps)
        return 0xFF;
    u32 v = (u32)((scsz << 2) >> ctz32(rps));
    if (!v)
        return 0xFF;
    return ctz32(v);
}

void init_reset_all_subchannels(struct nand_fc *fc, u64 *reset_mask)
{
    u32 schans = subchannels_of(fc);
    u64 working = fc->working_mask;
    u32 subch[NAND_MAX_SLICES];

    for (u32 c = 0; c < fc->channels; c++) {
        for (u32 u = 0; u < schans; u++) {
            struct subchan_status status;
            // The reset takes one subchannel number per slice; here all slices get the same one.
            for (u32 &s : subch)
                s = u;
            nand_reset(fc, working, c, subch);
            check_subchan_status2(fc, u, c, &status, working, 11, 1000);
            // Masks are stored channel by channel, schans entries each. The AND can only remove
            // slices, so one that failed earlier is not brought back.
            fc->sch_slice_masks[c * schans + u] &= status.succeeded;
            *reset_mask &= status.succeeded;
            // A failed reset is logged and the loop goes on; the slice is dropped through the
            // masks rather than by an error code.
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

int update_info_from_cfi(struct nand_fc *fc)
{
    u32 schans = subchannels_of(fc);

    // part_row must already be set by geometry discovery, as must rps, which the widths below are
    // computed from.
    fc->scsz = fc->part_row->sc_capacity;
    for (u32 s = 0; s < fc->slices && s < NAND_MAX_SLICES; s++) {
        struct nand_slice_info *si = &fc->slice_info[s];
        u8 w = (u8)compute_lba_bits(fc->rps[s], fc->scsz);
        si->scsz = fc->scsz;
        for (u32 c = 0; c < fc->channels && c < NAND_MAX_CHANNELS; c++)
            si->lba_bits[c] = w;
        // Indexed through sl2ms, so that map has to be filled before this runs. If several slices
        // map to one entry, the last one's width stays.
        fc->ms_lba_bits[fc->sl2ms[s]] = w;
    }

    u64 reset_mask = fc->working_mask;
    init_reset_all_subchannels(fc, &reset_mask);
    PXM_INFO(fc->dbg, "RESET all success slicemask is 0x%llx\n", (unsigned long long)reset_mask);

    set_sync_bit(fc);

    struct nand_cfi master = {};
    u64 found = fc->working_mask;
    int rc = cfi_read_all_chans_subchans(fc, &master, fc->working_mask, &found, fc->channels, schans,
                                         fc->sch_slice_masks);
    // On failure the identity, block sizes and working_mask keep their old values, but
    // sch_slice_masks has already been narrowed by the resets.
    if (rc) {
        PXM_ERR(fc->dbg, "CFI read and comparison of one or more channel/subchannel failed\n");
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

    // A slice stays if at least one subchannel still lists it: masks 0x1F and 0x3F give 0x3F.
    u64 present = 0;
    for (u32 c = 0; c < fc->channels; c++)
        for (u32 u = 0; u < schans; u++)
            present |= fc->sch_slice_masks[c * schans + u];
    fc->working_mask &= present;
    PXM_INFO(fc->dbg, "Mask of found slices is 0x%llx\n", (unsigned long long)fc->working_mask);
    // Derived from working_mask, so it has to follow the narrowing above.
    physmask_to_metamask(fc, fc->working_mask, &fc->working_meta_mask);
    return 0;
}
