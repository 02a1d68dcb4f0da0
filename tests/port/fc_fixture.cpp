/*
 * Plugs an emulated card into the test platform and builds the card and controller state on it
 * directly, so tests can drive register, debug and microcode-loading code. fc_debug_init comes
 * first, since it starts the debug layer and sets the severity that fc_fixture_setup passes to
 * each debug registration. Setup then fills the card-wide fields and brings up the controllers in
 * index order; a failure part-way runs the same teardown a test calls at the end. The remaining
 * helpers observe results through the captured kernel log, the management device's register files
 * and the debug directory listing.
 */
#include "fc_fixture.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "bus/plat_bus.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "gen2/hw_gen2.h"
#include "kplat/host.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/imem.h"
#include "pxm_ioctl.h"

#include <fcntl.h>

int fc_debug_init(void)
{
    // The log and injected failures are process-wide, so they are cleared here to keep an earlier
    // test's messages from satisfying fc_log_has.
    plat_dmesg_clear();
    plat_fail_clear();
    default_severity = 3;
    advanced = 0;
    return pxmdebug_init();
}

void fc_debug_exit(void)
{
    pxmdebug_exit();
    plat_fail_clear();
    advanced = 0;
    // A test may have switched to a hand-driven clock; the next one must find it running again.
    if (plat_clock_is_manual())
        plat_clock_set_speed(1);
}

namespace {

int plug(port_card *pc, const fc_fixture_opts &o)
{
    // Start from the device's defaults, then override. Zero controllers or an unset part means
    // "keep the default", while the serial is always replaced.
    std::string err;
    int rc = hw_conf_defaults(o.device, &pc->conf, &err);
    if (rc)
        return rc;
    pc->conf.serial = o.serial;
    if (o.controllers)
        pc->conf.controllers = o.controllers;
    if (o.part)
        pc->conf.part = o.part;
    return port_card_plug_conf(pc, o.slot);
}

/* Slice maps of controller i, local and card-wide, as bring-up makes them. */
void fill_slice_maps(struct nand_st *st, struct nand_fc *fc, int i)
{
    for (u32 m = 0; m < fc->meta_slices; m++) {
        u32 a, b;
        // v2 pairs neighbours: meta slice 1 is slices 2 and 3. Otherwise pairs interleave in
        // groups of four: meta slices 0 and 1 are slices {0,2} and {1,3}, then 2 and 3 are {4,6}
        // and {5,7}.
        if (st->is_v2) {
            a = 2 * m;
            b = 2 * m + 1;
        } else if (m % 2 == 0) {
            a = 2 * m;
            b = 2 * m + 2;
        } else {
            a = 2 * m - 1;
            b = 2 * m + 1;
        }
        fc->ms2sl[m] = {a, b};
        fc->sl2ms[a] = m;
        fc->sl2ms[b] = m;
        fc->ms_slice_mask[m] = (1u << a) | (1u << b);
        // Card-wide numbers are offset by whole controllers. With 6 slices and 3 meta slices each,
        // controller 1's meta slice 1 (local slices 2 and 3) becomes entry 4 holding slices 8 and
        // 9.
        st->ms_map[m + fc->meta_slices * i] = {fc->slices * i + a, fc->slices * i + b};
        st->sl_map[fc->slices * i + a] = m + fc->meta_slices * i;
        st->sl_map[fc->slices * i + b] = m + fc->meta_slices * i;
    }
}

/* The DBID slice 0 reports: what geometry discovery keys the part row on. */
u32 read_dbid(struct nand_fc *fc)
{
    // The address write selects what slice 0 returns. The register read between discards its
    // value; reading from the device pushes the posted write out before the data is fetched. Only
    // the top byte is kept as the lookup key.
    fc_slicedirectreadaddr(fc, 0, 0x81C0);
    (void)fc_reg_read(fc, FCR_gatewayrtlrev);
    return (u32)fc_slicedirectreaddata(fc, 0) & 0xFF000000u;
}

int ecc_level_of(u16 device)
{
    switch (device) {
    case 0x41: return 4;
    case 0x43: return 2;
    case 0x31: return 1;
    default: return 3;
    }
}

// Rounds down: 2048 gives 11, 1000 gives 9, and both 0 and 1 give 0.
u32 ilog2_u64(u64 v)
{
    u32 n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

// Brings up controller i. Card-wide slice counts, is_v2 and csr must already be set, and
// controller 0 must precede controller 1. On error it returns without undoing anything, leaving
// that to fc_fixture_teardown.
int setup_fc(fc_fixture *f, int i)
{
    struct nand_st *st = f->st;
    struct nand_fc *fc = &st->fc[i];
    // The resource end is inclusive, hence the +1. The BAR is split evenly: with two controllers
    // and 0x20000 bytes, controller 1 starts at 0x10000.
    u64 bar0_len = pci_resource_end(f->pc.pdev, 0) - pci_resource_start(f->pc.pdev, 0) + 1;

    fc->card = st;
    fc->index = i;
    fc->csr = (u8 __iomem *)st->csr + (bar0_len / st->num_fc) * (u64)i;
    fc->slices = st->slices / st->num_fc;
    fc->meta_slices = st->meta_slices / st->num_fc;
    fill_slice_maps(st, fc, i);

    char name[24];
    snprintf(name, sizeof(name), "ztcport%s%d", st->name, i);
    // Each slot owns three consecutive numbers: the card takes slot * 3 and its controllers the
    // next two, so slot 1 uses 3, 4 and 5.
    int rc = pxmdebug_register(name, 0, default_severity, st->gw_id * 3 + i + 1, &f->dbg[i], nullptr);
    if (rc)
        return rc;
    fc->dbg = f->dbg[i];

    fc->chipregs = init_fc_chip_regs(fc, fc->csr, fc->dbg, f->regs[i], st->is_v2);
    if (!fc->chipregs)
        return -ENOMEM;
    // These writes go through controller 0 and must come before the first access to controller 1's
    // own registers below.
    if (i == 1 && st->is_v2) {
        /* The second controller's window answers once its endpoint is started. */
        u32 bar0 = 0;
        pci_read_config_dword(st->pdev, 0x10, &bar0);
        fc_reg_write(&st->fc[0], FCR_EndpointBar0, bar0);
        fc_reg_write(&st->fc[0], FCR_SecondaryPCIeCtrl, 1);
    }
    fc_reg_write(fc, FCR_dimmreset, 0);
    fc_reg_write(fc, FCR_dimmreset, 0xFFFF);

    fc->gw_frequency = (u32)fc_reg_read(fc, FCR_gwfrequency) & 0xFF;
    // One bit per slice, so 6 slices give 0x3F. The 64-bit constant keeps the shift wide.
    fc->working_mask = (1ull << fc->slices) - 1;
    fc->ecc_level = ecc_level_of(st->device);
    fc->part_row = get_card_info_table_entry(read_dbid(fc), 0);
    fc->ecc_row = get_per_ecclvl_cardinfo(fc->ecc_level);
    if (!fc->part_row || !fc->ecc_row)
        return -ENODEV;
    fc->channels = fc->part_row->channels;
    fc->scsz = fc->part_row->sc_capacity;
    u16 rps = st->is_v2 ? 512 : 1024;
    // Example: scsz 0x40000 times 4 is 0x100000; divided by 512 that is 2048, so w is 11, while
    // 1024 gives 10.
    u8 w = (u8)ilog2_u64(fc->scsz * 4 / rps);
    for (u32 s = 0; s < fc->slices; s++) {
        struct nand_slice_info *si = &fc->slice_info[s];
        fc->rps[s] = rps;
        si->schans = fc->part_row->subchannels;
        si->bit = 1u << s;
        si->scsz = fc->scsz;
        si->enabled = 1;
        for (u32 c = 0; c < NAND_MAX_CHANNELS; c++)
            si->lba_bits[c] = w;
        // Both slices of a pair write the same entry, with the same value.
        fc->ms_lba_bits[fc->sl2ms[s]] = w;
    }
    fc->first_slice_info = &fc->slice_info[0];
    fc->working_meta_mask = (1ull << fc->meta_slices) - 1;
    return 0;
}

} // namespace

// f->st and f->dbg must be null on entry, because teardown inspects them even when plugging fails.
// On any error everything built so far is released and f->st is null again.
int fc_fixture_setup(fc_fixture *f, const fc_fixture_opts &o)
{
    int rc = plug(&f->pc, o);
    if (rc) {
        fc_fixture_teardown(f);
        return rc;
    }
    struct nand_st *st = (struct nand_st *)kzalloc(sizeof(*st), GFP_KERNEL);
    if (!st) {
        fc_fixture_teardown(f);
        return -ENOMEM;
    }
    // Stored before the next step that can fail, so teardown can find and free it.
    f->st = st;
    st->gw_id = (u32)o.slot;
    snprintf(st->name, sizeof(st->name), "%c", 'a' + st->gw_id);
    snprintf(st->label, sizeof(st->label), "%s", st->name);
    snprintf(st->serial, sizeof(st->serial), "%s", o.serial);
    st->pdev = f->pc.pdev;
    st->csr = f->pc.bar0;
    st->device = o.device;
    st->is_v2 = o.device != 0x31;
    // Taken from the plugged configuration, not from the options, where 0 only stands for the
    // default.
    st->num_fc = (u8)f->pc.conf.controllers;
    st->max_fc = st->is_v2 ? 2 : 1;
    st->slices = st->is_v2 ? 12 : 16;
    st->meta_slices = st->is_v2 ? 6 : 8;
    st->cfi_regs = st->is_v2 ? 3 : 2;
    switch (o.device) {
    case 0x40:
    case 0x42:
        st->cap_mask = 0x400;
        st->i2c_version = 1;
        break;
    case 0x41:
    case 0x43:
        st->cap_mask = 0x2300;
        st->i2c_version = 2;
        break;
    default:
        break;
    }
    st->decc_flag = 1;
    st->i2c_sampling_factor = 16;
    sema_init(&st->i2c_sem, 1);
    mutex_init(&st->vformat_mutex);
    st->gw_params.pci_dev = f->pc.pdev;
    st->gw_params.gwid = st->gw_id;
    st->params = &st->gw_params;

    char name[24];
    snprintf(name, sizeof(name), "ztcport%s", st->name);
    rc = pxmdebug_register(name, 0, default_severity, st->gw_id * 3, &st->dbg, "ZTC");
    if (rc) {
        fc_fixture_teardown(f);
        return rc;
    }
    for (int i = 0; i < st->num_fc; i++) {
        rc = setup_fc(f, i);
        if (rc) {
            fc_fixture_teardown(f);
            return rc;
        }
        // A bit is set only once its controller is fully up; two controllers end with 0x3.
        st->fc_mask |= 1u << i;
    }
    st->primary_fc = &st->fc[0];
    return 0;
}

// Needs a completed setup. Stops at the first failing controller and leaves the fixture standing
// for the caller to tear down.
int fc_fixture_load_init_imem(fc_fixture *f)
{
    for (int i = 0; i < f->st->num_fc; i++) {
        int rc = imem_init(&f->st->fc[i], "init");
        if (rc)
            return rc;
    }
    return 0;
}

void fc_fixture_teardown(fc_fixture *f)
{
    if (f->st) {
        // Walks every possible controller, not just num_fc, so a half-finished setup is covered
        // too. Register files and debug entries go before the kfree, since they are reached
        // through the card state.
        for (int i = 0; i < NAND_MAX_FC; i++) {
            cleanup_fc_chip_regs(&f->st->fc[i]);
            if (f->dbg[i])
                pxmdebug_unregister(f->dbg[i]);
            f->dbg[i] = nullptr;
        }
        if (f->st->dbg)
            pxmdebug_unregister(f->st->dbg);
        kfree(f->st);
        f->st = nullptr;
    }
    port_card_unplug(&f->pc);
}

// Returns a copy with one trailing newline removed from each line, so tests can compare whole
// lines.
std::vector<std::string> fc_log_lines(void)
{
    std::vector<std::string> out = plat_dmesg_lines();
    for (std::string &l : out)
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
    return out;
}

bool fc_log_has(const std::string &text)
{
    for (const std::string &l : fc_log_lines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// For messages logged by another thread. Polls every millisecond for about ten seconds of real
// time, independent of the platform clock, and returns as soon as the text appears.
bool fc_log_wait(const std::string &text)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fc_log_has(text)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* A register-file read or write through the management device, as the
 * diagnostics tools make it. */
long fc_proc(char flag, const char *mod, const char *file, std::string *io)
{
    struct plat_dev_file *f = nullptr;
    if (plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f))
        return -ENODEV;
    // A write sends the contents of io and leaves it unchanged; other flags get a zeroed 4096-byte
    // buffer, which bounds what a read can return.
    std::string buf = flag == PXM_PROC_WRITES ? *io : std::string(4096, '\0');
    struct pxm_proc_s r = {};
    r.version = PXM_PROC_VERSION;
    r.flag = (u8)flag;
    snprintf(r.filename, sizeof(r.filename), "%s", file);
    snprintf(r.modname, sizeof(r.modname), "%s", mod);
    r.buf = buf.data();
    r.len = buf.size();
    r.blocking = 1;
    long rc = plat_dev_ioctl(f, PXM_IOC_PROC, (unsigned long)&r);
    // The length left in the request decides how much is copied back. A failed read leaves io
    // untouched.
    if (flag == PXM_PROC_READS && rc >= 0)
        io->assign(buf.data(), r.len);
    plat_dev_close(f);
    return rc;
}

std::vector<std::string> fc_listing(struct pxmdebug_ctrl *ctrl)
{
    // Static to keep 64 KiB off the stack, so calls share it and must not overlap.
    static char buf[65536];
    size_t len = sizeof(buf);
    std::vector<std::string> out;
    if (ztcproc_ls(ctrl, "", buf, &len) < 0)
        return {"error"};
    // The reported length bounds the text. Splitting "a\nb\n" gives two entries, with no empty one
    // at the end.
    std::istringstream in(std::string(buf, len));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}
