/* Module 0 requests through the management device, and the card's
 * information text, on modelled cards brought fully up in process. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "busif/htgw.h"
#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxmdebug.h"
#include "fc_fixture.h"
#include "gen2/hw_ctrl.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/bringup/chip_init.h"
#include "port/src/bringup/complete_init.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_mgmt.h"
#include "port/src/module/port_mod.h"
#include "port/src/regs/pseudo_regs.h"
#include "port/src/card/vformat.h"
#include "port_test_util.h"
#include "pxm_ioctl.h"
#include "ztcinit_mgmt.h"
#include "ztcport_mgmt.h"

namespace {

// start() gives the modelled card this serial, and crit() builds expected log lines from it. The
// golden card texts further down spell the same twelve characters out by hand, so changing it here
// means editing them too.
const char SERIAL[] = "MGMTCARD0001";

// A module-0 request record for drive "a" by default. It starts as all zeroes with the current
// version filled in, so a test sets just the fields it is about and any other field reaches the
// port as zero.
struct Rec {
    corvel_mgmt_options_t r;
    Rec(u32 op, const char *drive = "a")
    {
        memset(&r, 0, sizeof(r));
        r.version = ZTCPORT_MGMT_VERSION;
        // No terminator is copied: for a name shorter than gwname it comes from the memset above.
        // std::min bounds the copy, so a longer name is cut instead of running into the next
        // field.
        memcpy(r.gwname, drive, std::min(strlen(drive), sizeof(r.gwname)));
        r.mgmt_op = op;
    }
};

// The cleanup callback is handed nothing but the gwid, so its count and its answer have to live
// outside the fixture. They outlast a test, which is why SetUp sets both back to 0.
int cleanup_calls;
int cleanup_rc;
// The plain cleanup hook, for tests that count the calls or have the higher layer refuse: with
// cleanup_rc at -EBUSY the DECC change must come back with -EBUSY. hl_cleanup below, in contrast,
// does not refuse.
int count_cleanup(u32 gwid)
{
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do not
    // compile in a function that returns int.
    EXPECT_EQ(gwid, 0u);
    cleanup_calls++;
    return cleanup_rc;
}

/* The higher layer as the restart tests need it: what its callbacks
 * return, how often they ran, and a signal once a cleanup has run (the
 * configure request then holds its locks and goes on to the NOR write). */
struct higher_layer {
    // Atomic, since the callbacks can run on the threads run_to_end() starts while the test's own
    // thread reads or resets the numbers.
    std::atomic<int> init_calls{0}, cleanup_calls{0};
    std::atomic<int> init_rc{0};
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. It remembers a cleanup that ran before anyone waited; the condition variable
    // alone would lose that wake-up and the waiter would hang.
    bool cleaned = false;

    // Blocks until hl_cleanup has run and then uses the signal up, so the next wait needs a new
    // cleanup. If the configure request fails before its cleanup call, nothing wakes this, and the
    // limit in run_to_end() ends the program.
    void wait_cleaned()
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [this] { return cleaned; });
        cleaned = false;
    }
};
// hl_cleanup has no data argument, so both callbacks find their state here. SetUp allocates it for
// each test; TearDown deletes it after the callbacks are unhooked and the port is unloaded, so no
// late callback meets a dangling pointer.
higher_layer *higher;

int hl_init(u32 gwid, struct nand_st *card, void *data)
{
    (void)gwid;
    (void)card;
    (void)data;
    // Counts first and then answers init_rc, so a call that reports failure is counted as well.
    higher->init_calls++;
    return higher->init_rc;
}

int hl_cleanup(u32 gwid)
{
    (void)gwid;
    // The count goes up before the flag is set under the lock, so a thread woken by wait_cleaned()
    // sees this cleanup already counted.
    higher->cleanup_calls++;
    std::lock_guard<std::mutex> lk(higher->mu);
    higher->cleaned = true;
    higher->cv.notify_all();
    return 0;
}

/* Runs the jobs on threads of their own and waits for all of them. A
 * deadlock cannot be unwound: after a minute the program ends, failed. */
void run_to_end(const std::vector<std::function<void()>> &jobs)
{
    // The threads below use these locals by reference. That holds because every way out of this
    // function either joins all threads first or ends the program.
    std::mutex mu;
    std::condition_variable cv;
    size_t done = 0;
    std::vector<std::thread> threads;
    // Each thread keeps its own copy of its job, while the lock, the condition variable and the
    // counter are shared between them.
    for (const auto &j : jobs)
        threads.emplace_back([&, j] {
            j();
            // Taken after the job has returned. Held around the job it would run the jobs one
            // after another, and a job waiting for a signal from another one could then never
            // finish.
            std::lock_guard<std::mutex> lk(mu);
            done++;
            cv.notify_all();
        });
    {
        std::unique_lock<std::mutex> lk(mu);
        // The predicate counts finished jobs, so a spurious wake-up or the end of the first job
        // does not end the wait: with two jobs, done has to reach 2. A false return means the
        // minute passed with a job still running.
        if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return done == jobs.size(); })) {
            fprintf(stderr, "requests still waiting after 60 s: deadlock\n");
            fflush(stderr);
            std::abort();
        }
    }
    for (auto &t : threads)
        t.join();
}

// The fixture for all tests here. SetUp opens the management device twice and prepares memory for
// the 32-bit caller but plugs no card; a test does that through start() or up(). bus_started and
// loaded record how far start() came, and TearDown takes down what they name in the reverse order:
// port, bus interface, card.
class PortMgmt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before both opens, and fc_debug_exit() after both closes. Tests unload and reload
        // the port in between and go on using the same two handles.
        ASSERT_EQ(fc_debug_init(), 0);
        default_severity = 6;
        // Two handles on one device: the flag that differs marks the second as a 32-bit caller.
        // f64 carries PXM_IOC_MGMT and the text reads, f32 the PXM_IOC_MGMT32 requests of req32().
        ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f64), 0);
        ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, true, &f32), 0);
        // The 32-bit request structure holds the record's address in a u32, so an ordinary mapping
        // high in the address space would be cut off. MAP_32BIT keeps the 64 KiB low enough for
        // both the structure and the record behind it.
        low = (char *)mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(low, MAP_FAILED);
        cleanup_calls = 0;
        cleanup_rc = 0;
        higher = new higher_layer;
    }
    void TearDown() override
    {
        // The clock speed is global and PortRace raises it to 10. Setting it back here covers a
        // test that a failed assertion ended early, so the next test runs at normal speed.
        plat_clock_set_speed(1);
        // Unhooked before the unload, so the teardown does not call into a test's counters or get
        // a refusal from cleanup_rc.
        cleanup_callback = nullptr;
        init_callback = nullptr;
        // True after a successful load; a test that unloads the port and may leave it so clears
        // the flag, which prevents a second shutdown here.
        if (loaded)
            flash_module_shutdown();
        // Checked for every test: after the unload no entry for drive 'a' may be left, whatever
        // state the test left the card in.
        EXPECT_EQ(name_to_fc[0], nullptr);
        if (bus_started)
            htgw_exit();
        // Runs for start(0) too, where no card was plugged, and after a race that may already have
        // unplugged it.
        port_card_unplug(&pc);
        // Any test fails if the port logged a hard error on the way, even when its own checks
        // passed. The list is cleared afterwards so that one test's errors are not charged to the
        // next.
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        plat_dev_close(f64);
        plat_dev_close(f32);
        munmap(low, 1 << 16);
        fc_debug_exit();
        delete higher;
        higher = nullptr;
    }

    /* The bus interface with the card (device 0: none) and the port loaded
     * on it, as on a host; the base module's per-card thread brings the card
     * up. */
    void start(u16 device, const std::vector<std::vector<std::string>> &knobs = {})
    {
        std::string err;
        // With device 0 both modules still load, which gives the tests of requests that find no
        // card a working management device.
        if (device) {
            ASSERT_EQ(hw_conf_defaults(device, &pc.conf, &err), 0) << err;
            pc.conf.serial = SERIAL;
            // The 0x43 model is run with two controllers; the expected counts of 2 platters, 12
            // slices and the text of ztcporta1 depend on it.
            if (device == 0x43)
                pc.conf.controllers = 2;
            ASSERT_EQ(port_card_plug_conf(&pc, 0), 0);
            // Set after the plug, as a knob needs a card, and before the modules load, so the
            // first bring-up already meets it. The first string is the knob's name and the rest
            // its arguments: {"gw-frequency", "0"} sets gw-frequency with the one argument "0". An
            // empty list is not allowed.
            for (const auto &k : knobs) {
                std::vector<std::string> args(k.begin() + 1, k.end());
                ASSERT_EQ(hw_knob_set(pc.card, k[0], args, &err), 0) << k[0] << ": " << err;
            }
        }
        // The bus interface comes before the port that runs on it. Each flag is set after its
        // module has loaded, so a failed load is not undone in TearDown.
        ASSERT_EQ(htgw_init(), 0);
        bus_started = true;
        ASSERT_EQ(flash_module_init(), 0);
        loaded = true;
    }
    /* Waits for the card to be fully up. */
    struct nand_st *up(u16 device)
    {
        // A failed ASSERT inside start() returns from start() alone, so the wait still runs to its
        // limit and yields null. That is why the tests check the pointer before using it.
        start(device);
        return wait_up();
    }
    // Polls about every millisecond, 30000 times, so it gives up after some 30 seconds. A record
    // being found is not enough: one can be listed with complete_init_done at 0, as the refused
    // shutdown test shows.
    struct nand_st *wait_up()
    {
        for (int i = 0; i < 30000; i++) {
            struct nand_st *st = find_gateway_by_id(0);
            if (st && st->complete_init_done)
                return st;
            usleep(1000);
        }
        // ADD_FAILURE marks the test failed without returning, which leaves room for the null
        // return that FAIL would not allow in a function with a result.
        ADD_FAILURE() << "the card did not come up";
        return nullptr;
    }

    // Sends a record from any address with any length, so a test can pass an unreadable page or a
    // wrong size. The answer is written into the caller's buffer, and the result is 0 or a
    // negative error code.
    long req(void *buf, unsigned long len = sizeof(corvel_mgmt_options_t))
    {
        struct pxm_mgmt_s m = {PXM_MGMT_VERSION, ZTCPORT_MGMT_MOD_ID, buf, len};
        return plat_dev_ioctl(f64, PXM_IOC_MGMT, (unsigned long)&m);
    }
    long req(Rec &r) { return req(&r.r); }
    /* A configure request that flips the card's DECC flag. */
    long flip_decc(u8 was)
    {
        Rec r(PORT_MGMT_OP_CONFIG);
        // The boot option stays unspecified so that DECC is the one setting that changes. The
        // direction comes from the caller's value: was = 1 asks for disable, was = 0 for enable.
        // Calling it again with the same value repeats the same request.
        r.r.u.config = {0, PORT_BOOTABLE_UNSPECIFIED, was ? PORT_DECC_DISABLE : PORT_DECC_ENABLE};
        return req(r);
    }
    /* A module-6 request naming drive "a". */
    long bus_req(u32 op)
    {
        ztcinit_mgmt_options_t o = {};
        o.version = ZTCINIT_MGMT_VERSION;
        o.op = op;
        // The zeroed record supplies the terminator after the letter. The start_one member carries
        // the drive for the stop request as well as for the start.
        o.u.start_one.gwname[0] = 'a';
        struct pxm_mgmt_s m = {PXM_MGMT_VERSION, ZTCINIT_MGMT_MOD_ID, &o, sizeof(o)};
        return plat_dev_ioctl(f64, PXM_IOC_MGMT, (unsigned long)&m);
    }
    // An empty slot reads as 0, so comparing with GW_FLAG_PRESENT also proves that the bus
    // interface still knows the card.
    u32 bus_flags() { return gwtable[0] ? gwtable[0]->flags : 0; }
    // Sets a fault on a card that is already plugged, in the same name-then-arguments form start()
    // takes. "off" as the one argument ends the fault.
    void knob(const std::vector<std::string> &k)
    {
        std::string err;
        std::vector<std::string> args(k.begin() + 1, k.end());
        ASSERT_EQ(hw_knob_set(pc.card, k[0], args, &err), 0) << k[0] << ": " << err;
    }
    // The tests call this after up(), so the first bring-up is not counted and init_calls starts
    // with the restart they are about.
    void hook_higher_layer()
    {
        init_callback = hl_init;
        init_callback_data = nullptr;
        cleanup_callback = hl_cleanup;
    }
    /* The same request from a 32-bit caller, its record in the low 4 GB. */
    long req32(Rec &r)
    {
        // The request structure sits at the start of the low mapping and the record one 4 KiB step
        // behind it, so they do not overlap and both addresses fit a u32.
        auto *rec = (corvel_mgmt_options_t *)(low + 4096);
        memcpy(rec, &r.r, sizeof(*rec));
        auto *m = (struct pxm_mgmt_s32 *)low;
        *m = {PXM_MGMT_VERSION, ZTCPORT_MGMT_MOD_ID, (u32)(uintptr_t)rec, (u32)sizeof(*rec)};
        long rc = plat_dev_ioctl(f32, PXM_IOC_MGMT32, (unsigned long)(uintptr_t)m);
        // Copied back even after an error, so a caller checks its record the same way as after
        // req().
        memcpy(&r.r, rec, sizeof(*rec));
        return rc;
    }
    std::string read_file(const char *ctrl, const char *file)
    {
        // Reads one text through the management device: "ztcporta" names the whole card,
        // "ztcporta0" its controller 0. p.len goes in as the buffer's size and comes out as the
        // text's length, to which the string is cut. A failed read is reported and gives an empty
        // string.
        std::string answer(PXM_PROC_MAX_BUF, '\0');
        struct pxm_proc_s p = {};
        p.version = PXM_PROC_VERSION;
        p.flag = PXM_PROC_READS;
        strncpy(p.filename, file, sizeof(p.filename) - 1);
        strncpy(p.modname, ctrl, sizeof(p.modname) - 1);
        p.buf = answer.data();
        p.len = answer.size();
        p.blocking = 1;
        long rc = plat_dev_ioctl(f64, PXM_IOC_PROC, (unsigned long)&p);
        EXPECT_GE(rc, 0);
        answer.resize(rc < 0 ? 0 : p.len);
        return answer;
    }
    // Reads the modelled card directly and not through the port, so it shows what reached the
    // hardware even when the port has no card up.
    u32 beacon_reg() { return (u32)hw_ctrl_gw_reg(pc.card, 0, ZTCPORT_BEACON_REG); }
    // The prefix of the port's critical messages for this card; crit("Invalid boot option 3")
    // gives "SN MGMTCARD0001: CRITICAL. Drive 'a' Invalid boot option 3".
    std::string crit(const std::string &s) { return std::string("SN ") + SERIAL + ": CRITICAL. Drive 'a' " + s; }

    port_card pc;
    bool bus_started = false, loaded = false;
    struct plat_dev_file *f64 = nullptr, *f32 = nullptr;
    char *low = nullptr;
};

// Pins the place of the version request in the order of checks: after the length, before the
// version and the drive. A caller built for another version can therefore still ask which one the
// port speaks.
TEST_F(PortMgmt, VersionIsAnsweredWithoutACardAndBeforeOtherChecks)
{
    start(0);
    /* Nothing else of the record is looked at: bad version, no drive. */
    for (bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "32-bit caller" : "64-bit caller");
        Rec r(PORT_MGMT_OP_VERSION, "zz");
        r.r.version = 3;
        // A filler the port must not touch; a request path that cleared err_msg would turn the
        // first '#' into something else.
        memset(r.r.err_msg, '#', sizeof(r.r.err_msg));
        EXPECT_EQ(compat ? req32(r) : req(r), 0);
        EXPECT_EQ(r.r.version, 116u);
        EXPECT_EQ(std::string(r.r.gwname), "zz");
        EXPECT_EQ(r.r.err_msg[0], '#');
    }
    /* The length check still comes first. */
    Rec r(PORT_MGMT_OP_VERSION);
    r.r.version = 0;
    // One byte short, so even the version request is refused, and the version left at 0 shows that
    // nothing was written back.
    EXPECT_EQ(req(&r.r, sizeof(r.r) - 1), -EINVAL);
    EXPECT_EQ(r.r.version, 0u);
}

TEST_F(PortMgmt, MalformedRequestsAreRefused)
{
    start(0);
    struct bad_case {
        const char *what;
        const char *drive;
        u32 version, op;
        unsigned long len;
        long rc;
        const char *line;
    };
    // Length and version are literals on purpose: 1779 bytes and version 116 are what callers rely
    // on, and sizeof would silently follow a changed layout. The drive rows mark the range, as 'x'
    // gets as far as the op check while 'y' is refused.
    const bad_case cases[] = {
        {"one byte short", "a", 116, 0, 1778, -EINVAL,
         "Length mismatch in ztcport mgmt request, expected 1779, found 1778"},
        {"one byte long", "a", 116, 0, 1780, -EINVAL,
         "Length mismatch in ztcport mgmt request, expected 1779, found 1780"},
        {"drive after x", "y", 116, 0, 1779, -EINVAL, "Invalid drive 'y' provided for ztcport mgmt request"},
        {"two letters", "ab", 116, 0, 1779, -EINVAL, "Invalid drive 'ab' provided for ztcport mgmt request"},
        {"no drive", "", 116, 0, 1779, -EINVAL, "Invalid drive '' provided for ztcport mgmt request"},
        {"upper case", "A", 116, 0, 1779, -EINVAL, "Invalid drive 'A' provided for ztcport mgmt request"},
        {"old version", "a", 115, 0, 1779, -EINVAL,
         "Version mismatch in ztcport mgmt request, expected 116, found 115 for drive 'a'"},
        {"unknown op", "x", 116, 5, 1779, -EINVAL, "Unknown ztcport mgmt op, expected 0, found 5, for drive 'x'"},
        {"monitor, no card", "a", 116, 0, 1779, -ENODEV, nullptr},
        {"minimal info, no card", "a", 116, 3, 1779, -ENODEV, nullptr},
        {"configure, no card", "a", 116, 4, 1779, -ENODEV, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so a message left by an earlier case cannot satisfy the check of
        // a later one.
        plat_dmesg_clear();
        // Eight bytes more than the record, so the case that claims 1780 bytes stays inside the
        // buffer and the final comparison also covers the bytes behind the record.
        std::vector<unsigned char> buf(sizeof(corvel_mgmt_options_t) + 8, 0);
        Rec r(c.op, c.drive);
        r.r.version = c.version;
        // Lets the minimal information request pass its own version check, so that the missing
        // card is what it fails on.
        r.r.u.info.version = 1;
        memcpy(buf.data(), &r.r, sizeof(r.r));
        std::vector<unsigned char> before = buf;
        EXPECT_EQ(req(buf.data(), c.len), c.rc);
        // The -ENODEV cases name no message, so for them the result and the untouched buffer are
        // what is checked.
        if (c.line) {
            EXPECT_TRUE(fc_log_has(c.line)) << c.line;
        }
        EXPECT_EQ(buf, before) << "the record was written back";
    }
}

TEST_F(PortMgmt, FailedUserCopiesGiveEfault)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    long pg = sysconf(_SC_PAGESIZE);
    // A page that cannot be read at all: the request fails while its record is copied in, before
    // anything in it can be looked at.
    char *none = (char *)mmap(nullptr, (size_t)pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    EXPECT_EQ(req(none), -EFAULT);

    /* Answers that cannot be written back. */
    char *ro = (char *)mmap(nullptr, (size_t)pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    for (u32 op : {PORT_MGMT_OP_VERSION, PORT_MGMT_OP_MONITOR, PORT_MGMT_OP_MININFO}) {
        SCOPED_TRACE(op);
        // The previous pass left the page read-only, so it is opened for filling and closed again
        // before the request. The copy in then succeeds and the copy out is what fails.
        ASSERT_EQ(mprotect(ro, (size_t)pg, PROT_READ | PROT_WRITE), 0);
        Rec r(op);
        r.r.u.info.version = 1;
        memcpy(ro, &r.r, sizeof(r.r));
        ASSERT_EQ(mprotect(ro, (size_t)pg, PROT_READ), 0);
        EXPECT_EQ(req(ro), -EFAULT);
    }
    EXPECT_TRUE(fc_log_has("Ztcport mgmt: Copy to user failed for drive 'a'"));
    munmap(none, (size_t)pg);
    munmap(ro, (size_t)pg);
}

// Compares the answer with the card record of a two-controller card. The capacity is the sum over
// both controllers, and the slice mask 0xFFF joins their six slices each into twelve.
TEST_F(PortMgmt, MonitorDescribesTheCard)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    Rec r(PORT_MGMT_OP_MONITOR);
    memset(r.r.err_msg, '#', sizeof(r.r.err_msg));
    ASSERT_EQ(req(r), 0);
    const corvel_monitor_s &m = r.r.u.moni;
    EXPECT_EQ(std::string(m.serial_num), SERIAL);
    EXPECT_EQ(m.pci_id.device, 0x43);
    EXPECT_EQ(m.no_of_platters, 2u);
    EXPECT_EQ(m.raw_capacity, st->fc[0].capacity + st->fc[1].capacity);
    EXPECT_GT(m.raw_capacity, 0u);
    EXPECT_EQ(m.working_slicemask, 0xFFFu);
    // Capability mask 0x2300 has bits 8, 9 and 13 set but not bit 10, the one the DECC change test
    // asks for, so a changeable DECC setting must not be reported.
    EXPECT_EQ(m.dyn_decc_cfg_supported, 0);
    EXPECT_EQ(m.morvath_controller_freq, st->fc[0].clock_mhz);
    EXPECT_EQ(std::string(m.flash_type), st->fc[0].part_row->flash_type_name);
    EXPECT_EQ(m.channels_per_slice, st->fc[0].channels);
    EXPECT_GT(m.temperature_in_k, 0);
    EXPECT_EQ(m.freeze, 0u);
    EXPECT_EQ(r.r.err_msg[0], '#') << "the port leaves err_msg alone";
}

TEST_F(PortMgmt, BeaconReadsAndWritesTheRegister)
{
    ASSERT_NE(up(0x43), nullptr);
    Rec w(PORT_MGMT_OP_BEACON);
    // The three values are the structure's version, the opcode and the register value: opcode 1
    // writes and opcode 0 reads.
    w.r.u.beacon = {1, 1, 0x5};
    ASSERT_EQ(req(w), 0);
    EXPECT_EQ(beacon_reg(), 5u);

    Rec rd(PORT_MGMT_OP_BEACON);
    rd.r.u.beacon = {1, 0, 0};
    ASSERT_EQ(req(rd), 0);
    EXPECT_EQ(rd.r.u.beacon.val, 5u);

    Rec other(PORT_MGMT_OP_BEACON);
    // The value 9 differs from the 5 already in the register, so a write carried out by mistake
    // would show.
    other.r.u.beacon = {1, 7, 9};
    EXPECT_EQ(req(other), 0);
    EXPECT_EQ(beacon_reg(), 5u) << "an unknown opcode does nothing";

    Rec bad(PORT_MGMT_OP_BEACON);
    bad.r.u.beacon = {2, 1, 0};
    EXPECT_EQ(req(bad), -EINVAL);
    EXPECT_TRUE(fc_log_has("Beacon - Invalid version number - 2"));
    EXPECT_EQ(beacon_reg(), 5u);
}

TEST_F(PortMgmt, BeaconWithoutACardMapsTheRegistersItself)
{
    /* Bring-up fails (NOR only): no card is up under 'a'. */
    start(0x40, {{"gw-frequency", "0"}});
    // The bring-up runs on a thread of its own, so the test waits up to about ten seconds for its
    // failure to be logged. The two checks after the loop fix the state wanted: an entry for drive
    // 'a' exists, but no card is found under id 0.
    for (int i = 0; i < 10000 && !fc_log_has("clock frequency is 0 MHz"); i++)
        usleep(1000);
    ASSERT_NE(name_to_fc[0], nullptr);
    ASSERT_EQ(find_gateway_by_id(0), nullptr);

    Rec w(PORT_MGMT_OP_BEACON);
    w.r.u.beacon = {1, 1, 0x1};
    ASSERT_EQ(req(w), 0);
    EXPECT_TRUE(fc_log_has("Beacon - Firmware Mismacth for GW - a"));
    EXPECT_EQ(beacon_reg(), 1u);
    Rec rd(PORT_MGMT_OP_BEACON);
    rd.r.u.beacon = {1, 0, 0};
    ASSERT_EQ(req(rd), 0);
    EXPECT_EQ(rd.r.u.beacon.val, 1u);

    /* No card in that slot at all. */
    Rec none(PORT_MGMT_OP_BEACON, "b");
    none.r.u.beacon = {1, 0, 0};
    EXPECT_EQ(req(none), -ENODEV);
    EXPECT_TRUE(fc_log_has("Beacon - GW Params failed"));
}

/* A third-generation card's beacon is its own module's to answer: the
 * second generation's card-less path neither logs nor maps it. */
TEST_F(PortMgmt, BeaconOfAnotherGenerationsCardIsNotServed)
{
    start(0x50);
    Rec w(PORT_MGMT_OP_BEACON);
    w.r.u.beacon = {1, 1, 0x1};
    EXPECT_EQ(req(w), -ENODEV);
    EXPECT_FALSE(fc_log_has("Beacon - Firmware Mismacth"));
    // The request asked for 1; a register still at 0 shows that the refusal came before any write
    // to the card.
    EXPECT_EQ(hw_gen3_reg(pc.card, hw_gen3_beacon), 0u);
}

TEST_F(PortMgmt, MinimalInformation)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    Rec bad(PORT_MGMT_OP_MININFO);
    bad.r.u.info.version = 2;
    // A marker in an answer field: it must still be 77 after the refusal, which shows that no
    // partly filled answer was copied back.
    bad.r.u.info.no_of_platters = 77;
    EXPECT_EQ(req(bad), -EINVAL);
    EXPECT_TRUE(fc_log_has("PORT MININFO - Invalid version number - 2"));
    EXPECT_EQ(bad.r.u.info.no_of_platters, 77u);

    // Set in the card record by hand, as a fresh card has 0 here and a field the port forgot to
    // fill would look the same.
    st->boot_flag = 1;
    Rec r(PORT_MGMT_OP_MININFO);
    r.r.u.info.version = 1;
    ASSERT_EQ(req(r), 0);
    EXPECT_EQ(r.r.u.info.no_of_platters, 2u);
    EXPECT_EQ(r.r.u.info.rom_svnrev, st->option_rom_rev);
    EXPECT_EQ(r.r.u.info.bootable, 1);
}

TEST_F(PortMgmt, ConfigureBootRewritesTheRecordWithoutRestart)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->boot_flag, 0);
    // Hooked to show that a boot change leaves the higher layer alone. An equal card pointer is
    // weak proof by itself, since a new record could land at the same address; the count and the
    // missing shutdown message settle it.
    cleanup_callback = count_cleanup;
    Rec r(PORT_MGMT_OP_CONFIG);
    r.r.u.config = {0, PORT_BOOTABLE_ENABLE, PORT_DECC_UNSPECIFIED};
    ASSERT_EQ(req(r), 0);
    EXPECT_EQ(find_gateway_by_id(0), st) << "the card was restarted";
    EXPECT_EQ(st->boot_flag, 1);
    EXPECT_EQ(cleanup_calls, 0);
    EXPECT_FALSE(fc_log_has("has been shutdown"));

    /* NOR holds it: reading the record back gives the new flag. */
    st->boot_flag = 0;
    // The flag in memory was cleared just before, so the 1 that appears after this call can come
    // only from the record read out of NOR.
    ASSERT_EQ(format_check(st, 0), 0);
    EXPECT_EQ(st->boot_flag, 1);
}

TEST_F(PortMgmt, ConfigureRefusesBadOptionsAndLeavesTheCard)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    struct cfg_case {
        const char *what;
        u32 boot, decc;
        const char *line;
    };
    // The second case pairs a valid boot change with a DECC option the card cannot do. Nothing of
    // such a request may be applied, so boot_flag has to stay 0 there too.
    const cfg_case cases[] = {
        {"boot option 3", 3, PORT_DECC_UNSPECIFIED, "Invalid boot option 3"},
        {"DECC enable without the capability", PORT_BOOTABLE_ENABLE, PORT_DECC_ENABLE,
         "Unsupported DECC option 2(capmask=0x2300)"},
        {"DECC disable without the capability", PORT_BOOTABLE_UNSPECIFIED, PORT_DECC_DISABLE,
         "Unsupported DECC option 3(capmask=0x2300)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Rec r(PORT_MGMT_OP_CONFIG);
        r.r.u.config = {9, c.boot, c.decc};
        EXPECT_EQ(req(r), -EINVAL);
        EXPECT_TRUE(fc_log_has(crit(c.line))) << crit(c.line);
        EXPECT_EQ(st->boot_flag, 0);
        EXPECT_EQ(st->rom_svn_rev, 0u);
        // The first pair of checks looks at the values in memory; reading the record back from NOR
        // and checking again catches a refused request that was written all the same.
        ASSERT_EQ(format_check(st, 0), 0);
        EXPECT_EQ(st->boot_flag, 0);
        EXPECT_EQ(st->rom_svn_rev, 0u);
    }
}

TEST_F(PortMgmt, DeccChangeRestartsTheCard)
{
    struct nand_st *st = up(0x40);
    ASSERT_NE(st, nullptr);
    // The 0x40 card's mask is 0x400, which is exactly bit 10; without that bit both requests below
    // would be refused with -EINVAL.
    ASSERT_TRUE(st->cap_mask & (1u << 10));
    // Copied out now, because the successful change replaces the card record and st must not be
    // read after it.
    u8 was = st->decc_flag;
    u32 want = was ? PORT_DECC_DISABLE : PORT_DECC_ENABLE;
    cleanup_callback = count_cleanup;

    /* A higher layer that refuses keeps everything as it is. */
    cleanup_rc = -EBUSY;
    Rec refused(PORT_MGMT_OP_CONFIG);
    refused.r.u.config = {0, PORT_BOOTABLE_UNSPECIFIED, want};
    EXPECT_EQ(req(refused), -EBUSY);
    // The higher layer is asked first, before the card is touched or NOR is written, so its
    // refusal leaves the same record, the same flag and the same NOR contents.
    EXPECT_EQ(cleanup_calls, 1);
    EXPECT_EQ(find_gateway_by_id(0), st);
    EXPECT_EQ(st->decc_flag, was);
    ASSERT_EQ(format_check(st, 0), 0);
    EXPECT_EQ(st->decc_flag, was);

    cleanup_rc = 0;
    Rec r(PORT_MGMT_OP_CONFIG);
    r.r.u.config = {0, PORT_BOOTABLE_UNSPECIFIED, want};
    ASSERT_EQ(req(r), 0);
    EXPECT_EQ(cleanup_calls, 2);
    EXPECT_TRUE(fc_log_has(std::string("SN ") + SERIAL + ": INFO. Device ztca has been shutdown."));
    // Fetched again by id since the restart builds a new record. The request answers after
    // complete init, so there is no polling here, unlike after a module-6 start.
    struct nand_st *again = find_gateway_by_id(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->decc_flag, !was);
    EXPECT_TRUE(again->ready);
    EXPECT_EQ(again->complete_init_done, 1u);
}

/* The card text, line by line, as the library reads it, for a two-controller
 * 0x43 card; values the card record holds are taken from it. */
TEST_F(PortMgmt, CardInfoTextMatchesItsLayout)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    struct nand_fc *fc = &st->fc[0];
    char b[512];
    // Every line is formatted in the one buffer b and returned as a string of its own, so calls
    // may follow each other within one list. Longer results are cut at 511 characters.
    auto f = [&](const char *fmt, auto... v) {
        snprintf(b, sizeof(b), fmt, v...);
        return std::string(b);
    };
    const std::string any = "\x01";   /* matched by pattern, below */
    std::string rps;
    // Builds the read page line over both controllers in order, six slices each. A slice outside
    // its controller's working mask counts as 0, and the space after the last number is part of
    // the text.
    for (int c = 0; c < 2; c++) {
        for (u32 s = 0; s < st->fc[c].slices; s++)
            rps += f("%hu ", (st->fc[c].working_mask >> s) & 1 ? st->fc[c].rps[s] : 0);
    }
    const u8 *cfi = fc->master_cfi;
    // Expected values come from the card record where it holds them. The slice size is multiplied
    // out in 64 bits before the shift: 4 subchannels x 4 channels x 32 GiB per subchannel gives
    // 512 GB, far beyond what 32 bits hold. Entries equal to any are left to the patterns below.
    std::vector<std::string> golden = {
        "HW info:",
        f("        Tessaryn II/III Controller RTL rev= %u", fc->fpga_version),
        f("        Tessaryn II/III Controller ucode r= %d", (int)fc->ucode_version),
        f("        Tessaryn II/III Controller frequen= %d MHz", (int)fc->clock_mhz),
        f("        Module Controller RTL rev         = %x", fc->rtl_rev),
        f("        Module Controller ucode rev       = %u", fc->imem_version),
        any,
        "        CPU Frequency                     = Unavailable",
        f("        Board Id                          = 0x%x (0x%016llx)", st->board_id & 3,
          (unsigned long long)hw_ctrl_gw_reg(pc.card, 0, 0x900)),
        f("        CPLD Version                      = 0x%x", st->cpld_version),
        f("        Secondary Image Use               = 0x%d", st->cpld_flag),
        f("        PCI                               = 0000:%02x:00.0", st->pdev->bus->number),
        any,
        any,
        "Geometry:",
        f("        Flash Type                        = %s", fc->part_row->flash_type_name),
        f("        Flash DBID                        = 0x%08x", fc->part_row->dbid),
        f("        Master CFI                        = %02X-%02X-%02X-%02X-%02X", cfi[0], cfi[1], cfi[2], cfi[3],
          cfi[4]),
        "        Number of Controllers             = 2",
        f("        Number of erase-blocks/subchannel = %lld", (long long)(fc->scsz / fc->ebs)),
        f("        Number of subchannels/channel     = %d", fc->part_row->subchannels),
        f("        Number of channels/slice          = %d", fc->channels),
        "        Total working slices              = 12",
        "        Working slice mask                = 0x0FFF",
        "        Working meta mask                 = 0x3F",
        f("        Watermark slice mask              = 0x%04llX", (unsigned long long)fc->watermark_mask),
        f("        Write Page Size                   = %hu", fc->wps),
        "        Read Page Size for slice          = " + rps,
        "        Meta Slice Multiple               = 2",
        "        Meta Slice Interleave             = 16",
        f("        Physical Erase Block Size         = %u", fc->ebs),
        f("        Slice Size                        = %llu GB",
          (unsigned long long)((u64)fc->part_row->subchannels * fc->channels * fc->scsz >> 30)),
        f("        Total Device Size                 = %llu GB", (unsigned long long)(st->total_bytes >> 30)),
        f("        bch threshold                     = %d", (int)fc->ecc_row->bch_threshold),
        f("        Die Id Length                     = %u ", fc->part_row->dieid_len),
        f("        ECC level                         = %s ", fc->ecc_row->name),
        "        Capability Mask                   = 0x00002300",
        "        Boot Flag                         = 0",
        "        ROM SVN ver                       = 0",
        f("        DECC Flag                         = %u", st->decc_flag),
        "Manufacturer Info:",
    };
    std::string text = read_file("ztcporta", "info");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // The text goes on after the last expected line, so more lines are fine; fewer would make the
    // loop index past the end, hence the fatal check.
    ASSERT_GE(lines.size(), golden.size()) << text.substr(0, 4096);
    const std::regex temp("        Card Temperature                  = [0-9]+ C");
    const std::regex bar0("        BAR0                              = phys 0x[0-9a-f]+ virt 0x[0-9a-f]+ \\(size "
                          "[0-9]+ MB\\)");
    const std::regex load("        Module load time\\(uuid\\)            = [0-9]+");
    // Taken in turn, one for each marker in the list above, so this order must follow the markers:
    // temperature, BAR0, load time.
    const std::regex *patterns[] = {&temp, &bar0, &load};
    int p = 0;
    for (size_t i = 0; i < golden.size(); i++) {
        SCOPED_TRACE(i);
        if (golden[i] == any)
            EXPECT_TRUE(std::regex_match(lines[i], *patterns[p++])) << lines[i];
        else
            EXPECT_EQ(lines[i], golden[i]);
    }
    EXPECT_EQ(text.find("BAR1"), std::string::npos);
    EXPECT_NE(st->complete_init_time, 0u);
    EXPECT_NE(text.find(f("        Module load time(uuid)            = %llu\n",
                          (unsigned long long)st->complete_init_time)),
              std::string::npos);
    /* After the manufacturing record: the OEM block closes the text. */
    EXPECT_NE(text.find("\nOEM Info:\n        Version                           = "), std::string::npos);
    // rfind with start position 0 tests for a prefix: it gives 0 if the last line begins with the
    // CRC label. The value itself is left open here.
    EXPECT_EQ(lines.back().rfind("        CRC                               = ", 0), 0u) << lines.back();
}

/* Golden card texts: every line as the library reads it, written out by
 * hand from the layout and the model card's geometry, firmware and identity
 * records. {HEX} and {NUM} stand for what changes from run to run (the
 * mapped address and the load time). */
const char *const golden_0x40 =
    "HW info:\n"
    "        Tessaryn II/III Controller RTL rev= 67445\n"
    "        Tessaryn II/III Controller ucode r= 37923\n"
    "        Tessaryn II/III Controller frequen= 250 MHz\n"
    "        Module Controller RTL rev         = 67445\n"
    "        Module Controller ucode rev       = 8200\n"
    "        Card Temperature                  = 50 C\n"
    "        CPU Frequency                     = Unavailable\n"
    "        Board Id                          = 0x0 (0x8100000000000000)\n"
    "        CPLD Version                      = 0x0\n"
    "        Secondary Image Use               = 0x0\n"
    "        PCI                               = 0000:03:00.0\n"
    "        BAR0                              = phys 0xc0000000 virt 0x{HEX} (size 1 MB)\n"
    "        Module load time(uuid)            = {NUM}\n"
    "Geometry:\n"
    "        Flash Type                        = intel-mlc-v2\n"
    "        Flash DBID                        = 0x01000000\n"
    "        Master CFI                        = 89-88-14-03-44\n"
    "        Number of Controllers             = 1\n"
    "        Number of erase-blocks/subchannel = 4096\n"
    "        Number of subchannels/channel     = 4\n"
    "        Number of channels/slice          = 4\n"
    "        Total working slices              = 12\n"
    "        Working slice mask                = 0x0FFF\n"
    "        Working meta mask                 = 0x3F\n"
    "        Watermark slice mask              = 0x0FFF\n"
    "        Write Page Size                   = 8192\n"
    "        Read Page Size for slice          = 512 512 512 512 512 512 512 512 512 512 512 512 \n"
    "        Meta Slice Multiple               = 2\n"
    "        Meta Slice Interleave             = 16\n"
    "        Physical Erase Block Size         = 2097152\n"
    "        Slice Size                        = 128 GB\n"
    "        Total Device Size                 = 1536 GB\n"
    "        bch threshold                     = 21\n"
    "        Die Id Length                     = 32 \n"
    "        ECC level                         = ecc24 \n"
    "        Capability Mask                   = 0x00000400\n"
    "        Boot Flag                         = 0\n"
    "        ROM SVN ver                       = 0\n"
    "        DECC Flag                         = 1\n"
    "Manufacturer Info:\n"
    "        Version                           = 4\n"
    "        Date (YYYY-MM-DD)                 = 2014-03-15\n"
    "        Serial Number                     = MGMTCARD0001\n"
    "        Manufacturer Id                   = ZTC model factory\n"
    "        Board Type                        = MODEL-0040\n"
    "        Copyright                         = Copyright (c) ZTC model, for testing only\n"
    "OEM Info:\n"
    "        Version                           = 3\n"
    "        Serial Number                     = MGMTCARD0001    \n"
    "        Vendor Id                         = ZTC     \n"
    "        Product Id                        = MODEL-0040      \n"
    "        Product Rev                       = 1.0     \n"
    "        Vendor Spec                       = model card          \n"
    "        Copyright                         = Copyright (c) ZTC model, for testing only                       \n"
    "        Marketing Name                    = ZTC model flash card            \n"
    "        OUI24                             = 0\n"
    "        CRC                               = e7a8f30e\n";

/* Two controllers: 12 slices of 8 MiB erase blocks, 4096 of them per
 * subchannel, ecc22, 512 GB slices, 6144 GB in all, and controller 0's
 * watermarks on its six slices (the group-of-three board shows them on
 * slices 0 and 3, widened to 0x003F). */
const char *const golden_0x43 =
    "HW info:\n"
    "        Tessaryn II/III Controller RTL rev= 67445\n"
    "        Tessaryn II/III Controller ucode r= 37923\n"
    "        Tessaryn II/III Controller frequen= 250 MHz\n"
    "        Module Controller RTL rev         = 67445\n"
    "        Module Controller ucode rev       = 8209\n"
    "        Card Temperature                  = 50 C\n"
    "        CPU Frequency                     = Unavailable\n"
    "        Board Id                          = 0x0 (0x8100000000010000)\n"
    "        CPLD Version                      = 0x4\n"
    "        Secondary Image Use               = 0x0\n"
    "        PCI                               = 0000:03:00.0\n"
    "        BAR0                              = phys 0xc0000000 virt 0x{HEX} (size 2 MB)\n"
    "        Module load time(uuid)            = {NUM}\n"
    "Geometry:\n"
    "        Flash Type                        = intel-mlc-20nm\n"
    "        Flash DBID                        = 0x04000000\n"
    "        Master CFI                        = 89-A4-14-30-44\n"
    "        Number of Controllers             = 2\n"
    "        Number of erase-blocks/subchannel = 4096\n"
    "        Number of subchannels/channel     = 4\n"
    "        Number of channels/slice          = 4\n"
    "        Total working slices              = 12\n"
    "        Working slice mask                = 0x0FFF\n"
    "        Working meta mask                 = 0x3F\n"
    "        Watermark slice mask              = 0x003F\n"
    "        Write Page Size                   = 16384\n"
    "        Read Page Size for slice          = 512 512 512 512 512 512 512 512 512 512 512 512 \n"
    "        Meta Slice Multiple               = 2\n"
    "        Meta Slice Interleave             = 16\n"
    "        Physical Erase Block Size         = 8388608\n"
    "        Slice Size                        = 512 GB\n"
    "        Total Device Size                 = 6144 GB\n"
    "        bch threshold                     = 22\n"
    "        Die Id Length                     = 32 \n"
    "        ECC level                         = ecc22 \n"
    "        Capability Mask                   = 0x00002300\n"
    "        Boot Flag                         = 0\n"
    "        ROM SVN ver                       = 0\n"
    "        DECC Flag                         = 0\n"
    "Manufacturer Info:\n"
    "        Version                           = 4\n"
    "        Date (YYYY-MM-DD)                 = 2014-03-15\n"
    "        Serial Number                     = MGMTCARD0001\n"
    "        Manufacturer Id                   = ZTC model factory\n"
    "        Board Type                        = MODEL-0043\n"
    "        Copyright                         = Copyright (c) ZTC model, for testing only\n"
    "OEM Info:\n"
    "        Version                           = 3\n"
    "        Serial Number                     = MGMTCARD0001    \n"
    "        Vendor Id                         = ZTC     \n"
    "        Product Id                        = MODEL-0043      \n"
    "        Product Rev                       = 1.0     \n"
    "        Vendor Spec                       = model card          \n"
    "        Copyright                         = Copyright (c) ZTC model, for testing only                       \n"
    "        Marketing Name                    = ZTC model flash card            \n"
    "        OUI24                             = 0\n"
    "        CRC                               = 9681955e\n";

// getline drops the newline and adds no empty line for a final one, so a text with and one without
// its last newline split alike. expect_golden() therefore checks that newline by itself.
std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

/* Line by line, so a failure names the line; a {HEX} or {NUM} line
 * matches as a pattern. */
void expect_golden(const std::string &text, const char *golden)
{
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> got = text_lines(text), want = text_lines(golden);
    // Fatal, because the loop reads both lists with one index; the whole text is shown, as an
    // added or missing line shifts all that follow.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); i++) {
        const std::string &w = want[i];
        size_t hex = w.find("{HEX}"), num = w.find("{NUM}");
        if (hex == std::string::npos && num == std::string::npos) {
            EXPECT_EQ(got[i], w) << "line " << i;
            continue;
        }
        // Turns the expected line into a pattern: "0x{HEX} (size 1 MB)" becomes "0x[0-9a-f]+
        // \(size 1 MB\)". The rest of the line still has to match character by character.
        std::string re;
        for (size_t k = 0; k < w.size(); k++) {
            // The placeholder test comes before the escaping, which would otherwise treat its
            // braces as literal text. The letter after the brace tells the two kinds apart.
            if (w.compare(k, 5, "{HEX}") == 0 || w.compare(k, 5, "{NUM}") == 0) {
                re += w[k + 1] == 'H' ? "[0-9a-f]+" : "[0-9]+";
                // A placeholder is five characters long: four are skipped here and the loop's own
                // step takes the fifth.
                k += 4;
            } else {
                if (strchr("()[]{}.+*?^$|\\", w[k]))
                    re += '\\';
                re += w[k];
            }
        }
        EXPECT_TRUE(std::regex_match(got[i], std::regex(re))) << "line " << i << ": " << got[i];
    }
}

// The sizes in this text can be worked out by hand: 4096 erase blocks of 2 MiB make 8 GiB per
// subchannel, times 4 subchannels and 4 channels is a 128 GB slice, and 12 slices make 1536 GB.
TEST_F(PortMgmt, GoldenCardTextOfAOneControllerCard)
{
    ASSERT_NE(up(0x40), nullptr);
    expect_golden(read_file("ztcporta", "info"), golden_0x40);
}

TEST_F(PortMgmt, GoldenCardTextOfATwoControllerCard)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    // Checked first, so a card modelled with the wrong number of controllers is reported as that
    // and not as a long list of differing lines.
    ASSERT_EQ(st->num_fc, 2);
    expect_golden(read_file("ztcporta", "info"), golden_0x43);
}

// Matches whole lines, trailing spaces included: the newline put in front lets the first line
// match like any other, and the one behind keeps a value of 0 from matching the start of a longer
// number. A last line without its newline is not found.
bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

/* A fresh controller's state text: the ring positions calibration and SRAM
 * clearing left, with their labels and trailing spaces. */
TEST_F(PortMgmt, ControllerInfoAndSliceMapTexts)
{
    struct nand_st *st = up(0x43);
    ASSERT_NE(st, nullptr);
    std::string text = read_file("ztcporta0", "info");
    // One controller's view of the card: 6 slices and mask 0x003F where the whole card shows 12
    // and 0x0FFF. The ring figures agree with each other, which helps when they have to be
    // updated: 126 x 16 is 2016, 15 x 8 + 6 is 126, and 42 x 4 is 168.
    const char *lines[] = {
        "        DPP Enabled                       = 1",
        "        Total working slices              = 6",
        "        Working slice mask                = 0x003F",
        "        Working meta mask                 = 0x07",
        "        Read Page Size for slice          = 512 512 512 512 512 512 ",
        "Calibration Info:",
        "HW state:",
        "        Req Queue Insertion Reg           = 2016 ",
        "        Req Queue Removal Reg             = 2016 ",
        "        Req Queue SW Tail                 = 126",
        "        Req Queue HW Tail                 = 126",
        "        Req Queue Current SG              = 15",
        "        Cur SG filled slots               = 6",
        "        Resp Queue Removal Offset         = 168 ",
        "        Resp Queue Insertion Reg          = 168 ",
        "        Resp Queue Removal Reg            = 168 ",
        "        Req Queue Commits                 = 42 ",
        "        Err Queue Insertion Reg           = 0 ",
        "        Err Queue Removal Reg             = 0 ",
        "        Freeze                            = 0",
        "Timer state:",
        "        Timer3(rqs,resp,lastval)          = 0,0,0xffffffffffffffff ",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has_line(text, l)) << l;
    // The time differs from run to run, so it is matched as a pattern. The cycle count must not
    // start with 0, so a calibration that measured nothing fails here.
    EXPECT_TRUE(std::regex_search(text, std::regex("\n        PCIe Calibration \\(24K reads\\)      = [0-9]+ ns, [1-9][0-9]* "
                                                   "cpu cycles\n")));
    EXPECT_FALSE(has_line(text, "        PCI Link Info                     = Gen 2 x4"));
    EXPECT_TRUE(std::regex_search(read_file("ztcporta1", "info"),
                                  std::regex("\n        PCI Link Info                     = Gen [0-9]+ x[0-9]+\n")));

    /* A slice outside the working mask shows 0. */
    st->fc[0].working_mask &= ~2ull;
    EXPECT_TRUE(has_line(read_file("ztcporta0", "info"),
                         "        Read Page Size for slice          = 512 0 512 512 512 512 "));
    st->fc[0].working_mask |= 2;

    /* A manufacturing record of an unknown version shows its version only. */
    u8 v = st->otp[0];
    // The first byte of the manufacturing record is its version. The OEM block must follow
    // directly on the version line, and the saved byte is restored before the test goes on.
    st->otp[0] = 6;
    EXPECT_NE(read_file("ztcporta", "info").find("Manufacturer Info:\n        Version                           = 6\n"
                                                 "OEM Info:\n"),
              std::string::npos);
    st->otp[0] = v;

    // Each meta slice n pairs slices 2n and 2n + 1, so meta slice 5 shows 10 and 11. Numbers are
    // padded to two places, which the expected text has to keep.
    EXPECT_EQ(read_file("ztcporta", "ms2slinfo"), "   Meta Slice 0 Slice_a  0 slice_b  1\n"
                                                  "   Meta Slice 1 Slice_a  2 slice_b  3\n"
                                                  "   Meta Slice 2 Slice_a  4 slice_b  5\n"
                                                  "   Meta Slice 3 Slice_a  6 slice_b  7\n"
                                                  "   Meta Slice 4 Slice_a  8 slice_b  9\n"
                                                  "   Meta Slice 5 Slice_a 10 slice_b 11\n");
}

/* ---- DECC restarts against the bus interface ---- */

constexpr u32 CARD_UP = GW_FLAG_PRESENT | GW_FLAG_INITIALISED | GW_FLAG_IRQ;

/* A stop that comes while a DECC change writes NOR waits for it; both end,
 * and the card stopped after its restart starts again with the new flag. */
TEST_F(PortMgmt, DeccChangeAndAStopOfTheCardBothEnd)
{
    struct nand_st *st = up(0x40);
    ASSERT_NE(st, nullptr);
    u8 was = st->decc_flag;
    hook_higher_layer();
    // Makes the NOR erase slow, so that the configure request is still writing when the stop
    // arrives.
    knob({"nor-busy", "erase", "300"});
    // 1 is neither success nor a negative error code, so a job that never stored its result is
    // noticed.
    long conf_rc = 1, stop_rc = 1;
    run_to_end({[&] { conf_rc = flip_decc(was); },
                [&] {
                    // By this signal the configure request holds its locks, so the stop is sure to
                    // come second. Sent without waiting it could go first and the change would
                    // find no card.
                    higher->wait_cleaned();
                    stop_rc = bus_req(ZTCINIT_OP_STOP_ONE);
                }});
    EXPECT_EQ(conf_rc, 0);
    EXPECT_EQ(stop_rc, 0);
    // The card is still plugged, but its initialised and interrupt flags are gone: the stop worked
    // on the restarted card and took that down.
    EXPECT_EQ(bus_flags(), (u32)GW_FLAG_PRESENT);
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    EXPECT_EQ(higher->cleanup_calls.load(), 2) << "configure and stop";
    EXPECT_EQ(higher->init_calls.load(), 1) << "the restart";

    knob({"nor-busy", "off"});
    ASSERT_EQ(bus_req(ZTCINIT_OP_START_ONE), 0);
    // The start request returns before the card is fully up, so its success alone proves little;
    // wait_up() polls for the end of complete init.
    struct nand_st *again = wait_up();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->decc_flag, !was);
    EXPECT_EQ(bus_flags(), CARD_UP);
}

/* What a DECC change races against, and how the card comes back after. */
enum race_kind { RACE_STOP, RACE_UNPLUG, RACE_UNLOAD };

// Adds a teardown and its counterpart, both picked by the test parameter. A new race_kind needs a
// case in other() and in bring_back() and a name in race_name().
class PortRace : public PortMgmt, public ::testing::WithParamInterface<race_kind> {
protected:
    // Runs on a thread of run_to_end(), against the configure request. The unload clears loaded,
    // so that TearDown does not shut the port down again if the round fails before bring_back().
    long other()
    {
        switch (GetParam()) {
        case RACE_STOP:
            return bus_req(ZTCINIT_OP_STOP_ONE);
        case RACE_UNPLUG:
            port_card_unplug(&pc);
            return 0;
        case RACE_UNLOAD:
            flash_module_shutdown();
            loaded = false;
            return 0;
        }
        return -EINVAL;
    }
    // Undoes what other() did for the same parameter. The replug uses the configuration start()
    // left in pc.conf, so the same model with the same serial comes back.
    void bring_back()
    {
        switch (GetParam()) {
        case RACE_STOP:
            ASSERT_EQ(bus_req(ZTCINIT_OP_START_ONE), 0);
            break;
        case RACE_UNPLUG:
            ASSERT_EQ(port_card_plug_conf(&pc, 0), 0);
            break;
        case RACE_UNLOAD:
            ASSERT_EQ(flash_module_init(), 0);
            loaded = true;
            break;
        }
    }
};

/* Twenty rounds of a DECC change against a module-6 stop, an unplug or an
 * unload, the other request sent once the change holds its locks or at
 * once (either may then go first). Every request ends, and the card comes
 * back up by a start, a plug or a load. */
TEST_P(PortRace, DeccChangesAgainstTeardown)
{
    /* The bring-ups' fixed waits are most of a round. */
    plat_clock_set_speed(10);
    ASSERT_NE(up(0x40), nullptr);
    hook_higher_layer();
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Looked up anew in every round, since both the restart and the way back replace the card
        // record. The flag is read anew as well, because a change that found no card leaves it as
        // it was.
        struct nand_st *st = find_gateway_by_id(0);
        ASSERT_NE(st, nullptr);
        u8 was = st->decc_flag;
        // Set in each round, because after an unplug the round ends with a newly plugged card.
        knob({"nor-busy", "erase", "20"});
        // Odd rounds send the teardown after the change's cleanup, even rounds at once, which
        // makes ten of each.
        bool after_cleanup = round % 2;
        long conf_rc = 1, other_rc = 1;
        run_to_end({[&] { conf_rc = flip_decc(was); },
                    [&] {
                        if (after_cleanup)
                            higher->wait_cleaned();
                        other_rc = other();
                    }});
        EXPECT_EQ(other_rc, 0);
        /* Gone before the change came: no card, or no module-0 handler. */
        EXPECT_TRUE(conf_rc == 0 || conf_rc == -ENODEV || conf_rc == -ENOSYS) << conf_rc;
        // Once its cleanup has run, the change holds its locks and can no longer be overtaken, so
        // the milder outcomes allowed above do not apply.
        if (after_cleanup) {
            EXPECT_EQ(conf_rc, 0);
        }
        // Holds for either order: a change that went first restarted the card and the teardown
        // then removed it, and a change that came second found none.
        EXPECT_EQ(find_gateway_by_id(0), nullptr);
        bring_back();
        ASSERT_NE(wait_up(), nullptr);
        EXPECT_EQ(bus_flags(), CARD_UP);
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        // The teardown's own cleanup sets the signal again, and an even round never consumes it.
        // Left set, it would let the next odd round's wait return at once, before the change holds
        // its locks.
        std::lock_guard<std::mutex> lk(higher->mu);
        higher->cleaned = false;
    }
}

// Gives the parameter a readable name for gtest, as in
// Teardown/PortRace.DeccChangesAgainstTeardown/Stop. The array is indexed by the enum value, so
// the two must keep the same order.
std::string race_name(const ::testing::TestParamInfo<race_kind> &i)
{
    static const char *const names[] = {"Stop", "Unplug", "Unload"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Teardown, PortRace, ::testing::Values(RACE_STOP, RACE_UNPLUG, RACE_UNLOAD), race_name);

/* The new setting cannot be written: the card keeps the old one in NOR and
 * in use, the higher layer gets its card back, and the write's error is the
 * answer. Once NOR takes writes again the change goes through. */
TEST_F(PortMgmt, DeccChangeWhoseWriteFailsKeepsTheCardServing)
{
    struct nand_st *st = up(0x40);
    ASSERT_NE(st, nullptr);
    u8 was = st->decc_flag;
    hook_higher_layer();
    // Makes erases fail in the modelled NOR, so the request gets past the higher layer's cleanup
    // and then cannot write the new record.
    knob({"nor-fail", "erase", "0", "0x8000000", "1000"});
    long rc = flip_decc(was);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(higher->cleanup_calls.load(), 1);
    EXPECT_EQ(higher->init_calls.load(), 1) << "the higher layer was not brought back";
    // The same record, ready and with all its bus flags: the failed write must be noticed before
    // the card is taken down, not repaired by a restart.
    EXPECT_EQ(find_gateway_by_id(0), st);
    EXPECT_EQ(st->decc_flag, was);
    EXPECT_TRUE(st->ready);
    EXPECT_EQ(bus_flags(), CARD_UP);
    EXPECT_FALSE(fc_log_has("has been shutdown"));
    // Reads the record back from NOR, which shows that the failed erase left the old setting
    // readable and not just the copy in memory.
    ASSERT_EQ(format_check(st, 0), 0);
    EXPECT_EQ(st->decc_flag, was);

    knob({"nor-fail", "off"});
    ASSERT_EQ(flip_decc(was), 0);
    struct nand_st *again = find_gateway_by_id(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->decc_flag, !was);
    // The first call gave the card back to the higher layer after the failed write; the second
    // belongs to the restart of the change that went through.
    EXPECT_EQ(higher->init_calls.load(), 2);
}

/* Complete init of the restarted card calls the higher layer's init as
 * complete init does anywhere: straight, its failure not logged by the
 * port. */
TEST_F(PortMgmt, RestartCallsTheInitCallbackAsCompleteInitDoes)
{
    struct nand_st *st = up(0x40);
    ASSERT_NE(st, nullptr);
    hook_higher_layer();
    // The configure request must still answer 0: a higher layer that fails to initialise does not
    // make the DECC change itself a failure.
    higher->init_rc = -EIO;
    ASSERT_EQ(flip_decc(st->decc_flag), 0);
    EXPECT_EQ(higher->init_calls.load(), 1);
    EXPECT_FALSE(fc_log_has("Initialization of higher layers of ztcport"));
}

/* A restart that does not come back, in bring-up or in complete init,
 * leaves a card that is down for the bus interface as well: a stop finds
 * nothing to do, and a load brings the card up again once it can. */
TEST_F(PortMgmt, RestartThatDoesNotComeBackLeavesTheSlotDown)
{
    // One way for the restart to fail: either a knob on the card or an allocation size that is
    // refused. An empty fault and a size of 0 mean that this kind is not used.
    struct down_case {
        const char *what;
        std::vector<std::string> fault;     /* a card knob, or none */
        size_t alloc_fails;                 /* allocations of this size fail */
        const char *line;
    };
    // Picks the allocation to fail by its size, computed from the register table's own constants.
    // The expected message names 2304 bytes, so a change in the number or size of these registers
    // also needs a new message below.
    const size_t card_regs = std::max((size_t)GW_PSEUDO_TABLE_BYTES, GW_PSEUDO_REGS * sizeof(struct vreg));
    const down_case cases[] = {
        {"bring-up fails", {"gw-frequency", "0"}, 0, "clock frequency is 0 MHz"},
        {"complete init fails", {}, card_regs, "Memory allocation of 2304 failed for"},
    };
    ASSERT_NE(up(0x40), nullptr);
    hook_higher_layer();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        higher->cleanup_calls = 0;
        struct nand_st *st = find_gateway_by_id(0);
        ASSERT_NE(st, nullptr);
        // Set while the card is up, so the first bring-up was clean and the restart inside the
        // change is what meets the fault.
        if (!c.fault.empty())
            knob(c.fault);
        if (c.alloc_fails)
            plat_fail_add({PLAT_FAIL_KMALLOC, 0, c.alloc_fails, "", 0});
        // The allocation failure is armed just before this call and cleared straight after it, so
        // that it cannot hit the stop or the reload below.
        EXPECT_LT(flip_decc(st->decc_flag), 0);
        plat_fail_clear();
        EXPECT_TRUE(fc_log_has(c.line)) << c.line;
        EXPECT_EQ(find_gateway_by_id(0), nullptr);
        EXPECT_EQ(bus_flags(), (u32)GW_FLAG_PRESENT);
        ASSERT_NE(gwtable[0], nullptr);
        // No handler data may be left on the slot, or a later interrupt would be given a card that
        // no longer exists.
        EXPECT_EQ(gwtable[0]->isr_priv.load(), nullptr);

        EXPECT_EQ(bus_req(ZTCINIT_OP_STOP_ONE), 0);
        // The stop finds no card up and so must not call the higher layer a second time for a card
        // it has already let go.
        EXPECT_EQ(higher->cleanup_calls.load(), 1) << "only the configure's";
        EXPECT_FALSE(fc_log_has("stop of drive 'a' failed"));

        if (!c.fault.empty())
            knob({c.fault[0], "off"});
        // The way back is a full unload and load. The fault has been taken off by now, so the
        // bring-up that follows can succeed.
        flash_module_shutdown();
        EXPECT_FALSE(fc_log_has("refused"));
        EXPECT_EQ(name_to_fc[0], nullptr);
        ASSERT_EQ(flash_module_init(), 0);
        ASSERT_NE(wait_up(), nullptr);
        EXPECT_EQ(bus_flags(), CARD_UP);
    }
}

/* Interrupts keep coming while the port unloads and loads and while a DECC
 * change restarts the card: each teardown frees the line before its card
 * goes, so the flood meets either the card's handler on a live card or a
 * line with no handler (counted as dropped), never a card torn down. */
TEST_F(PortMgmt, InterruptFloodThroughUnloadLoadAndRestart)
{
    ASSERT_NE(up(0x40), nullptr);
    hook_higher_layer();
    // The dropped count keeps running, so the check at the end compares with this starting value.
    u64 dropped = plat_pci_irqs_dropped(0);
    // Raises the card's interrupt about every 100 microseconds from a thread of its own for as
    // long as the object lives. The thread uses the object's members, so it must not outlive it.
    struct flood {
        hw_card *card;
        std::atomic<bool> stop{false};
        std::thread t;
        explicit flood(hw_card *c) : card(c)
        {
            t = std::thread([this] {
                while (!stop) {
                    hw_msi_raise(card);
                    usleep(100);
                }
            });
        }
        // Stops and joins, also when a failed assertion leaves the block early. The flood is thus
        // over before TearDown unplugs the card that the thread keeps using.
        ~flood()
        {
            stop = true;
            t.join();
        }
    };
    {
        flood f(pc.card);
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            flash_module_shutdown();
            loaded = false;
            ASSERT_EQ(flash_module_init(), 0);
            loaded = true;
            struct nand_st *st = wait_up();
            ASSERT_NE(st, nullptr);
            ASSERT_EQ(flip_decc(st->decc_flag), 0);
            ASSERT_NE(wait_up(), nullptr);
        }
    }
    // Both counts are needed to show that the test did its job: interrupts fell into the gaps
    // without a handler, and others reached the handler of a live card.
    EXPECT_GT(plat_pci_irqs_dropped(0), dropped) << "the flood never met a freed line";
    EXPECT_GT(port_dmesg_count("Not enabling interrupt"), 0) << "the flood never reached the card's handler";
    EXPECT_EQ(bus_flags(), CARD_UP);
    // Three rounds, each with one call for the load and one for the restart. The first bring-up
    // came before the hook and is not counted.
    EXPECT_EQ(higher->init_calls.load(), 6);
}

// The answer of the NOR user's cleanup: 0 agrees and a negative code refuses. It is a global
// because the callback is registered without any data of its own.
std::atomic<int> nor_user_rc{0};
int nor_user_init(u32, s32, void *) { return 0; }
int nor_user_cleanup(u32, s32, void *) { return nor_user_rc; }

/* The restart's shutdown unhooks the interrupt first; when the NOR clean-up
 * then refuses, the card stays allocated with its line freed and the slot
 * saying so. A later stop shuts it down without freeing the line again,
 * and a start brings it up. */
TEST_F(PortMgmt, ShutdownRefusedByTheNorUsersIsFinishedByALaterStop)
{
    struct nand_st *st = up(0x40);
    ASSERT_NE(st, nullptr);
    hook_higher_layer();
    // Registered once the card is up; the matching unregister below passes the same pair of
    // functions, after the stop has shut the card down.
    ASSERT_EQ(enor_register_cb(nor_user_init, nor_user_cleanup, nullptr), 0);
    nor_user_rc = -EBUSY;
    EXPECT_EQ(flip_decc(st->decc_flag), -EBUSY);
    // The half-down state in full: the record is the same and still listed, complete init is
    // undone, the slot counts as initialised but its interrupt flag and handler data are gone.
    EXPECT_EQ(find_gateway_by_id(0), st);
    EXPECT_EQ(st->complete_init_done, 0u);
    EXPECT_EQ(bus_flags(), (u32)(GW_FLAG_PRESENT | GW_FLAG_INITIALISED));
    EXPECT_EQ(gwtable[0]->isr_priv.load(), nullptr);
    EXPECT_FALSE(fc_log_has("has been shutdown"));
    /* Half down: no second restart. */
    EXPECT_EQ(flip_decc(st->decc_flag), -EBUSY);
    EXPECT_TRUE(fc_log_has(crit("is not fully up; DECC change refused")));
    // Still 1: the second change is turned away before it reaches the higher layer, which has
    // already given its card up.
    EXPECT_EQ(higher->cleanup_calls.load(), 1);

    // From here the NOR user agrees, so the stop can finish what the refused shutdown began, and
    // the slot falls back to being merely present.
    nor_user_rc = 0;
    EXPECT_EQ(bus_req(ZTCINIT_OP_STOP_ONE), 0);
    EXPECT_TRUE(fc_log_has("INFO. Device ztca has been shutdown."));
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    EXPECT_EQ(bus_flags(), (u32)GW_FLAG_PRESENT);
    ASSERT_EQ(enor_unregister_cb(nor_user_init, nor_user_cleanup), 0);

    ASSERT_EQ(bus_req(ZTCINIT_OP_START_ONE), 0);
    ASSERT_NE(wait_up(), nullptr);
    EXPECT_EQ(bus_flags(), CARD_UP);
}

} // namespace
