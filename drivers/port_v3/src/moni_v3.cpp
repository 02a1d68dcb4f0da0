/* The monitor body of a third-generation card's port management request. */
#include "moni_v3.h"

#include <bit>

#include "geometry_v3.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/board/moni_fields.h"
#include "port/src/module/port_api.h"

// Fills the fixed-size monitor body from the card record, the primary controller and live register
// reads. Part data and revisions come from the primary controller alone, while board count,
// watermark and freeze bits are gathered over the working controllers. The link check reads each
// working controller and gives one bit for each that is down. A card with no working controller
// gets a cleared body with just the manufacturing information.
#define CAP_DYN_DECC_CFG (1u << 11)
#define BODY_BYTES 1242

// Stops the build if a field or padding change alters the size of the body.
static_assert(sizeof(struct corvel_monitor_s) == BODY_BYTES);

static bool working(const struct nand_st *st, int i)
{
    return (st->fc_mask >> i) & 1;
}

u32 gw_is_link_down(struct nand_st *st)
{
    u32 mask = 0;

    /* A card whose link is down reads all ones wherever it is read. */
    for (int i = 0; i < NAND_MAX_FC; i++)
        if (working(st, i) && fc_reg_read(&st->fc[i], FCR_gatewayrtlrev) == ~0ull)
            mask |= 1u << i;
    return mask;
}

static void fill_oem_texts(struct corvel_monitor_s *m, struct nand_st *st)
{
    const struct oem_info *o = &st->oem;

    moni_copy_str(m->t10_vendor_iden, sizeof(m->t10_vendor_iden), o->t10_vendor_iden, 8);
    moni_copy_str(m->product_iden, sizeof(m->product_iden), o->product_iden, 16);
    moni_copy_str(m->product_rev, sizeof(m->product_rev), o->product_rev, 8);
    moni_copy_str(m->vendor_spec, sizeof(m->vendor_spec), o->vendor_spec, 20);
    moni_copy_str(m->copyright, sizeof(m->copyright), o->copyright, 63);
    moni_copy_str(m->marketing_name, sizeof(m->marketing_name), o->marketing_name, 32);
    moni_copy_str(m->oem_serial_num, sizeof(m->oem_serial_num), o->oem_serial_num, 15);
    // The card's own serial comes from the card record, unlike the texts above, which come from
    // the OEM identity.
    moni_copy_str(m->serial_num, sizeof(m->serial_num), st->serial, 16);
}

int init_get_moni(struct corvel_monitor_s *m, struct nand_st *st)
{
    struct nand_fc *pfc = st->primary_fc;

    // Leaves before the primary controller is touched, since the code below depends on it. The
    // clear comes before the fill, which it would otherwise wipe out.
    if (!st->fc_mask) {
        memset(m, 0, sizeof(*m));
        moni_fill_mfg_info(m, st);
        return 0;
    }
    PXM_ASSERT(pfc);
    moni_fill_mfg_info(m, st);

    // Used below without a null check, so the primary controller must have its part row by now.
    const struct cardinfo *part = pfc->part_row;
    struct pci_dev *pdev = st->pdev;
    moni_copy_str((char *)m->card_name, sizeof(m->card_name), st->card_type_name, 63);
    m->morvath_controller_revision = pfc->rtl_rev;
    m->module_controller_revision = pfc->mc_rtl_rev;
    m->module_ucode_revision = pfc->imem_version;
    m->morvath_controller_freq = pfc->clock_mhz;
    m->dyn_decc_cfg_supported = (st->cap_mask & CAP_DYN_DECC_CFG) ? 1 : 0;
    m->fw_latest_version = pfc->recommended_fpga;
    m->pci_addr.domain = (u16)pci_domain_nr(pdev->bus);
    m->pci_addr.bus = pdev->bus->number;
    m->pci_addr.slot = (u8)PCI_SLOT(pdev->devfn);
    m->pci_addr.func = (u8)PCI_FUNC(pdev->devfn);
    m->pci_id.vendor = pdev->vendor;
    m->pci_id.device = pdev->device;
    m->pci_id.subsystem_vendor = pdev->subsystem_vendor;
    m->pci_id.subsystem_device = pdev->subsystem_device;
    m->raw_capacity = st->total_bytes;
    moni_copy_str(m->flash_type, sizeof(m->flash_type), part->flash_type_name, 63);
    // The length is that of the destination, so the source must hold at least as many bytes.
    memcpy(&m->flash_info, part->flash_info, sizeof(m->flash_info));
    m->max_pe_count = part->max_pe_count;
    memcpy(m->cfi, pfc->master_cfi, sizeof(m->cfi));

    u32 dbs = 0, freeze = 0;
    u64 wm = pfc->watermark_mask;
    for (int i = 0; i < NAND_MAX_FC; i++) {
        if (!working(st, i))
            continue;
        struct nand_fc *fc = &st->fc[i];
        // Skips a controller without a part row and avoids a division by zero. Twelve working
        // slices at 3 per board count as 4 boards, and a remainder is dropped.
        if (fc->part_row && fc->part_row->slices_per_db)
            dbs += (u32)std::popcount(fc->working_mask) / fc->part_row->slices_per_db;
        // Each controller gets 6 bits of the card-wide mask, so slice 2 of controller 1 is bit 8.
        wm |= fc->watermark_mask << (6 * i);
        // Merged with OR, so a freeze on one controller shows for the card.
        freeze |= READ_ONCE(fc->freeze);
    }
    m->num_dbs = dbs;
    m->working_slicemask = (u32)st->working_slice_mask;
    m->watermark_slicemask = (u32)wm;
    m->freeze = freeze;
    // Widened to 64 bits before multiplying, so the byte count does not overflow 32 bits. The
    // shift rounds down to whole GiB: 2 subchannels x 4 channels x 4 GiB gives 32.
    m->slice_size = ((u64)part->subchannels * pfc->channels * part->sc_capacity) >> 30;
    m->ebsz = pfc->ebs;
    m->wps = pfc->wps;
    m->slices_per_db = part->slices_per_db;
    m->channels_per_slice = pfc->channels;
    m->subchannels_per_channel = part->subchannels;
    m->decker_type = part->decker_type;
    m->bch_threshold = init_get_bch_threshold(pfc);
    m->temperature_in_k = gw_temperature_read(st);
    // Reads the registers anew for each request, so it shows the link state at this moment.
    m->card_link_down = gw_is_link_down(st);
    m->temperature_threshold_in_k = (s32)nemi_nand_get_temperature_threshold(st);
    m->error_number = 0;
    fill_oem_texts(m, st);
    return 0;
}
