/* The bus interface with modelled cards: probe and gateway slots, callbacks
 * and per-card threads, interrupt forwarding, the register "info" and the
 * module-6 requests of the management device. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/plat_bus.h"
#include "busif/htgw.h"
#include "frame/hw_card.h"
#include "pxm_dev_test.h"
#include "ztc_pci_ids.h"
#include "ztcinit_mgmt.h"

namespace {

hw_card_desc card_desc(u16 device)
{
    hw_card_desc d{};
    d.name = "c" + std::to_string(device);
    d.vendor = ZTC_PCI_VENDOR_ID;
    d.device = device;
    d.subsystem_vendor = ZTC_PCI_VENDOR_ID;
    d.subsystem_device = 0x35;
    d.revision = 1;
    d.class_code = 0x018000;
    d.bar[0] = hw_bar_desc{1u << 20, false, false, std::nullopt};
    if (device == 0x31)
        d.bar[2] = hw_bar_desc{32u << 20, false, true, std::nullopt};
    d.msi = true;
    d.link_speed = 2;
    d.link_width = 8;
    d.start = HW_START_POWER_CYCLE;
    return d;
}

template <class F> bool eventually(F cond)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* A generation module as the tests need one: what each card's callbacks
 * return, and what they saw. */
struct test_gen {
    std::mutex mu;
    int complete_rc[GW_MAX_ENTRIES] = {};
    int cleanup_rc[GW_MAX_ENTRIES] = {};
    bool want_irq = false;
    std::vector<std::string> calls;         /* "init 0", "cleanup 1", ... */
    std::set<std::thread::id> init_threads;
    gw_params params[GW_MAX_ENTRIES] = {};
    int priv[GW_MAX_ENTRIES] = {};
    std::atomic<int> isr_calls{0};
    std::atomic<void *> isr_priv{nullptr};
    /* Holds an init until released, to keep a start request in flight. */
    bool block_init = false;
    bool in_init = false;
    std::condition_variable cv;

    void note(const std::string &s)
    {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back(s);
    }
    int count(const std::string &s)
    {
        std::lock_guard<std::mutex> lk(mu);
        return (int)std::count(calls.begin(), calls.end(), s);
    }
};
test_gen *gen;

int t_init(u32 gw)
{
    std::unique_lock<std::mutex> lk(gen->mu);
    gen->init_threads.insert(std::this_thread::get_id());
    gen->in_init = true;
    gen->cv.notify_all();
    gen->cv.wait(lk, [] { return !gen->block_init; });
    gen->in_init = false;
    gen->calls.push_back("init " + std::to_string(gw));
    /* Callbacks run under global_lock: lock flag 0. */
    EXPECT_EQ(gw_get_params(gw, &gen->params[gw], 0), 0);
    if (gen->want_irq)
        return gw_set_isr_priv(gw, &gen->priv[gw], 0);
    return 0;
}

int t_complete_init(u32 gw)
{
    gen->note("complete " + std::to_string(gw));
    return gen->complete_rc[gw];
}

int t_cleanup(u32 gw)
{
    gen->note("cleanup " + std::to_string(gw));
    if (gen->cleanup_rc[gw])
        return gen->cleanup_rc[gw];
    return gw_set_isr_priv(gw, nullptr, 0);
}

irqreturn_t t_isr(void *priv, int irq, void *dev_id)
{
    (void)irq;
    (void)dev_id;
    /* Atomic context: no locks that sleep. */
    EXPECT_TRUE(in_interrupt());
    gen->isr_priv = priv;
    gen->isr_calls++;
    return IRQ_HANDLED;
}

const gw_callbacks test_cbs = {t_init, t_complete_init, t_cleanup, t_isr};

class Busif : public PxmDevice {
protected:
    void SetUp() override
    {
        PxmDevice::SetUp();
        gen = new test_gen;
    }
    void TearDown() override
    {
        plat_fail_clear();
        for (u32 dev : registered)
            gw_unregister_cb(dev, &token);
        if (started)
            htgw_exit();
        for (int s = 0; s < PLAT_PCI_SLOTS; s++)
            if (plat_bus_card(s))
                plat_bus_unplug(s);
        for (hw_card *c : cards)
            hw_card_destroy(c);
        for (gw_cb_rec &r : cbtable) {
            EXPECT_EQ(r.device, 0u);
            r.device = 0;
        }
        delete gen;
        gen = nullptr;
        PxmDevice::TearDown();
    }

    hw_card *plug(int slot, const hw_card_desc &d, unsigned dma_bits = 64, unsigned coherent_bits = 64)
    {
        hw_card *c = hw_card_create(d);
        cards.push_back(c);
        EXPECT_EQ(plat_bus_plug(c, slot, dma_bits, coherent_bits), 0);
        return c;
    }
    void start()
    {
        ASSERT_EQ(htgw_init(), 0);
        started = true;
        global_debugctrl->severity = 7;     /* the lines of every severity */
    }
    int reg(u32 device)
    {
        int rc = gw_register_cb(device, &test_cbs, &token);
        if (!rc)
            registered.push_back(device);
        return rc;
    }
    int unreg(u32 device)
    {
        int rc = gw_unregister_cb(device, &token);
        if (!rc)
            std::erase(registered, device);
        return rc;
    }
    u32 flags(int gw)
    {
        return gwtable[gw] ? gwtable[gw]->flags : 0xdead;
    }
    std::string info()
    {
        proc_reply r = proc(false, {PXM_PROC_READS, "bus", "info", 4096});
        EXPECT_GE(r.rc, 0);
        return r.answer;
    }
    /* A module-6 request; the record lives where a caller of that width keeps it. */
    long mgmt6(bool compat, ztcinit_mgmt_options_t *o, unsigned long len = sizeof(ztcinit_mgmt_options_t))
    {
        if (!compat) {
            struct pxm_mgmt_s m = {PXM_MGMT_VERSION, ZTCINIT_MGMT_MOD_ID, o, len};
            return plat_dev_ioctl(f64, PXM_IOC_MGMT, (unsigned long)&m);
        }
        auto *rec = (ztcinit_mgmt_options_t *)(low + 8192);
        memcpy(rec, o, sizeof(*o));
        struct pxm_mgmt_s32 *m = (struct pxm_mgmt_s32 *)low;
        *m = {PXM_MGMT_VERSION, ZTCINIT_MGMT_MOD_ID, (u32)(uintptr_t)rec, (u32)len};
        long rc = plat_dev_ioctl(f32, PXM_IOC_MGMT32, (unsigned long)(uintptr_t)m);
        memcpy(o, rec, sizeof(*o));
        return rc;
    }
    long by_name(u32 op, const char *name, s32 *old = nullptr)
    {
        ztcinit_mgmt_options_t o = {};
        o.version = ZTCINIT_MGMT_VERSION;
        o.op = op;
        memcpy(o.u.start_one.gwname, name, std::min<size_t>(strlen(name), ZTCINIT_GWNAME_LEN));
        long rc = mgmt6(false, &o);
        if (old)
            *old = o.u.start_one.old_status;
        return rc;
    }

    std::vector<hw_card *> cards;
    std::vector<u32> registered;
    bool started = false;
    int token = 0;
};

/* ---- Probe and slots ---- */

TEST_F(Busif, TwentyFifthCardFindsNoSlot)
{
    for (int s = 0; s < 25; s++)
        plug(s, card_desc(0x40));
    start();
    EXPECT_EQ(count_lines_with("Drive (1b00): No more slots in the table"), 1);
    EXPECT_EQ(plat_pci_slot_dev(24)->driver, nullptr);
    EXPECT_EQ(plat_pci_slot_dev(23)->driver, plat_pci_slot_dev(0)->driver);

    gw_params p;
    EXPECT_EQ(gw_get_params(23, &p, 1), 0);
    EXPECT_EQ(p.gwid, 23);
    EXPECT_EQ(p.busdevfn, 0x1a00);
    EXPECT_EQ(gw_get_params(24, &p, 1), -EINVAL);
    ASSERT_EQ(plat_bus_unplug(5), 0);
    EXPECT_EQ(gw_get_params(5, &p, 1), -EINVAL);
}

TEST_F(Busif, ProbeRecordsRegionsAndDmaWidth)
{
    struct probe_case {
        const char *what;
        u16 device;
        std::optional<uint32_t> region2_start;
        unsigned dma_bits, coherent_bits;
        u32 want_bits;
        u16 want_region2_index;
        u64 want_region2_start;
    };
    const probe_case cases[] = {
        {"V1 region aligned down", 0x31, 0xf1234000, 64, 64, 40, 2, 0xf0000000},
        {"V2 has no second region", 0x42, std::nullopt, 64, 64, 48, 0, 0},
        {"32-bit streaming only keeps 48", 0x42, std::nullopt, 32, 64, 48, 0, 0},
        {"32-bit coherent records 32", 0x42, std::nullopt, 32, 32, 32, 0, 0},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hw_card_desc d = card_desc(c.device);
        if (c.region2_start)
            d.bar[2].start = *c.region2_start;
        plug(0, d, c.dma_bits, c.coherent_bits);
        gw_params p;
        ASSERT_EQ(gw_get_params(0, &p, 1), 0);
        EXPECT_EQ(p.dma_bits, c.want_bits);
        EXPECT_EQ(p.region2_index, c.want_region2_index);
        EXPECT_EQ(p.region2_start, c.want_region2_start);
        EXPECT_EQ(p.revision, 1);
        EXPECT_EQ(p.bar0_len, 1u << 20);
        EXPECT_EQ(flags(0), GW_FLAG_PRESENT);
        ASSERT_EQ(plat_bus_unplug(0), 0);
        EXPECT_EQ(gwtable[0], nullptr);
    }
    EXPECT_EQ(count_lines_with("Ztcinit: Region 1 clamped: old 0xf0000000 new 0xf0000000"), 1);
}

TEST_F(Busif, RefusedProbeLeavesNothingBehind)
{
    struct refuse_case {
        const char *what;
        bool msi;
        bool bar0_unassigned;
        const char *log;
    };
    const refuse_case cases[] = {
        {"no MSI", false, false, "ztcinit: enable msi failed with ret -22 (System doesnt support MSI ?)"},
        {"BAR0 unassigned", true, true, "Ztcinit: Resources not assigned. Device 0000:03:00.0 bar 0."},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hw_card_desc d = card_desc(0x40);
        d.msi = c.msi;
        if (c.bar0_unassigned)
            d.bar[0].start = 0;
        plug(0, d);
        EXPECT_EQ(count_lines_with(c.log), 1);
        struct pci_dev *p = plat_pci_slot_dev(0);
        EXPECT_EQ(p->driver, nullptr);
        EXPECT_EQ(gwtable[0], nullptr);
        EXPECT_FALSE(p->msi_enabled);
        if (!c.bar0_unassigned) {
            EXPECT_EQ(pci_request_region(p, 0, "other"), 0);    /* released */
            pci_release_region(p, 0);
        }
        EXPECT_EQ(info(), "");
        ASSERT_EQ(plat_bus_unplug(0), 0);
    }
}

TEST_F(Busif, InfoListsSlotsAndNoCardsIsReported)
{
    start();
    EXPECT_EQ(count_lines_with("INFO. No drives detected."), 1);
    EXPECT_EQ(info(), "");
    plug(0, card_desc(0x40));
    plug(1, card_desc(0x40));
    EXPECT_EQ(info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x1\nb 0000:04:00.0 Gen 2 x8, init-state 0x1\n");
    ASSERT_EQ(plat_bus_unplug(0), 0);
    plug(2, card_desc(0x40));
    EXPECT_EQ(info(), "a 0000:05:00.0 Gen 2 x8, init-state 0x1\nb 0000:04:00.0 Gen 2 x8, init-state 0x1\n");
}

/* A config space of our own: a capability chain the model never builds. */
struct fake_cfg {
    u8 bytes[256] = {};
    std::atomic<int> reads{0};
};

u32 fake_cfg_read(void *card, u32 off, unsigned width)
{
    fake_cfg *f = (fake_cfg *)card;
    f->reads++;
    u32 v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= (u32)f->bytes[(off + i) & 0xff] << (8 * i);
    return v;
}
void fake_cfg_write(void *, u32, unsigned, u32) {}
u64 fake_mmio_read(void *, int, u64, unsigned) { return 0; }
void fake_mmio_write(void *, int, u64, unsigned, u64) {}
void fake_hard_error(void *, const char *) {}
const plat_pci_card_ops fake_ops = {fake_cfg_read, fake_cfg_write, fake_mmio_read, fake_mmio_write, fake_hard_error};

TEST(BusifLink, CapabilityWalkEndsOnLoopsAndFindsTheExpressCapability)
{
    struct walk_case {
        const char *what;
        u8 second_next;         /* where the capability at 0x44 points */
        u8 second_id;
        int rc;
        u16 lnksta;
    };
    const walk_case cases[] = {
        {"loop back to the first", 0x40, PCI_CAP_ID_MSI, 0, 0},
        {"end of list", 0x00, PCI_CAP_ID_MSI, 0, 0},
        {"express capability", 0x00, PCI_CAP_ID_EXP, 0, 0x82},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_cfg f;
        f.bytes[0] = 0x34;                  /* a vendor no driver takes */
        f.bytes[PCI_STATUS] = PCI_STATUS_CAP_LIST;
        f.bytes[PCI_CAPABILITY_LIST] = 0x40;
        f.bytes[0x40] = PCI_CAP_ID_PM;
        f.bytes[0x41] = 0x44 | 3;           /* low bits are not part of the pointer */
        f.bytes[0x44] = c.second_id;
        f.bytes[0x45] = c.second_next;
        f.bytes[0x44 + PCI_EXP_DEVSTA] = 1;
        f.bytes[0x44 + PCI_EXP_LNKSTA] = 0x82;
        ASSERT_EQ(plat_pci_plug(0, plat_pci_card{&fake_ops, &f, 0, 64, 64}), 0);
        u16 devsta = 0xffff, lnksta = 0xffff;
        int before = f.reads;
        EXPECT_EQ(busif_get_pci_props(plat_pci_slot_dev(0), &devsta, &lnksta), c.rc);
        EXPECT_EQ(lnksta, c.lnksta);
        EXPECT_EQ(devsta, c.lnksta ? 1 : 0);
        EXPECT_LE(f.reads - before, 2 + 2 * 48);
        ASSERT_EQ(plat_pci_unplug(0), 0);
    }
}

/* ---- Callbacks and threads ---- */

TEST_F(Busif, RegistrationBringsCardsUpOnThreadsOfTheirOwn)
{
    plug(0, card_desc(0x42));
    plug(1, card_desc(0x40));
    plug(2, card_desc(0x42));
    start();
    ASSERT_EQ(reg(0x42), 0);
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT | GW_FLAG_INITIALISED);
    EXPECT_EQ(flags(1), GW_FLAG_PRESENT);
    EXPECT_EQ(flags(2), GW_FLAG_PRESENT | GW_FLAG_INITIALISED);
    EXPECT_EQ(gen->init_threads.size(), 2u);
    EXPECT_FALSE(gen->init_threads.count(std::this_thread::get_id()));
    EXPECT_EQ(gen->params[2].gwid, 2);
    EXPECT_EQ(count_lines_with("Callback: Starting callback gw 2 (devfn 500) type 42"), 1);

    /* A card plugged later comes up in its probe, on the probing thread. */
    plug(3, card_desc(0x42));
    EXPECT_EQ(flags(3), GW_FLAG_PRESENT | GW_FLAG_INITIALISED);
    EXPECT_TRUE(gen->init_threads.count(std::this_thread::get_id()));

    ASSERT_EQ(unreg(0x42), 0);
    EXPECT_EQ(gen->count("cleanup 0") + gen->count("cleanup 2") + gen->count("cleanup 3"), 3);
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT);
    EXPECT_EQ(flags(3), GW_FLAG_PRESENT);
}

TEST_F(Busif, ThreadCreationFailureServesTheRestInline)
{
    plug(0, card_desc(0x42));
    plug(1, card_desc(0x42));
    start();
    plat_fail_add({PLAT_FAIL_KTHREAD, 1, 0, "", 1});
    ASSERT_EQ(reg(0x42), 0);
    EXPECT_EQ(count_lines_with("Failed creating kthread 'ztcinit_i 0'. rc=-12"), 1);
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT | GW_FLAG_INITIALISED);
    EXPECT_EQ(flags(1), GW_FLAG_PRESENT | GW_FLAG_INITIALISED);
    EXPECT_EQ(gen->init_threads, std::set<std::thread::id>{std::this_thread::get_id()});

    plat_fail_add({PLAT_FAIL_KTHREAD, 1, 0, "", 1});
    ASSERT_EQ(unreg(0x42), 0);
    EXPECT_EQ(count_lines_with("Failed creating kthread 'ztcinit_s_0'. rc=-12"), 1);
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT);
    EXPECT_EQ(flags(1), GW_FLAG_PRESENT);
}

TEST_F(Busif, RegistrationRefusals)
{
    start();
    ASSERT_EQ(reg(0x42), 0);
    EXPECT_EQ(gw_register_cb(0x42, &test_cbs, &token), -EINVAL);
    EXPECT_EQ(count_lines_with("Register CB: Already registered for type 42"), 1);
    for (u32 dev : {0x40u, 0x41u, 0x43u, 0x50u, 0x31u})
        ASSERT_EQ(reg(dev), 0);
    EXPECT_EQ(gw_register_cb(0x11, &test_cbs, &token), -ESRCH);

    int other = 0;
    EXPECT_EQ(gw_unregister_cb(0x42, &other), -EINVAL);
    EXPECT_EQ(gw_unregister_cb(0x11, &token), -ESRCH);
    EXPECT_EQ(gw_register_cb(0x42, &test_cbs, &token), -EINVAL);   /* still there */

    /* A null record is refused before anything is allocated. */
    ASSERT_EQ(unreg(0x31), 0);
    plat_fail_add({PLAT_FAIL_KMALLOC, 0, 0, "", 0});
    EXPECT_EQ(gw_register_cb(0x11, nullptr, &token), -EINVAL);
    EXPECT_EQ(gw_register_cb(0x11, &test_cbs, &token), -ENOMEM);
    plat_fail_clear();
    EXPECT_EQ(count_lines_with("Failed to allocate memory"), 1);
}

TEST_F(Busif, FailingCompleteInitRunsCleanupAndLeavesTheCardPresent)
{
    plug(0, card_desc(0x40));
    plug(1, card_desc(0x40));
    start();
    gen->complete_rc[0] = -EIO;
    ASSERT_EQ(reg(0x40), 0);
    EXPECT_EQ(gen->count("cleanup 0"), 1);
    EXPECT_EQ(gen->count("cleanup 1"), 0);
    EXPECT_EQ(count_lines_with("0000:03:00.0 Callback: FAILED, gw 0 (devfn 300) type 40"), 1);
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT);
    EXPECT_EQ(flags(1), GW_FLAG_PRESENT | GW_FLAG_INITIALISED);
}

TEST_F(Busif, UnregistrationWaitsForAStartRequest)
{
    plug(0, card_desc(0x40));
    start();
    ASSERT_EQ(reg(0x40), 0);
    ASSERT_EQ(by_name(ZTCINIT_OP_STOP_ONE, "a"), 0);
    {
        std::lock_guard<std::mutex> lk(gen->mu);
        gen->block_init = true;
        gen->calls.clear();
    }
    long start_rc = -1;
    std::thread starter([&] { start_rc = by_name(ZTCINIT_OP_START_ONE, "a"); });
    {
        std::unique_lock<std::mutex> lk(gen->mu);
        gen->cv.wait(lk, [] { return gen->in_init; });
    }
    int unreg_rc = -1;
    std::thread unregger([&] { unreg_rc = unreg(0x40); });
    {
        std::lock_guard<std::mutex> lk(gen->mu);
        gen->block_init = false;
        gen->cv.notify_all();
    }
    starter.join();
    unregger.join();
    EXPECT_EQ(start_rc, 0);
    EXPECT_EQ(unreg_rc, 0);
    /* The start finished before the unregistration tore the card down. */
    EXPECT_EQ(gen->calls, (std::vector<std::string>{"init 0", "complete 0", "cleanup 0"}));
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT);
}

/* ---- Interrupts ---- */

TEST_F(Busif, InterruptReachesTheIsrWithItsPrivateValue)
{
    hw_card *c = plug(0, card_desc(0x40));
    start();
    gen->want_irq = true;
    ASSERT_EQ(reg(0x40), 0);
    int irq = (int)plat_pci_slot_dev(0)->irq;
    EXPECT_EQ(count_lines_with("INFO. 0000:03:00.0 Drive 'a' detected successfully. IRQ " + std::to_string(irq) +
                               " (MSI)."),
              1);
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT | GW_FLAG_INITIALISED | GW_FLAG_IRQ);
    EXPECT_EQ(info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x7\n");

    ASSERT_TRUE(hw_msi_raise(c));
    ASSERT_TRUE(eventually([] { return gen->isr_calls.load() == 1; }));
    synchronize_irq(irq);
    EXPECT_EQ(gen->isr_calls.load(), 1);
    EXPECT_EQ(gen->isr_priv.load(), &gen->priv[0]);

    /* Without a record, or without a private value (a card on its way
     * down), the handler drops the interrupt rather than call the isr. */
    struct drop_case {
        const char *what;
        bool no_record, no_priv;
    };
    const drop_case cases[] = {{"no record", true, false}, {"no private value", false, true}};
    gw_entry *e = gwtable[0];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        gw_cb_rec *cb = e->cb;
        void *priv = e->isr_priv;
        if (c.no_record)
            e->cb = nullptr;
        if (c.no_priv)
            e->isr_priv = nullptr;
        EXPECT_EQ(gateway_intr_handler(irq, e), IRQ_NONE);
        e->cb = cb;
        e->isr_priv = priv;
        EXPECT_EQ(count_lines_with("Interrupt dropped -- no downstream handler."), 1);
        EXPECT_EQ(gen->isr_calls.load(), 1);
    }
}

TEST_F(Busif, RefusedCleanupDetachesTheCard)
{
    struct refuse_case {
        const char *what;
        bool unplug;
    };
    const refuse_case cases[] = {{"record goes", false}, {"slot goes", true}};
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        hw_card *card = plug(0, card_desc(0x40));
        gen->want_irq = true;
        gen->cleanup_rc[0] = -EBUSY;
        gen->isr_calls = 0;
        ASSERT_EQ(reg(0x40), 0);
        ASSERT_EQ(flags(0), 0x7u);
        int irq = (int)plat_pci_slot_dev(0)->irq;
        if (c.unplug) {
            ASSERT_EQ(plat_bus_unplug(0), 0);
            EXPECT_EQ(gwtable[0], nullptr);
        } else {
            ASSERT_EQ(unreg(0x40), 0);
            EXPECT_EQ(flags(0), GW_FLAG_PRESENT);
            EXPECT_EQ(gwtable[0]->isr_priv.load(), nullptr);
            u64 dropped = plat_pci_irqs_dropped(0);
            ASSERT_TRUE(hw_msi_raise(card));
            EXPECT_TRUE(eventually([&] { return plat_pci_irqs_dropped(0) > dropped; }));
            synchronize_irq(irq);
            EXPECT_EQ(gen->isr_calls.load(), 0);
            /* With no record, neither start nor stop reaches the module. */
            EXPECT_EQ(by_name(ZTCINIT_OP_STOP_ONE, "a"), -EINVAL);
            EXPECT_EQ(by_name(ZTCINIT_OP_START_ONE, "a"), -ENOENT);
        }
        EXPECT_EQ(count_lines_with("Cleanup of drive 'a' refused (rc=-16)"), 1);
        if (!c.unplug) {
            ASSERT_EQ(plat_bus_unplug(0), 0);
        } else {
            ASSERT_EQ(unreg(0x40), 0);
        }
        EXPECT_EQ(gen->count("cleanup 0"), 1);
        gen->calls.clear();
    }
}

/* ---- Module 6 ---- */

TEST_F(Busif, StopAndStartOneCard)
{
    plug(0, card_desc(0x40));
    start();
    gen->want_irq = true;
    ASSERT_EQ(reg(0x40), 0);
    int irq = (int)plat_pci_slot_dev(0)->irq;
    s32 old = -1;
    EXPECT_EQ(by_name(ZTCINIT_OP_STOP_ONE, "a", &old), 0);
    EXPECT_EQ(old, 0x7);
    EXPECT_EQ(gen->count("cleanup 0"), 1);
    EXPECT_EQ(count_lines_with("INFO. Freeing up real->irq " + std::to_string(irq)), 1);
    EXPECT_EQ(flags(0), GW_FLAG_PRESENT);
    EXPECT_EQ(by_name(ZTCINIT_OP_STOP_ONE, "a", &old), 0);
    EXPECT_EQ(old, 0x1);
    EXPECT_EQ(gen->count("cleanup 0"), 1);

    EXPECT_EQ(by_name(ZTCINIT_OP_START_ONE, "a"), 0);
    EXPECT_EQ(flags(0), 0x7u);
    EXPECT_EQ(by_name(ZTCINIT_OP_START_ONE, "a"), -EEXIST);

    struct name_case {
        u32 op;
        const char *name;
        long rc;
    };
    const name_case cases[] = {
        {ZTCINIT_OP_START_ONE, "B", -EINVAL},   {ZTCINIT_OP_START_ONE, "abc", -EINVAL},
        {ZTCINIT_OP_START_ONE, "y", -EINVAL},   {ZTCINIT_OP_STOP_ONE, "aa", -EINVAL},
        {ZTCINIT_OP_START_ONE, "b", -ENOENT},   {ZTCINIT_OP_STOP_ONE, "x", -ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(by_name(c.op, c.name), c.rc);
    }
    EXPECT_EQ(flags(0), 0x7u);
}

TEST_F(Busif, ListAndLookupAnswerBothWidthsAlike)
{
    plug(0, card_desc(0x40));
    hw_card *b = plug(1, card_desc(0x40));
    plug(2, card_desc(0x40));
    plug(3, card_desc(0x40));
    start();
    ASSERT_EQ(plat_bus_unplug(2), 0);       /* gateway ids 0, 1 and 3 */
    hw_cfg_report_error(b, hw_devsta_ce);
    for (bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "32-bit" : "64-bit");
        ztcinit_mgmt_options_t o = {};
        o.version = 2;
        o.op = ZTCINIT_OP_LIST;
        ASSERT_EQ(mgmt6(compat, &o), 0);
        ASSERT_EQ(o.u.devlist.num_entries, 3);
        const nemi_pci_info_s &e = o.u.devlist.devices[0];
        EXPECT_EQ(e.pci_addr.domain, 0);
        EXPECT_EQ(e.pci_addr.bus, 3);
        EXPECT_EQ(e.pci_id.vendor, ZTC_PCI_VENDOR_ID);
        EXPECT_EQ(e.pci_id.device, 0x40);
        EXPECT_EQ(e.revision, 1);
        EXPECT_EQ(e.pcie_status.link_width, 8);
        EXPECT_EQ(e.pcie_status.link_speed, 2);
        EXPECT_EQ(e.pcie_status.ce, 0);
        EXPECT_EQ(e.error_number, 0);
        EXPECT_EQ(o.u.devlist.devices[1].pcie_status.ce, 1);
        EXPECT_EQ(o.u.devlist.devices[2].id, 3u);

        o = {};
        o.version = 2;
        o.op = ZTCINIT_OP_DEVINFO;
        o.u.devinfo.wanted = {0, 4, 0, 0, {}};
        EXPECT_EQ(mgmt6(compat, &o), 0);
        EXPECT_EQ(o.u.devinfo.output.id, 1u);
        o.u.devinfo.wanted.bus = 9;
        EXPECT_EQ(mgmt6(compat, &o), -ENODEV);
    }
}

TEST_F(Busif, RequestChecks)
{
    start();
    struct check_case {
        const char *what;
        u32 version, op;
        unsigned long len;
        long rc;
        const char *log;
    };
    const check_case cases[] = {
        {"version 1 asks the version", 1, 51, 876, 0, nullptr},
        {"version 1 list", 1, 37, 876, -EINVAL, "Ztcinit ioctl: Version mismatch. Expected:2, Found:1"},
        {"short record", 2, 37, 875, -EINVAL, "Ztcinit ioctl: Invalid buffer length. Required: 876, Allocated: 875"},
        {"unknown op", 2, 99, 876, -EINVAL, "Ztcinit ioctl: No such ioctl (op 99)"},
    };
    for (bool compat : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (compat ? ", 32-bit" : ", 64-bit"));
            plat_dmesg_clear();
            ztcinit_mgmt_options_t o = {};
            o.version = c.version;
            o.op = c.op;
            EXPECT_EQ(mgmt6(compat, &o, c.len), c.rc);
            if (c.log) {
                EXPECT_EQ(count_lines_with(c.log), 1);
            }
            if (c.op == 51) {
                EXPECT_EQ(o.version, 2u);
            }
        }
}

}  // namespace
