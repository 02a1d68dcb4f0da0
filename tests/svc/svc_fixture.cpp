/*
 * Test fixture that builds an emulated card, brings the gateway driver up on it and runs the
 * scheduler's services against the result. plug() creates the card and waits for the driver's
 * completion callback, then fill_dev() turns the card's parameters into the device structure that
 * start() hands to the services. stop() and unplug() undo this in turn, guided by the started bits
 * and the bus_started and registered flags, so they also clean up after a bring-up that failed
 * half way. Service callbacks are free functions, so they reach the current test's record through
 * one file-wide pointer and take its lock to write. The NOR helpers need a completed plug(), while
 * knobs need just the card.
 */
#include "svc_fixture.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "bus/plat_bus.h"
#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "fc_fixture.h"
#include "frame/hw_folder.h"
#include "gen2/hw_gen2.h"
#include "kplat/host.h"
#include "nor/hw_nor.h"
#include "port/enor/enor.h"
#include "port/src/chip_init.h"
#include "port/src/complete_init.h"
#include "port/src/gw_list.h"
#include "port/src/port_api.h"
#include "port/src/port_mod.h"
#include "pxm_ioctl.h"
#include "sch/src/sch_svc.h"
#include "sch/src/sdf.h"

#include "sch/b2mu/b2mu_main.h"
#include "sch/src/device_monitor.h"
#include "sch/src/pemu.h"
#include "sch/src/temp_monitor.h"

namespace {

// Null except between the end of SetUp() and TearDown(); callbacks arriving while it is null
// record nothing and report success.
svc_calls *running = nullptr;   /* the running test's calls */

// complete_rc starts at 1 so that a completion that never ran can't pass for success.
std::atomic<int> complete_rc{1}, complete_calls{0};
std::atomic<struct nand_st *> higher_st{nullptr};

int h_init(u32 gwid) { return chip_init(gwid, 0); }
// The result is stored before the counter goes up: plug() waits on the counter and then reads the
// result, so the other order could show it a stale code.
int h_complete(u32 gwid)
{
    int rc = chip_complete_init(gwid, 0);
    complete_rc = rc;
    complete_calls++;
    return rc;
}
// A gateway that can't be found counts as already shut down and gives 0.
int h_cleanup(u32 gwid)
{
    struct nand_st *st = find_gateway_by_priv(gwid);
    return st ? chip_shutdown(st, 0) : 0;
}
irqreturn_t h_isr(void *card, int, void *)
{
    struct nemi_nand_intr_handler *h = ((struct nand_st *)card)->intr_handler.load();
    h->handler(h->arg);
    return IRQ_HANDLED;
}
/* The higher layer: the card is ready once this runs. */
int h_higher(u32, struct nand_st *card, void *)
{
    higher_st = card;
    return 0;
}
const struct gw_callbacks svc_cbs = {h_init, h_complete, h_cleanup, h_isr};

// Polls up to ms times with a sleep of at least 1 ms between polls, so ms is a lower bound on the
// full wait. The last check catches a condition that came true during the final sleep.
template <class F> bool wait_for(F cond, int ms)
{
    for (int i = 0; i < ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

} // namespace

// Resets the return codes a test has set as well as the records, so the callbacks go back to
// reporting success.
void svc_calls::clear()
{
    std::lock_guard<std::mutex> g(lock);
    schan_bad.clear();
    schan_bad_rc = 0;
    offline_temp = offline_pwr = 0;
    offline_rc = 0;
    perf.clear();
    persist = 0;
    persist_rc = 0;
}

// The call is recorded whatever schan_bad_rc holds, so a test can make the callback fail and still
// see which subchannel was reported.
int svc_cb_mark_schan_bad(struct ndm_dev *, u32 slice, u32 channel, u32 subchannel)
{
    if (!running)
        return 0;
    std::lock_guard<std::mutex> g(running->lock);
    running->schan_bad.push_back({slice, channel, subchannel});
    return running->schan_bad_rc;
}

// Shares offline_rc with the power callback; just the counters are separate.
int svc_cb_offline_temp(struct ndm_dev *)
{
    if (!running)
        return 0;
    std::lock_guard<std::mutex> g(running->lock);
    running->offline_temp++;
    return running->offline_rc;
}

int svc_cb_offline_pwr(struct ndm_dev *)
{
    if (!running)
        return 0;
    std::lock_guard<std::mutex> g(running->lock);
    running->offline_pwr++;
    return running->offline_rc;
}

// Keeps the percentages in order of arrival, so a test can check the sequence as well as the last
// value.
void svc_cb_perf_threshold(struct ndm_dev *, u32 percent)
{
    if (!running)
        return;
    std::lock_guard<std::mutex> g(running->lock);
    running->perf.push_back(percent);
}

int svc_cb_persist(void *)
{
    if (!running)
        return 0;
    std::lock_guard<std::mutex> g(running->lock);
    running->persist++;
    return running->persist_rc;
}

// A failed ASSERT leaves this function at once. The calls record is cleared before running points
// at it, so nothing recorded here is wiped afterwards.
void SvcTest::SetUp()
{
    ASSERT_EQ(fc_debug_init(), 0);
    enor_module_global_init();
    sch_svc_globals_init();
    ASSERT_EQ(b2mu_module_init(), 0);
    ASSERT_EQ(pemu_module_init(), 0);
    ASSERT_EQ(device_monitor_module_init(), 0);
    char path[] = "/tmp/svc_nor_XXXXXX";
    // mkstemp() writes the chosen name over the X characters, which is why path is a writable
    // array and is copied to nor_path afterwards.
    nor_fd = mkstemp(path);
    ASSERT_GE(nor_fd, 0);
    nor_path = path;
    nor_seeded = false;
    calls.clear();
    running = &calls;
}

// The card goes first because it was created on nor_fd, which is closed next. running stays set
// until after unplug(), so callbacks made during shutdown are still recorded.
void SvcTest::TearDown()
{
    unplug();
    if (nor_fd >= 0)
        close(nor_fd);
    nor_fd = -1;
    if (!nor_path.empty())
        unlink(nor_path.c_str());
    nor_path.clear();
    // Checked after unplug() so that hard errors raised during shutdown fail the test too, then
    // cleared so they don't carry over into the next one.
    EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
    port_hard_errors_clear();
    running = nullptr;
    fc_debug_exit();
    plat_clock_set_speed(1);
}

// Fills pc.card and pc.conf from one of two sources: an existing card folder if card_dir is set,
// otherwise the device's defaults with the options laid over them. With a folder, the options for
// serial, controllers, part and erase blocks are not applied to the configuration.
int SvcTest::create_card()
{
    const svc_card_opts &o = opts;
    std::string err;
    if (!card_dir.empty()) {
        port_hard_errors_capture();
        hw_card *c = nullptr;
        int rc = hw_card_open(card_dir, &c, &err);
        if (rc) {
            ADD_FAILURE() << "card folder " << card_dir << ": " << err;
            return rc;
        }
        pc.card = c;
        pc.conf = hw_card_folder(c)->conf;
        return 0;
    }
    int rc = hw_conf_defaults(o.device, &pc.conf, &err);
    if (rc)
        return rc;
    pc.conf.serial = o.serial;
    // Zero in an option means keep the device's default.
    if (o.controllers)
        pc.conf.controllers = o.controllers;
    if (o.part)
        pc.conf.part = o.part;
    if (o.eb_per_schan)
        pc.conf.eb_per_schan = o.eb_per_schan;
    if (hw_conf_validate(pc.conf, &err)) {
        ADD_FAILURE() << "conf: " << err;
        return -EINVAL;
    }
    port_hard_errors_capture();
    // Seeding happens once per test. A later plug() in the same test builds its card on the file
    // as it stands, which is what lets reload() check persistence.
    if (!nor_seeded) {
        u64 bytes = hw_gen2_nor_bytes(pc.conf);
        // Shrinking to zero first drops any old contents; growing again gives a file of the full
        // size that reads as zeros.
        if (ftruncate(nor_fd, 0) || ftruncate(nor_fd, (off_t)bytes))
            return -errno;
        hw_nor_img img;
        rc = hw_nor_img_attach(&img, nor_fd, bytes);
        if (!rc)
            rc = hw_gen2_nor_seed(pc.conf, &img);
        if (rc)
            return rc;
        nor_seeded = true;
    }
    pc.card = hw_gen2_card_create(pc.conf, HW_START_POWER_CYCLE, {}, nor_fd);
    return pc.card ? 0 : -ENOMEM;
}

// Returns 0 only once the driver is up and dev is filled. On failure it leaves in place what it
// has built, and unplug() clears that away; until then a card left in pc makes another plug()
// return -EBUSY.
int SvcTest::plug(const svc_card_opts &o)
{
    if (pc.card)
        return -EBUSY;
    opts = o;
    int rc = create_card();
    if (rc)
        return rc;
    pc.chip = hw_nor_chip_of(pc.card);
    rc = plat_bus_plug(pc.card, o.slot, 64, 64);
    if (rc)
        return rc;
    pc.slot = o.slot;
    pc.pdev = plat_pci_slot_dev(o.slot);
    if (!pc.pdev)
        return -ENODEV;
    rc = pci_enable_device(pc.pdev);
    if (rc)
        return rc;
    // The resource end is inclusive, hence the + 1: a range from 0x1000 to 0x1fff is 0x1000 bytes
    // long.
    pc.bar0 = ioremap_nocache(pci_resource_start(pc.pdev, 0),
                              pci_resource_end(pc.pdev, 0) - pci_resource_start(pc.pdev, 0) + 1);
    if (!pc.bar0)
        return -ENOMEM;
    // Knobs are set before the driver starts, so bring-up already runs with them.
    for (const auto &k : o.knobs) {
        rc = knob(k);
        if (rc) {
            ADD_FAILURE() << "knob " << k[0];
            return rc;
        }
    }

    /* Bring-up waits out the card's settle times: a fast clock for it. */
    plat_clock_set_speed(50);
    // Reset before the callbacks are registered: a count left from an earlier plug() would end the
    // wait below at once, with the old result.
    complete_rc = 1;
    complete_calls = 0;
    higher_st = nullptr;
    init_callback = h_higher;
    init_callback_data = nullptr;
    rc = htgw_init();
    if (rc) {
        plat_clock_set_speed(1);
        return rc;
    }
    bus_started = true;
    rc = gw_register_cb(o.device, &svc_cbs, nullptr);
    if (rc) {
        plat_clock_set_speed(1);
        return rc;
    }
    registered = true;
    // Waits at least 20 seconds before giving up. The clock returns to normal speed before the
    // outcome is looked at, so the failure paths below don't leave it fast.
    bool done = wait_for([] { return complete_calls > 0; }, 20000);
    plat_clock_set_speed(1);
    if (!done)
        return -ETIMEDOUT;
    if (complete_rc)
        return complete_rc;
    st = higher_st.load();
    if (!st)
        return -ENODEV;

    struct nemi_nand_params p = {};
    rc = nemi_nand_get_params(st, &p);
    if (rc)
        return rc;
    params = p;
    return fill_dev();
}

// Allocates dev, which the fixture owns until unplug() deletes it, also when a registration at the
// end fails. Geometry comes from the card's parameters, ratings and power figures from the
// options.
int SvcTest::fill_dev()
{
    const struct nemi_nand_params &p = params;
    dev = new ndm_dev{};
    dev->card_no = (u32)opts.slot;
    dev->port = st;
    dev->pdev = pc.pdev;
    dev->slice_mask = p.working_slice_mask;
    dev->eb_per_schan = opts.eb_per_schan ? (u32)opts.eb_per_schan : p.eb_per_subchannel;
    dev->schans_per_chan = p.subchannels_per_channel;
    dev->chans_per_slice = p.channels_per_slice;
    dev->slices_per_db = p.slices_per_db;
    dev->pin_remap = p.gw_params_set;
    dev->eb_size = p.erase_block_size;
    dev->card_type = opts.card_type;
    dev->planes_per_du = opts.planes;
    dev->rated_pe = opts.rated_pe;
    dev->power_rd = opts.power_rd;
    dev->power_wr = opts.power_wr;
    dev->power_er = opts.power_er;
    snprintf(dev->ident.serial, sizeof(dev->ident.serial), "%s", p.serial_number ? p.serial_number : "");
    // The drive letter follows the slot: slot 0 gives "a", slot 2 gives "c". The debug controller
    // below takes the same letter, so slot 0 registers as "ztcscha".
    snprintf(dev->ident.drive_name, sizeof(dev->ident.drive_name), "%c", 'a' + opts.slot);
    snprintf(dev->ident.log_prefix, sizeof(dev->ident.log_prefix), "SN %s", dev->ident.serial);
    snprintf(dev->name, sizeof(dev->name), "%s", dev->ident.drive_name);
    dev->vformat_buf = p.sched_config;
    dev->vformat_len = p.sched_config_len;
    dev->cfg_valid = 0;
    sema_init(&dev->cfg_area_sem, 1);
    sema_init(&dev->nor_stats_sem, 1);
    for (auto &q : dev->sync_waitq)
        init_waitqueue_head(&q);
    spin_lock_init(&dev->poll_lock);
    std::string name = std::string("ztcsch") + dev->ident.drive_name;
    int rc = pxmdebug_register(name.c_str(), 14, (u32)-1, dev->card_no * 3, &dev->ctrl, "");
    if (rc)
        return rc;
    return pxmdebug_init_dbuf(dev->ctrl, 0x4000, "dbuf", &dbuf_idx);
}

// The device is entered in initialised_dev_instances only after all requested stages are up, so a
// lookup there doesn't find a half-started one.
int SvcTest::start(unsigned stages)
{
    if (!dev)
        return -ENODEV;
    int rc = start_stages(stages);
    /* A failed start-up undoes what it did, as the card's own does. */
    if (rc)
        stop();
    else
        initialised_dev_instances[dev->card_no] = dev;
    return rc;
}

// Each bit goes into started only after its init succeeded, so after an early return stop() shuts
// down just what is running.
int SvcTest::start_stages(unsigned stages)
{
    int rc = 0;
    if (stages & SVC_SDF) {
        rc = init_sdf(dev);
        if (rc)
            return rc;
        started |= SVC_SDF;
    }
    if (stages & SVC_B2MU) {
        struct b2mu_init_params bp = {};
        bp.card_no = dev->card_no;
        snprintf(bp.drive_name, sizeof(bp.drive_name), "%s", dev->ident.drive_name);
        bp.slice_mask = dev->slice_mask;
        bp.eb_per_schan = dev->eb_per_schan;
        bp.schans_per_chan = dev->schans_per_chan;
        bp.chans_per_slice = dev->chans_per_slice;
        // Spreads 16 slices over the groups: 2 slices each gives 8. The test for zero avoids a
        // division by zero.
        bp.num_dbs = dev->slices_per_db ? 16 / dev->slices_per_db : 0;
        bp.burnin = burnin;
        bp.ident = &dev->ident;
        bp.dev = dev;
        bp.schan_bad_cb = schan_bad_fn;
        rc = b2mu_init(&bp, &dev->b2mu);
        if (rc)
            return rc;
        started |= SVC_B2MU;
    }
    if (stages & SVC_PEMU) {
        struct pemu_params pp = {};
        u32 chans = dev->chans_per_slice, schans = dev->schans_per_chan, ebs = dev->eb_per_schan;
        pp.dev = dev;
        pp.card_no = dev->card_no;
        snprintf(pp.drive_name, sizeof(pp.drive_name), "%s", dev->ident.drive_name);
        pp.eb_size = dev->eb_size;
        pp.num_slices = 16;
        pp.num_dbs = dev->slices_per_db ? 16 / dev->slices_per_db : 0;
        pp.num_ebs = chans * schans * 16 * ebs;
        pp.rated_pe = dev->rated_pe;
        // Counting trailing zeros gives the base-2 logarithm only for powers of two: 2048 blocks
        // give a shift of 11, and 4 subchannels then bring chan_shift to 13. The builtin is
        // undefined for zero, hence the guards.
        pp.schan_shift = ebs ? (u32)__builtin_ctz(ebs) : 0;
        pp.chan_shift = pp.schan_shift + (schans ? (u32)__builtin_ctz(schans) : 0);
        pp.ebs_per_slice = chans * schans * ebs;
        pp.ident = &dev->ident;
        rc = pemu_init(&pp, &dev->pemu);
        if (rc)
            return rc;
        started |= SVC_PEMU;
        // SVC_PEMU is already set here, so if registration fails stop() shuts the service down but
        // skips the unregister call.
        rc = pemu_persist_register(dev->pemu, persist_fn, persist_arg ? persist_arg : dev, 14400);
        if (rc)
            return rc;
        started |= SVC_PEMU_CB;
    }
    if (stages & SVC_MON) {
        // The parameters decide which monitor runs; mon_is_dm remembers the choice so stop() calls
        // the matching shutdown.
        if (!nemi_nand_is_v2(&params)) {
            struct temp_monitor_params tp = {};
            tp.card_no = dev->card_no;
            tp.port = st;
            tp.offline_cb = svc_cb_offline_temp;
            tp.offline_arg = dev;
            tp.ident = &dev->ident;
            rc = temp_monitor_init(&tp, &dev->tm);
            if (rc)
                return rc;
            started |= SVC_MON;
            mon_is_dm = false;
        } else {
            struct dm_params dp = {};
            rc = fill_dm_params(&dp);
            if (rc)
                return rc;
            u32 initial = 0;
            rc = device_monitor_init(&dp, &dev->dm, &initial);
            if (rc)
                return rc;
            started |= SVC_MON;
            mon_is_dm = true;
            // The starting level comes back through initial, so it is passed to the callback by
            // hand to appear in the same record as later changes.
            svc_cb_perf_threshold(dev, initial);
        }
    }
    return 0;
}

// Both arrays are indexed by field number. A corrupt offline temperature stops the start-up, while
// any other field that isn't found, corrupt ones included, falls back to a default.
int SvcTest::fill_dm_params(struct dm_params *dp)
{
    union sdf_value v[5] = {};
    bool have[5] = {};
    for (u16 f = 0; f < 5; f++) {
        int r = read_sdf(dev, f, &v[f]);
        if (r == SDF_CORRUPT && f == SDF_FIELD_TEMP_OFFLINE)
            return -EINVAL;
        have[f] = r == SDF_FOUND;
    }
    dp->port = st;
    dp->offline_temp_cb = svc_cb_offline_temp;
    dp->offline_pwr_cb = svc_cb_offline_pwr;
    dp->perf_cb = svc_cb_perf_threshold;
    dp->offline_arg = dev;
    dp->perf_arg = dev;
    dp->mode = have[SDF_FIELD_PWR_MODE] ? v[SDF_FIELD_PWR_MODE].u32v : 0;
    u32 pmax = std::max(dev->power_rd, std::max(dev->power_wr, dev->power_er));
    u32 credits = opts.max_credits ? opts.max_credits : 1;
    // Divides rounding up: with pmax 10 and 3 credits, (8000 + 2) / 3 gives 2667. Zero credits
    // were replaced by 1 above, so the division is defined.
    dp->lowest_min_perf = (800 * pmax + credits - 1) / credits;
    dp->ctrl = dev->ctrl;
    dp->card_type = dev->card_type;
    dp->planes = dev->planes_per_du;
    dp->ident = &dev->ident;
    dp->power_limit = have[SDF_FIELD_PWR_LIMIT] ? v[SDF_FIELD_PWR_LIMIT].u32v : 0;
    dp->power_margin = 0;
    dp->throttle_temp = have[SDF_FIELD_TEMP_THROTTLE] ? v[SDF_FIELD_TEMP_THROTTLE].u32v : 0;
    dp->warn_temp = have[SDF_FIELD_TEMP_WARN] ? v[SDF_FIELD_TEMP_WARN].u32v : 0;
    dp->offline_temp = have[SDF_FIELD_TEMP_OFFLINE] ? v[SDF_FIELD_TEMP_OFFLINE].u32v : 0;
    // Applies only without a stored power limit, and then replaces a stored mode as well.
    if (!have[SDF_FIELD_PWR_LIMIT] && dev->planes_per_du == 2 && dev->card_type == 5) {
        dp->mode = 1;
        dp->power_limit = 26000;
        dp->power_margin = 2000;
    }
    return 0;
}

// The device is withdrawn from the table before anything is torn down, and the persist callback is
// removed before the service that calls it. started ends at zero, so a second call does nothing
// more.
void SvcTest::stop()
{
    if (dev && initialised_dev_instances[dev->card_no] == dev)
        initialised_dev_instances[dev->card_no] = nullptr;
    if (started & SVC_PEMU_CB)
        pemu_persist_unregister(dev->pemu);
    if (started & SVC_PEMU) {
        pemu_shutdown(dev->pemu);
        dev->pemu = nullptr;
    }
    if (started & SVC_MON) {
        if (mon_is_dm)
            device_monitor_shutdown(dev->dm);
        else
            temp_monitor_cleanup(dev->tm);
        dev->dm = nullptr;
    }
    if (started & SVC_B2MU) {
        b2mu_shutdown(dev->b2mu);
        dev->b2mu = nullptr;
    }
    if (started & SVC_SDF)
        cleanup_sdf(dev);
    started = 0;
}

// Works from any state, including no card at all, since the steps check what exists. Services stop
// before dev is deleted, the callbacks are unregistered before the bus exits, and the card goes
// last because the driver uses it until then.
void SvcTest::unplug()
{
    stop();
    if (dev) {
        if (dev->ctrl) {
            if (dbuf_idx >= 0)
                pxmdebug_deinit_dbuf(dev->ctrl, dbuf_idx);
            pxmdebug_unregister(dev->ctrl);
        }
        dbuf_idx = -1;
        delete dev;
        dev = nullptr;
    }
    if (registered) {
        EXPECT_EQ(gw_unregister_cb(opts.device, nullptr), 0);
    }
    registered = false;
    if (bus_started)
        htgw_exit();
    bus_started = false;
    init_callback = nullptr;
    st = nullptr;
    // A card opened from a folder is taken out of pc so that port_card_unplug() doesn't handle it;
    // it is closed separately below, with the ending chosen in card_end.
    hw_card *folder_card = !card_dir.empty() ? pc.card : nullptr;
    if (folder_card)
        pc.card = nullptr;
    port_card_unplug(&pc);
    if (folder_card) {
        std::string err;
        EXPECT_EQ(hw_card_close(folder_card, (hw_end)card_end, &err), 0) << err;
    }
    // An empty pc is what lets the next plug() past its -EBUSY check.
    pc = port_card{};
}

// Plugs in again with the same options. nor_seeded is left alone, so a generated card comes back
// on the same NOR file without a fresh seed.
int SvcTest::reload()
{
    svc_card_opts o = opts;
    unplug();
    return plug(o);
}

// Opens and closes the partition on each call, closing it after a failed read too. Any result of
// zero or more becomes 0, so callers can compare with 0. The offset comes before the buffer here,
// the reverse of enor_read().
int SvcTest::nor_read(u32 part, u64 off, void *buf, u32 len)
{
    if (!st)
        return -ENODEV;
    struct enor_part *p = nullptr;
    int rc = enor_open(st->gw_id, part, &p);
    if (rc)
        return rc;
    rc = enor_read(p, buf, off, len);
    enor_close(p);
    return rc < 0 ? rc : 0;
}

int SvcTest::nor_write(u32 part, u64 off, const void *buf, u32 len)
{
    if (!st)
        return -ENODEV;
    struct enor_part *p = nullptr;
    int rc = enor_open(st->gw_id, part, &p);
    if (rc)
        return rc;
    rc = enor_write(p, buf, off, len);
    enor_close(p);
    return rc < 0 ? rc : 0;
}

// Follows the same pattern as the read and write helpers, -ENODEV before a completed plug()
// included.
int SvcTest::nor_erase(u32 part, u64 off, u32 len)
{
    if (!st)
        return -ENODEV;
    struct enor_part *p = nullptr;
    int rc = enor_open(st->gw_id, part, &p);
    if (rc)
        return rc;
    rc = enor_erase(p, off, len);
    enor_close(p);
    return rc < 0 ? rc : 0;
}

// The first element is the knob's name and the rest are its arguments. It needs just pc.card,
// which is why plug() can call it before the driver is up.
int SvcTest::knob(const std::vector<std::string> &name_and_args)
{
    if (!pc.card || name_and_args.empty())
        return -EINVAL;
    std::string err;
    std::vector<std::string> args(name_and_args.begin() + 1, name_and_args.end());
    return hw_knob_set(pc.card, name_and_args[0], args, &err);
}

// Reads a debug file through the control device's ioctl and joins the pieces. It returns an empty
// string if the device can't be opened, and whatever was gathered so far if a later read fails.
std::string SvcTest::reg_text(const std::string &ctrl, const std::string &file)
{
    struct plat_dev_file *f = nullptr;
    if (plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f))
        return {};
    std::string out;
    std::vector<char> buf(PXM_PROC_MAX_BUF);
    s64 iter = 0;
    /* A multi-part file comes in pieces until the iterator says it is done. */
    for (int round = 0; round < 1000; round++) {
        struct pxm_proc_s r = {};
        r.version = PXM_PROC_VERSION;
        r.flag = PXM_PROC_READS;
        r.iterator = iter;
        snprintf(r.filename, sizeof(r.filename), "%s", file.c_str());
        snprintf(r.modname, sizeof(r.modname), "%s", ctrl.c_str());
        r.buf = buf.data();
        r.len = buf.size();
        r.blocking = 1;
        long rc = plat_dev_ioctl(f, PXM_IOC_PROC, (unsigned long)&r);
        if (rc < 0)
            break;
        // Takes text up to the first NUL, or r.len bytes if there is none, so a piece without a
        // terminator isn't read past that length.
        out.append(buf.data(), strnlen(buf.data(), r.len));
        // An iterator that didn't move would ask for the same piece again, so it ends the loop
        // just as -1 does.
        if (r.iterator == -1 || r.iterator == iter)
            break;
        iter = r.iterator;
    }
    plat_dev_close(f);
    return out;
}

// Counts matching lines, not occurrences: a line holding the text twice adds 1. An empty text
// matches every line.
int SvcTest::log_count(const std::string &text)
{
    int n = 0;
    for (const std::string &l : fc_log_lines())
        n += l.find(text) != std::string::npos;
    return n;
}
