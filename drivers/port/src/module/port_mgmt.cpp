/* Module 0 of the management device: monitor information, the locate
 * beacon, the interface version, minimal information and configuration of
 * one card, named by its drive letter. */
#include "port/src/module/port_mgmt.h"

#include <bit>

#include "busif/htgw.h"
#include "port/src/card/cardinfo.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/bringup/complete_init.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/card/flashcfg.h"
#include "port/src/io/gw_list.h"
#include "kplat/io.h"
#include "port/src/board/moni_fields.h"
#include "port/src/card/oem_otp.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mod.h"
#include "port/src/card/vformat.h"

#define MGMT_REC_LEN sizeof(corvel_mgmt_options_t)
#define BEACON_VERSION 1
#define MININFO_VERSION 1
#define CAP_DYN_DECC (1u << 10)

namespace {

bool fc_present(const struct nand_st *st, int c) { return c < st->num_fc && (st->fc_mask >> c) & 1; }

void fill_moni(struct corvel_monitor_s *m, struct nand_st *st)
{
    struct nand_fc *pfc = st->primary_fc;

    if (!st->fc_mask || !pfc) {
        memset(m, 0, sizeof(*m));
        moni_fill_mfg_info(m, st);
        return;
    }
    const struct cardinfo *row = pfc->part_row;
    struct pci_dev *pdev = st->pdev;

    m->error_number = 0;
    moni_copy_str(m->serial_num, sizeof(m->serial_num), st->serial, 16);
    moni_fill_mfg_info(m, st);
    moni_copy_str(m->oem_serial_num, sizeof(m->oem_serial_num), st->oem.oem_serial_num, 15);
    moni_copy_str(m->t10_vendor_iden, sizeof(m->t10_vendor_iden), st->oem.t10_vendor_iden, 8);
    moni_copy_str(m->product_iden, sizeof(m->product_iden), st->oem.product_iden, 16);
    moni_copy_str(m->product_rev, sizeof(m->product_rev), st->oem.product_rev, 8);
    moni_copy_str(m->vendor_spec, sizeof(m->vendor_spec), st->oem.vendor_spec, 20);
    moni_copy_str(m->copyright, sizeof(m->copyright), st->oem.copyright, 63);
    moni_copy_str(m->marketing_name, sizeof(m->marketing_name), st->oem.marketing_name, 32);
    moni_copy_str((char *)m->card_name, sizeof(m->card_name), st->card_type_name, 63);

    m->morvath_controller_revision = pfc->fpga_version;
    m->module_controller_revision = pfc->rtl_rev;
    m->module_ucode_revision = pfc->imem_version;
    m->morvath_controller_freq = pfc->clock_mhz;

    memset(&m->pci_addr, 0, sizeof(m->pci_addr));
    m->pci_addr.domain = (u16)pci_domain_nr(pdev->bus);
    m->pci_addr.bus = pdev->bus->number;
    m->pci_addr.slot = (u8)PCI_SLOT(pdev->devfn);
    m->pci_addr.func = (u8)PCI_FUNC(pdev->devfn);
    memset(&m->pci_id, 0, sizeof(m->pci_id));
    m->pci_id.vendor = pdev->vendor;
    m->pci_id.device = pdev->device;
    m->pci_id.subsystem_vendor = pdev->subsystem_vendor;
    m->pci_id.subsystem_device = pdev->subsystem_device;
    m->pci_id.revision = st->pci_revision;

    m->raw_capacity = st->total_bytes;
    moni_copy_str(m->flash_type, sizeof(m->flash_type), row ? row->flash_type_name : "", 63);
    m->flash_info.flash_type = row ? row->flash_type : (u32)NEMI_UNKNOWN;
    m->max_pe_count = row && pfc->ecc_level >= 0 && pfc->ecc_level < CARDINFO_ECC_LEVELS
                          ? row->max_pe[pfc->ecc_level]
                          : 0;
    memcpy(m->cfi, pfc->master_cfi, sizeof(m->cfi));

    u32 dbs = 0;
    u64 wm = pfc->watermark_mask;
    for (int c = 0; c < st->num_fc; c++) {
        if (!fc_present(st, c))
            continue;
        struct nand_fc *fc = &st->fc[c];
        if (fc->part_row && fc->part_row->slices_per_db)
            dbs += (u32)std::popcount(fc->working_mask) / fc->part_row->slices_per_db;
        if (st->is_v2)
            wm |= fc->watermark_mask << (6 * c);
    }
    m->num_dbs = dbs;
    m->working_slicemask = (u32)st->working_slice_mask;
    m->watermark_slicemask = (u32)wm;

    u32 schans = row ? row->subchannels : 0;
    m->slice_size = ((u64)schans * pfc->channels * pfc->scsz) >> 30;
    m->ebsz = pfc->ebs;
    m->wps = pfc->wps;
    m->slices_per_db = row ? row->slices_per_db : 0;
    m->channels_per_slice = pfc->channels;
    m->subchannels_per_channel = schans;
    m->decker_type = row ? row->decker_type : 0;
    m->bch_threshold = init_get_bch_threshold(pfc);
    m->no_of_platters = (st->board_id >> 16) & 1 ? 2 : 1;
    m->dyn_decc_cfg_supported = (st->cap_mask & CAP_DYN_DECC) ? 1 : 0;
    m->temperature_in_k = gw_temperature_read(st);
    m->temperature_threshold_in_k = (s32)nemi_nand_get_temperature_threshold(st);

    u32 freeze = 0;
    for (int c = 0; c < st->num_fc; c++)
        if (fc_present(st, c))
            freeze |= READ_ONCE(st->fc[c].freeze);
    m->freeze = freeze;
    m->fw_latest_version = pfc->recommended_fpga;
    m->card_link_down = gw_is_link_down(st);
}

int copy_back(void __user *buf, const corvel_mgmt_options_t *opt, const char *name)
{
    if (copy_to_user(buf, opt, MGMT_REC_LEN)) {
        PXM_ERR(nullptr, "Ztcport mgmt: Copy to user failed for drive '%s'\n", name);
        return -EFAULT;
    }
    return 0;
}

int do_mininfo(void __user *buf, corvel_mgmt_options_t *opt, struct nand_st *st, const char *name)
{
    struct corvel_mininfo_s *in = &opt->u.info;

    if (in->version != MININFO_VERSION) {
        PXM_ERR(st->dbg, "PORT MININFO - Invalid version number - %lld\n", (long long)in->version);
        return -EINVAL;
    }
    if (!st->fc_mask) {
        memset(in, 0, sizeof(*in));
        in->rom_svnrev = st->option_rom_rev;
        in->bootable = st->boot_flag;
        return -EINVAL;
    }
    in->no_of_platters = st->num_fc;
    in->rom_svnrev = st->option_rom_rev;
    in->bootable = st->boot_flag;
    return copy_back(buf, opt, name);
}

/* Tears the card down and brings it up again so that the new DECC setting
 * takes effect; complete init runs the higher layer's init callback again.
 * The caller holds global_lock: lock flag 0 throughout. A card that does
 * not come back is down for the bus interface too, so a later stop,
 * removal or unload sees a card that is not up. */
int restart_card(u32 id)
{
    struct nand_st *st = find_gateway_by_id(id);
    if (!st)
        return -ENOENT;
    u64 priv = st->bus_priv;
    active_busif_priv[id] = 0;
    /* A failed NOR clean-up keeps the card allocated and the bus record up:
     * the next stop shuts it down again. */
    int rc = chip_shutdown(st, 0);
    if (rc)
        return rc;
    rc = chip_init((u32)priv, 0);
    if (!rc && !find_gateway_by_priv(priv))
        rc = -ENOENT;
    if (rc) {
        gw_card_down(id, 0);
        return rc;
    }
    /* The card is initialised again, as after chip_init_lock. */
    active_busif_priv[id] = priv;
    rc = chip_complete_init(priv, 0);
    if (rc) {
        /* As the bus does after a failed complete init; the higher layer
         * has not seen this card. */
        active_busif_priv[id] = 0;
        st = find_gateway_by_priv(priv);
        if (st)
            chip_shutdown(st, 0);
        gw_card_down(id, 0);
    }
    return rc;
}

bool beacon_device(const struct pci_dev *pdev)
{
    return pdev && (pdev->device == 0x31 || (pdev->device >= 0x40 && pdev->device <= 0x43));
}

} // namespace

int beacon_set(corvel_mgmt_options_t *opt, struct nand_st *st, u32 id)
{
    struct corvel_beacon_s *b = &opt->u.beacon;
    void __iomem *csr;
    void __iomem *mapped = nullptr;

    struct gw_params p;
    if (!st) {
        /* The request holds global_lock. */
        if (gw_get_params(id, &p, 0)) {
            PXM_ERR(nullptr, "Beacon - GW Params failed\n");
            return -ENODEV;
        }
        /* Another generation's card is that generation's to answer: its
         * beacon is elsewhere. */
        if (!beacon_device(p.pci_dev))
            return -ENODEV;
        PXM_ERR(nullptr, "Beacon - Firmware Mismacth for GW - %c\n", (char)('a' + id));
    }
    if (b->version != BEACON_VERSION) {
        PXM_ERR(st ? st->dbg : nullptr, "Beacon - Invalid version number - %lld\n", (long long)b->version);
        return -EINVAL;
    }
    if (st) {
        csr = st->csr;
    } else {
        mapped = ioremap_nocache(p.bar0_start, (unsigned long)p.bar0_len);
        if (!mapped) {
            PXM_ERR(nullptr, "Beacon - Ioremap failed\n");
            return -ENOMEM;
        }
        csr = mapped;
    }
    if (b->opcode == 0)
        b->val = readl((u8 __iomem *)csr + ZTCPORT_BEACON_REG);
    else if (b->opcode == 1)
        writel(b->val, (u8 __iomem *)csr + ZTCPORT_BEACON_REG);
    if (mapped)
        iounmap(mapped);
    return 0;
}

int do_configure(corvel_mgmt_options_t *opt, struct nand_st *st)
{
    const struct corvel_config_s *cfg = &opt->u.config;
    u8 boot, decc;

    switch (cfg->bootable) {
    case PORT_BOOTABLE_ENABLE:
        boot = 1;
        break;
    case PORT_BOOTABLE_DISABLE:
        boot = 0;
        break;
    case PORT_BOOTABLE_UNSPECIFIED:
        boot = st->boot_flag;
        break;
    default:
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Invalid boot option %d\n", st->serial, st->name,
                (int)cfg->bootable);
        return -EINVAL;
    }

    if (!(st->cap_mask & CAP_DYN_DECC) && cfg->decc != PORT_DECC_UNSPECIFIED && cfg->decc != PORT_DECC_DEFAULT) {
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Unsupported DECC option %d(capmask=0x%x)\n", st->serial,
                st->name, (int)cfg->decc, st->cap_mask);
        return -EINVAL;
    }
    switch (cfg->decc) {
    case PORT_DECC_UNSPECIFIED:
        decc = st->decc_flag;
        break;
    case PORT_DECC_DEFAULT: {
        int rc = get_default_decc_flag(st, &decc);
        if (rc)
            return rc;
        break;
    }
    case PORT_DECC_ENABLE:
        decc = 1;
        break;
    case PORT_DECC_DISABLE:
        decc = 0;
        break;
    default:
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Invalid DECC option %d\n", st->serial, st->name,
                (int)cfg->decc);
        return -EINVAL;
    }

    u32 rom = cfg->rom_svn_rev ? cfg->rom_svn_rev : st->rom_svn_rev;
    bool decc_change = decc != st->decc_flag;
    u32 id = st->gw_id;
    /* A restart needs a card that is fully up: one still between init and
     * complete init, or left half down by a refused shutdown, would be
     * brought up twice or torn down twice. */
    if (decc_change && !st->complete_init_done) {
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' is not fully up; DECC change refused\n", st->serial,
                st->name);
        return -EBUSY;
    }

    bool higher_down = false;
    if (decc_change && cleanup_callback) {
        int rc = cleanup_callback(id);
        if (rc)
            return rc;
        higher_down = true;
    }

    if (boot != st->boot_flag || rom != st->rom_svn_rev || decc_change) {
        /* One hold of the card's vformat lock over the write and the card's
         * copy, which changes only once NOR holds the new record. */
        int rc = nemi_nand_vformat_lock(id);
        if (rc)
            return rc;
        rc = port_update_vf_locked(st, boot, rom, decc);
        if (!rc) {
            st->boot_flag = boot;
            st->rom_svn_rev = rom;
            st->decc_flag = decc;
        }
        nemi_nand_vformat_unlock(id);
        if (rc) {
            /* The card still runs the old setting: give the higher layer
             * its card back. */
            if (higher_down)
                chip_call_init_callback(st);
            return rc;
        }
    }

    if (decc_change)
        return restart_card(id);
    return 0;
}

int corvel_mgmt_fn(void __user *buf, unsigned long len, int compat)
{
    (void)compat; /* one layout for both widths */
    u32 op;

    if (len != MGMT_REC_LEN) {
        PXM_ERR(nullptr, "Length mismatch in ztcport mgmt request, expected %llu, found %llu\n",
                (unsigned long long)MGMT_REC_LEN, (unsigned long long)len);
        return -EINVAL;
    }
    if (copy_from_user(&op, (const u8 __user *)buf + offsetof(corvel_mgmt_options_t, mgmt_op), sizeof(op)))
        return -EFAULT;
    if (op == PORT_MGMT_OP_VERSION) {
        u32 v = ZTCPORT_MGMT_VERSION;
        return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
    }

    corvel_mgmt_options_t *opt = (corvel_mgmt_options_t *)kmalloc(MGMT_REC_LEN, GFP_KERNEL);
    if (!opt) {
        PXM_ERR(nullptr, "Ztcport mgmt: Could not allocate %llu bytes.\n", (unsigned long long)MGMT_REC_LEN);
        return -ENOMEM;
    }
    if (copy_from_user(opt, buf, MGMT_REC_LEN)) {
        PXM_ERR(nullptr, "Invalid user buffer provided for ztcport mgmt request\n");
        kfree(opt);
        return -EFAULT;
    }

    char name[ZTCPORT_GWNAME_LEN + 1];
    memcpy(name, opt->gwname, ZTCPORT_GWNAME_LEN);
    name[ZTCPORT_GWNAME_LEN] = '\0';
    int rc = -EINVAL;
    if (strlen(name) != 1 || name[0] < 'a' || name[0] >= 'a' + NAND_MAX_GWS) {
        PXM_ERR(nullptr, "Invalid drive '%s' provided for ztcport mgmt request\n", name);
        goto out;
    }
    if (opt->version != ZTCPORT_MGMT_VERSION) {
        PXM_ERR(nullptr, "Version mismatch in ztcport mgmt request, expected %d, found %d for drive '%s'\n",
                ZTCPORT_MGMT_VERSION, (int)opt->version, name);
        goto out;
    }
    if (opt->mgmt_op != PORT_MGMT_OP_MONITOR && opt->mgmt_op != PORT_MGMT_OP_BEACON &&
        opt->mgmt_op != PORT_MGMT_OP_MININFO && opt->mgmt_op != PORT_MGMT_OP_CONFIG) {
        PXM_ERR(nullptr, "Unknown ztcport mgmt op, expected %d, found %d, for drive '%s'\n", 0, (int)opt->mgmt_op,
                name);
        goto out;
    }

    {
        u32 id = (u32)(name[0] - 'a');
        /* Lock order (port_mod.h): the bus interface's lock, then the
         * card's. */
        rc = gw_lock_interruptible();
        if (rc)
            goto out;
        rc = down_interruptible(&port_config_mutex[id]);
        if (rc) {
            gw_unlock();
            goto out;
        }
        struct nand_st *st = find_gateway_by_name(name);
        if (!st) {
            if (opt->mgmt_op == PORT_MGMT_OP_BEACON) {
                rc = beacon_set(opt, nullptr, id);
                if (!rc)
                    rc = copy_back(buf, opt, name);
            } else {
                rc = -ENODEV;
            }
            up(&port_config_mutex[id]);
            gw_unlock();
            goto out;
        }
        switch (opt->mgmt_op) {
        case PORT_MGMT_OP_MONITOR:
            fill_moni(&opt->u.moni, st);
            rc = copy_back(buf, opt, name);
            break;
        case PORT_MGMT_OP_BEACON:
            rc = beacon_set(opt, st, id);
            if (!rc)
                rc = copy_back(buf, opt, name);
            break;
        case PORT_MGMT_OP_MININFO:
            rc = do_mininfo(buf, opt, st, name);
            break;
        case PORT_MGMT_OP_CONFIG:
            rc = do_configure(opt, st);
            break;
        }
        up(&port_config_mutex[id]);
        gw_unlock();
    }
out:
    kfree(opt);
    return rc;
}
