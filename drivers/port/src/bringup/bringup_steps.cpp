/* Bring-up steps both generations take alike: the card's three NOR
 * partitions, and the register-latency calibration of a controller. */
#include "port/src/bringup/chip_init.h"

#include <bit>

#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/card/flashcfg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/time.h"
#include "port/enor/enor.h"

constexpr u32 REG_CALIBRATION_ROUNDS = 16384;

int chip_open_nor(struct nand_st *st)
{
    struct enor_params p;
    int rc = enor_init(st->gw_id, st->csr, st->pdev);
    if (rc)
        return rc;
    rc = enor_open(st->gw_id, 7, &st->nor_vformat);
    if (rc)
        goto cleanup;
    rc = enor_getparams(st->nor_vformat, &p);
    if (rc)
        goto close7;
    st->vformat_len = (u32)p.size;
    rc = enor_open(st->gw_id, 4, &st->nor_dieid);
    if (rc)
        goto close7;
    rc = enor_open(st->gw_id, 6, &st->nor_serial);
    if (rc)
        goto close4;
    return 0;

close4:
    enor_close(st->nor_dieid);
    st->nor_dieid = nullptr;
close7:
    enor_close(st->nor_vformat);
    st->nor_vformat = nullptr;
cleanup:
    enor_cleanup(st->gw_id, st->pdev);
    return rc;
}

void chip_calibrate_registers(struct nand_fc *fc)
{
    enum fc_reg_id r = fc_reg_idx(FCR_slicedirectwrite, fc->working_meta_mask ? std::countr_zero(fc->working_meta_mask) : 0);
    u64 t0 = get_cycles();
    for (u32 n = 0; n < REG_CALIBRATION_ROUNDS; n++)
        (void)fc_reg_read(fc, r);
    fc->reg_read_cycles = get_cycles() - t0;
    PXM_INFO(fc->dbg, "Reg calibration %d reads, %lld ns\n", REG_CALIBRATION_ROUNDS,
             (long long)fc->reg_read_cycles);
    t0 = get_cycles();
    for (u32 n = 0; n < REG_CALIBRATION_ROUNDS; n++)
        fc_reg_write(fc, r, 0);
    fc->reg_write_cycles = get_cycles() - t0;
    PXM_INFO(fc->dbg, "Reg calibration %d writes, %lld ns\n", REG_CALIBRATION_ROUNDS,
             (long long)fc->reg_write_cycles);
}

int chip_read_slices(struct nand_st *st, struct nand_fc *fc, int i)
{
    for (u32 &m : fc->sch_slice_masks)
        m = 0xFFFFFFFF;
    int rc = update_info_from_cfi(fc);
    if (std::popcount(fc->working_mask) < 2) {
        /* Too few slices is a failure like any other, not a positive result
         * a caller could take for success. */
        PXM_ERR(fc->dbg, "Insufficient slices to bring up the card, available slicemask 0x%llx\n",
                (unsigned long long)fc->working_mask);
        return -ENODEV;
    }
    if (rc)
        return rc;

    u32 chans = fc->channels, schans = subchannels_of(fc);
    if (fc->part_row->dieid_len && dieid_check) {
        rc = dieid_read_all_chans_subchans(fc, fc->working_mask, chans, schans, fc->sch_slice_masks);
        if (rc)
            return rc;
    }

    fc->schan_failures_seen = 0;
    for (u32 c = 0; c < chans; c++)
        for (u32 s = 0; s < schans; s++)
            if (fc->sch_slice_masks[c * schans + s] != (u32)fc->working_mask)
                fc->schan_failures_seen = 1;

    if (fc->part_row->dieid_len) {
        u64 len = (u64)fc->slices * NAND_DIEID_PER_SLICE;
        rc = enor_read(st->nor_dieid, fc->dieid_persist, (u64)i * len, len);
        if (rc)
            return rc;
    }
    return 0;
}
