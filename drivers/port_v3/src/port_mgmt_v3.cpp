/* Module-0 requests of a third-generation card. */
#include "port_v3/src/port_mgmt_v3.h"

#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/io.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_mod.h"
#include "port_v3/src/moni_v3.h"
#include "port_v3/src/port_if_v3.h"
#include "port_v3/src/vformat_v3.h"

#define MGMT_REC_LEN sizeof(corvel_mgmt_options_t)
#define BODY_VERSION 1
#define CAP_DECC_CONFIG (1u << 11)

#define MSG_INVALID_DRIVE 0x40064
#define MSG_VERSION 0x40065
#define MSG_LENGTH 0x40067
#define MSG_BAD_BUFFER 0x40068
#define MSG_COPY_OUT 0x40069
#define MSG_UNKNOWN_OP 0x4006C
#define MSG_NO_MEMORY 0x4006E
#define MSG_BEACON_VERSION 0x404B1
#define MSG_BEACON_MISMATCH 0x404B2
#define MSG_BEACON_PARAMS 0x404B3
#define MSG_BEACON_MAP 0x404B4
#define MSG_MININFO_VERSION 0x405DD

#define MGMT_ERR(ctrl, code, ...) PXMDEBUG_LOG(ctrl, 3, 'E', 0, code, "", __VA_ARGS__)

namespace {

int copy_back(void __user *buf, const corvel_mgmt_options_t *opt, struct nand_st *st, const char *name)
{
    if (copy_to_user(buf, opt, MGMT_REC_LEN)) {
        MGMT_ERR(st ? st->dbg : nullptr, MSG_COPY_OUT, "Ztcport mgmt: Copy to user failed for drive '%s'\n", name);
        return -EFAULT;
    }
    return 0;
}

void beacon_access(struct corvel_beacon_s *b, void __iomem *csr)
{
    if (b->opcode == 0)
        b->val = readl((u8 __iomem *)csr + ZTCPORT_V3_BEACON_REG);
    else if (b->opcode == 1)
        writel(b->val, (u8 __iomem *)csr + ZTCPORT_V3_BEACON_REG);
}

bool beacon_version_ok(const struct corvel_beacon_s *b, struct nand_st *st)
{
    if (b->version == BODY_VERSION)
        return true;
    MGMT_ERR(st ? st->dbg : nullptr, MSG_BEACON_VERSION, "Beacon - Invalid version number - %lld\n",
             (long long)b->version);
    return false;
}

/* The beacon of a card whose port did not start: its own uncached mapping
 * of the control window, for device 0x50 only. The caller holds the bus
 * interface's global lock. */
int beacon_without_port(void __user *buf, corvel_mgmt_options_t *opt, u32 id, const char *name)
{
    struct gw_params p;
    if (gw_get_params(id, &p, 0)) {
        MGMT_ERR(nullptr, MSG_BEACON_PARAMS, "Beacon - GW Params failed\n");
        return -ENODEV;
    }
    if (!p.pci_dev || p.pci_dev->device != 0x50)
        return -ENODEV;
    MGMT_ERR(nullptr, MSG_BEACON_MISMATCH, "Beacon - Firmware Mismacth for GW - %s\n", name);
    if (!beacon_version_ok(&opt->u.beacon, nullptr))
        return -EINVAL;
    void __iomem *csr = ioremap_nocache(p.bar0_start, (unsigned long)p.bar0_len);
    if (!csr) {
        MGMT_ERR(nullptr, MSG_BEACON_MAP, "Beacon - Ioremap failed\n");
        return -ENOMEM;
    }
    beacon_access(&opt->u.beacon, csr);
    iounmap(csr);
    return copy_back(buf, opt, nullptr, name);
}

int do_mininfo(void __user *buf, corvel_mgmt_options_t *opt, struct nand_st *st, const char *name)
{
    struct corvel_mininfo_s *in = &opt->u.info;
    if (in->version != BODY_VERSION) {
        MGMT_ERR(st->dbg, MSG_MININFO_VERSION, "PORT MININFO - Invalid version number - %lld\n",
                 (long long)in->version);
        return -EINVAL;
    }
    if (!st->working_slice_mask || !st->primary_fc || !st->primary_fc->part_row)
        return -EINVAL;
    in->no_of_platters = st->num_fc;
    in->rom_svnrev = st->option_rom_rev;
    in->bootable = st->boot_flag;
    return copy_back(buf, opt, st, name);
}

int serve_card(void __user *buf, corvel_mgmt_options_t *opt, struct nand_st *st, const char *name)
{
    switch (opt->mgmt_op) {
    case PORT_MGMT_OP_MONITOR: {
        int rc = init_get_moni(&opt->u.moni, st);
        return rc ? rc : copy_back(buf, opt, st, name);
    }
    case PORT_MGMT_OP_BEACON:
        if (!beacon_version_ok(&opt->u.beacon, st))
            return -EINVAL;
        beacon_access(&opt->u.beacon, st->csr);
        return copy_back(buf, opt, st, name);
    case PORT_MGMT_OP_MININFO:
        return do_mininfo(buf, opt, st, name);
    case PORT_MGMT_OP_CONFIG:
        return do_configure(opt, st);
    }
    return -EINVAL;
}

} // namespace

int do_configure(corvel_mgmt_options_t *opt, struct nand_st *st)
{
    const struct corvel_config_s *cfg = &opt->u.config;
    u8 boot;

    switch (cfg->bootable) {
    case PORT_BOOTABLE_UNSPECIFIED:
        boot = st->boot_flag;
        break;
    case PORT_BOOTABLE_ENABLE:
        boot = 1;
        break;
    case PORT_BOOTABLE_DISABLE:
        boot = 0;
        break;
    default:
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Invalid boot option %d\n", st->serial, st->name,
                (int)cfg->bootable);
        return -EINVAL;
    }
    switch (cfg->decc) {
    case PORT_DECC_UNSPECIFIED:
    case PORT_DECC_DEFAULT:
        break;
    case PORT_DECC_ENABLE:
    case PORT_DECC_DISABLE:
        if (!(st->cap_mask & CAP_DECC_CONFIG)) {
            PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Unsupported DECC option %d(capmask=0x%x)\n", st->serial,
                    st->name, (int)cfg->decc, st->cap_mask);
            return -EINVAL;
        }
        break;
    default:
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' Invalid DECC option %d\n", st->serial, st->name,
                (int)cfg->decc);
        return -EINVAL;
    }

    u32 rom = cfg->rom_svn_rev ? cfg->rom_svn_rev : st->rom_svn_rev;
    if (boot == st->boot_flag && rom == st->rom_svn_rev)
        return 0;
    int rc = port_update_vf(st, boot, rom);
    if (rc)
        return rc;
    st->boot_flag = boot;
    st->rom_svn_rev = rom;
    return 0;
}

int corvel_mgmt_fn(void __user *buf, unsigned long len, int compat)
{
    (void)compat;
    u32 op;

    if (len != MGMT_REC_LEN) {
        MGMT_ERR(nullptr, MSG_LENGTH, "Length mismatch in ztcport mgmt request, expected %llu, found %llu\n",
                 (unsigned long long)MGMT_REC_LEN, (unsigned long long)len);
        return -EINVAL;
    }
    /* A failed copy is -EFAULT: the copy routine's count of bytes left
     * would read as success to the caller. */
    if (copy_from_user(&op, (const u8 __user *)buf + offsetof(corvel_mgmt_options_t, mgmt_op), sizeof(op)))
        return -EFAULT;
    if (op == PORT_MGMT_OP_VERSION) {
        u32 v = ZTCPORT_MGMT_VERSION;
        return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
    }

    corvel_mgmt_options_t *opt = (corvel_mgmt_options_t *)kmalloc(MGMT_REC_LEN, GFP_KERNEL);
    if (!opt) {
        MGMT_ERR(nullptr, MSG_NO_MEMORY, "Ztcport mgmt: Could not allocate %llu bytes.\n",
                 (unsigned long long)MGMT_REC_LEN);
        return -ENOMEM;
    }
    if (copy_from_user(opt, buf, MGMT_REC_LEN)) {
        MGMT_ERR(nullptr, MSG_BAD_BUFFER, "Invalid user buffer provided for ztcport mgmt request\n");
        kfree(opt);
        return -EFAULT;
    }

    char name[ZTCPORT_GWNAME_LEN + 1];
    memcpy(name, opt->gwname, ZTCPORT_GWNAME_LEN);
    name[ZTCPORT_GWNAME_LEN] = '\0';
    int id = card_index_of(name);
    int rc = -EINVAL;
    if (id < 0 || id >= NAND_MAX_GWS) {
        MGMT_ERR(nullptr, MSG_INVALID_DRIVE, "Invalid drive '%s' provided for ztcport mgmt request\n", name);
    } else if (opt->version != ZTCPORT_MGMT_VERSION) {
        MGMT_ERR(nullptr, MSG_VERSION, "Version mismatch in ztcport mgmt request, expected %d, found %d for drive '%s'\n",
                 ZTCPORT_MGMT_VERSION, (int)opt->version, name);
    } else if (opt->mgmt_op != PORT_MGMT_OP_MONITOR && opt->mgmt_op != PORT_MGMT_OP_BEACON &&
               opt->mgmt_op != PORT_MGMT_OP_MININFO && opt->mgmt_op != PORT_MGMT_OP_CONFIG) {
        MGMT_ERR(nullptr, MSG_UNKNOWN_OP, "Unknown ztcport mgmt op, expected %d, found %d, for drive '%s'\n", 0,
                 (int)opt->mgmt_op, name);
    } else if (!(rc = gw_lock_interruptible())) {
        /* Bus lock first, as the bus's card callbacks take it before the
         * card's mutex; the card-less beacon asks the bus with lock 0. */
        rc = down_interruptible(&port_config_mutex[id]);
        if (!rc) {
            struct nand_st *st = find_gateway_by_name(name);
            if (st)
                rc = serve_card(buf, opt, st, name);
            else if (opt->mgmt_op == PORT_MGMT_OP_BEACON)
                rc = beacon_without_port(buf, opt, (u32)id, name);
            else
                rc = -ENODEV;
            up(&port_config_mutex[id]);
        }
        gw_unlock();
    }
    kfree(opt);
    return rc;
}
