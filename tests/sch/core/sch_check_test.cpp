/* Unit checks, DPP buffer pools, PCI-mapped buffers and block-number
 * translation on zone "a0" of the fixture, its card a bare one in a slot. */
#include "sch_fixture.h"

#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kplat/dma.h"
#include "kplat/pci.h"
#include "ndm/iocheck.h"
#include "ndm/lbn2pbn.h"
#include "ndm/pci_map.h"

namespace {

// Exercises the zone's unit checks, DMA buffers, buffer pools and block translation on the
// fixture's zone, with a bare card plugged in to carry the mappings. Refusals are checked by their
// return code and by counting log lines. Misuse that freezes the card runs through froze(), on a
// thread that may stay parked, and freeze_line_ends() then reads the reason from the log. Tests
// set fields of the zone and the device directly before a call, and those that allocate end by
// checking that nothing is left.
class Check : public SchZoneTest {
protected:
    void SetUp() override
    {
        SchZoneTest::SetUp();
        ASSERT_EQ(sch_bare_card_plug(&slot, &dev->pdev), 0);
    }
    void TearDown() override
    {
        // Unplugged while the base fixture still stands. errors.front() is evaluated only when the
        // expectation fails, so an empty list is not touched.
        std::vector<std::string> errors = sch_bare_card_unplug(slot);
        EXPECT_TRUE(errors.empty()) << errors.front();
        // One test speeds the clock up to 1000; the next one must not inherit that.
        plat_clock_set_speed(1);
        SchZoneTest::TearDown();
    }
    bool mapped(u64 bus, plat_dma_mapping *m = nullptr)
    {
        plat_dma_mapping tmp;
        return plat_pci_dma_find(slot, bus, m ? m : &tmp);
    }
    int slot = -1;
};

/* Runs fn on a thread of its own; true when it froze the card (the thread
 * stays parked), false when it returned. */
bool froze(std::function<void()> fn)
{
    // Cleared first, or the line of an earlier freeze would count for this call.
    plat_dmesg_clear();
    // The thread is detached, since a parked one could not be joined, and it can outlive this
    // call. The flag is therefore shared, and the tests keep the objects that fn names in static
    // variables.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn, done] {
        fn();
        *done = true;
    }).detach();
    bool frozen = false;
    // A call that returns sets done and leaves frozen false. If neither happens in time, the
    // expectation fails and the result is false as well.
    EXPECT_TRUE(ztc_wait_for([&] { return *done || (frozen = plat_dmesg_has("frozen state")); }, 10000));
    return frozen;
}

/* The frozen-state line ends with the detail and where it happened. */
bool freeze_line_ends(const std::string &tail)
{
    // The length is tested before the comparison because l.size() - tail.size() would wrap around
    // on a line shorter than tail.
    for (const std::string &l : log_lines())
        if (l.find("CRITICAL. The card is in frozen state") != std::string::npos && l.size() >= tail.size() &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

/* ---- skip slice masks ---- */

TEST_F(Check, SkipSliceMasksPlaneZeroOnlyUnderEsrPlaneOneAlways)
{
    const std::string not_even = ":E] IOUnit skip slice mask is not even(iou_skip_slice_mask=";
    // A checked mask must name slices in pairs and may not be empty or name all slices. With
    // slice_shift 3 there are eight: 0x0C, slices 2 and 3, passes and 0x04 is refused. With shift
    // 2 there are four, and 0x0F covers them all. Plane 0 is held to this under ESR; plane 1 of a
    // double-plane unit is checked with ESR off too, once its mask is not 0. Two empty masks are
    // refused together.
    struct mask_case {
        const char *what;
        bool dp, esr;
        u32 slice_shift;
        u8 m0, m1;
        int rc;
        std::string line;
    };
    const mask_case cases[] = {
        {"paired, 2 of 8", false, true, 3, 0x0C, 0, 0, ""},
        {"unpaired", false, true, 3, 0x04, 0, -EINVAL, not_even + "0x4) for plane 0."},
        {"all four of four", false, true, 2, 0x0F, 0, -EINVAL, not_even + "0xf) for plane 0."},
        {"zero under ESR", false, true, 3, 0, 0, -EINVAL, not_even + "0x0) for plane 0."},
        {"unpaired, ESR off", false, false, 3, 0x04, 0, 0, ""},
        {"plane 1 only, valid", true, false, 3, 0, 0x30, 0, ""},
        {"plane 1 checked with ESR off", true, false, 3, 0, 0x10, -EINVAL, not_even + "0x10) for plane 1."},
        {"both zero", true, false, 3, 0, 0, -EINVAL,
         ":E] IOUnit skip slice masks of boththe planes are zero which is invalid. "},
        {"plane 0 alone, ESR off", true, false, 3, 0x04, 0, 0, ""},
        {"plane 0 bad under ESR", true, true, 3, 0x04, 0x30, -EINVAL, not_even + "0x4) for plane 0."},
    };
    for (const mask_case &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        zone->esr_enabled = c.esr;
        // Held at 0, so that esr_enabled alone decides in these cases.
        zone->esr_off = 0;
        zone->du_slice_shift = c.slice_shift;
        struct iounit iou = {};
        iou.flags = IOU_FLAG_SKIP_SLICE | (c.dp ? IOU_FLAG_DOUBLE_PLANE : 0);
        iou.skip_slice_mask[0] = c.m0;
        iou.skip_slice_mask[1] = c.m1;
        EXPECT_EQ(validate_iounit_skip_slice_mask(zone, &iou), c.rc);
        if (c.rc)
            EXPECT_EQ(count_lines_with(c.line), 1);
        else
            EXPECT_EQ(count_lines_with(":E]"), 0);
    }
}

/* ---- iodescs ---- */

/* Two iodescs at the very end of a page whose successor is not readable:
 * touching a third one faults. */
struct fenced_iodescs {
    // Maps two pages, closes the second and sets the two iodescs against the boundary, so iod[2]
    // would start on the closed page. This counts on pages of 4096 bytes.
    fenced_iodescs()
    {
        mem = (char *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mem, MAP_FAILED);
        EXPECT_EQ(mprotect(mem + 4096, 4096, PROT_NONE), 0);
        iod = (struct iodesc *)(mem + 4096) - 2;
    }
    ~fenced_iodescs() { munmap(mem, 8192); }
    char *mem;
    struct iodesc *iod;
};

TEST_F(Check, IodescOverCountFreezesBeforeReadingPastTheArray)
{
    plat_clock_set_speed(1000);        /* the 3-second pause before the freeze */
    fenced_iodescs f;
    // Two iodescs of 4096 cover 8192 bytes, but the unit's length is 12288, so a third would be
    // needed. The count reaches 3 against max_iodescs 2 and must stop the walk before iod[2] is
    // read.
    f.iod[0] = {0, 4096, 0, 0};
    f.iod[1] = {0, 4096, 0, 0};
    // Static, so that the lambda needs no capture and the parked thread keeps valid objects.
    static struct zio z;
    z = {};
    z.zone = zone;
    z.nio.op = NIO_OP_READ;
    z.max_iodescs = 2;
    static struct iounit iou;
    iou = {};
    iou.iodesc = f.iod;
    iou.len = 3 * 4096;
    static u32 used;
    used = 0;
    ASSERT_TRUE(froze([] { validate_iodescs(&z, &iou, &used); }));
    EXPECT_EQ(count_lines_with("num_iodescs used is more than what was allocated in ZIO. allocated 2 used 3 "
                               "early_io 1 op 0, pool early-io"),
              1);
    EXPECT_TRUE(freeze_line_ends("iodescs overflow in zio on device 0, Zone a0"));
    EXPECT_EQ(dev->frozen, 1u);

    /* Exactly covered: counted, nothing beyond read. */
    iou.len = 2 * 4096;
    used = 0;
    EXPECT_FALSE(froze([] { validate_iodescs(&z, &iou, &used); }));
    EXPECT_EQ(used, 2u);
}

TEST_F(Check, PciMappedIodescMustLieInsideTheChosenDescriptor)
{
    /* Three disjoint mapped ranges: the right choice passes, any other
     * freezes. */
    static struct dmadesc first, second, own;
    first = {nullptr, 0x10000, 0x1000, 0, 0};
    second = {nullptr, 0x20000, 0x1000, 0, 0};
    own = {nullptr, 0x30000, 0x1000, 0, 0};
    struct choice_case {
        const char *what;
        u32 nio_flags;
        u64 addr;
        s32 len;
        bool freezes;
    };
    // first ends at 0x11000: 0x10800 + 0x800 reaches exactly that and passes, while 0x10801 +
    // 0x800 = 0x11001 is one byte too far. The last range ends at 0x30100, inside own, but starts
    // at 0x2ff00, below own's 0x30000.
    const choice_case cases[] = {
        {"first descriptor", 0, 0x10800, 0x800, false},
        {"iodesc's descriptor id", NIO_FLAG_IODESC_DMADESC, 0x20000, 0x1000, false},
        {"unit's own descriptor", NIO_FLAG_IOU_DMABUF, 0x30100, 0x100, false},
        {"one byte past the end", 0, 0x10801, 0x800, true},
        {"below the start", NIO_FLAG_IOU_DMABUF, 0x2ff00, 0x200, true},
    };
    for (const choice_case &c : cases) {
        SCOPED_TRACE(c.what);
        static struct iodesc iod;
        // The third value, 1, is the descriptor id. It picks second from nio.dmadesc when
        // NIO_FLAG_IODESC_DMADESC is set; with no flag the first descriptor is used.
        iod = {c.addr, c.len, 1, 0};
        static struct zio z;
        z = {};
        z.zone = zone;
        z.max_iodescs = 4;
        z.nio.flags = c.nio_flags;
        z.nio.dmadesc[0] = &first;
        z.nio.dmadesc[1] = &second;
        static struct iounit iou;
        iou = {};
        iou.flags = IOU_FLAG_PCI_MAPPED;
        iou.iodesc = &iod;
        iou.dmadesc = &own;
        iou.len = c.len;
        static u32 used;
        // Starts at 1 to show that the count is added to and not set: one iodesc makes it 2.
        used = 1;
        EXPECT_EQ(froze([] { validate_iodescs(&z, &iou, &used); }), c.freezes);
        if (!c.freezes) {
            EXPECT_EQ(used, 2u);
            continue;
        }
        // The freezing cases have either no flag or NIO_FLAG_IOU_DMABUF, so a flag here means the
        // unit's own descriptor.
        const struct dmadesc *d = c.nio_flags ? &own : &first;
        char tail[256];
        snprintf(tail, sizeof(tail),
                 "Invalid dma_address for pci mapped buffer in iounit.iou-flags 0x80, mapped-pci-start-addr "
                 "0x%llx,mapped-pci-end-addr 0x%llx, iodesc-buf-addr 0x%llx,iodesc-buf-end-addr 0x%llx on "
                 "device 0, Zone a0",
                 (unsigned long long)d->dmaaddr, (unsigned long long)(d->dmaaddr + d->len),
                 (unsigned long long)c.addr, (unsigned long long)(c.addr + c.len));
        EXPECT_TRUE(freeze_line_ends(tail)) << tail;
    }
}

/* ---- offset decomposition ---- */

TEST_F(Check, OffsetInfoFollowsTheColumnWithinTheReadBlock)
{
    /* Read block 32768 over 4 columns: 8192 bytes each. */
    dev->chans_per_slice = 4;
    // With four channels per slice, channel 10 is in slice 2 and channel 13 in slice 3.
    dev->slot_chans[5][0] = 10;
    dev->slot_chans[5][1] = 13;
    fx->dus[1].cols[2] = {5, 6, 7, 0, 0};
    // The first offset leaves 16484 after whole read blocks of 32768, and 16484 / 8192 is column
    // 2. The other two are that column's first and last byte, so all three must give slot 5.
    const u64 offsets[] = {3 * 32768 + 2 * 8192 + 100, 2 * 8192, 2 * 8192 + 8191};
    for (u64 off : offsets) {
        SCOPED_TRACE(off);
        u32 slice[2] = {}, chan[2] = {}, slot = 0, a = 0, b = 0;
        ndm_get_offset_info(zone, off, 1, slice, chan, &slot, &a, &b);
        EXPECT_EQ(slot, 5u);
        EXPECT_EQ(a, 6u);
        EXPECT_EQ(b, 7u);
        EXPECT_EQ(chan[0], 10u);
        EXPECT_EQ(chan[1], 13u);
        EXPECT_EQ(slice[0], 2u);
        EXPECT_EQ(slice[1], 3u);
    }
    u32 slice[2], chan[2], slot, a, b;
    ndm_get_offset_info(zone, 3 * 8192, 1, slice, chan, &slot, &a, &b);
    EXPECT_EQ(slot, 3u);            /* the fixture's column 3 */
}

/* ---- PCI-mapped buffers ---- */

TEST_F(Check, MisalignedMappingIsRedoneWithPaddingAndFreedWhole)
{
    // Padding is expected just when the first mapping comes out misaligned. It is then as large as
    // the alignment, which is the packet size but at least 64.
    struct align_case {
        u32 pkt_size;
        bool misalign;
        u32 padding;
    };
    const align_case cases[] = {
        {0, false, 0},
        {0, true, 64},
        {128, true, 128},
        {256, true, 256},
    };
    for (const align_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "packet " << c.pkt_size << " misaligned " << c.misalign);
        dev->pcie_pkt_size = c.pkt_size;
        if (c.misalign)
            plat_dma_misalign_next();
        struct dmadesc m = {};
        ASSERT_EQ(ndm_alloc_pci_map(zone, 98304, &m), 0);
        u32 align = c.pkt_size > 64 ? c.pkt_size : 64;
        EXPECT_EQ(m.dmaaddr % align, 0u);
        EXPECT_EQ(m.len, 98304u);
        EXPECT_EQ(m.extra, c.padding);
        plat_dma_mapping dm;
        ASSERT_TRUE(mapped(m.dmaaddr, &dm));
        // The mapping starts align_off bytes before the address handed out and includes the
        // padding: 98304 + 128 = 98432 bytes for 128-byte packets. The CPU address is moved by the
        // same offset, or the two addresses would name different bytes.
        EXPECT_EQ(dm.bus, m.dmaaddr - m.align_off);
        EXPECT_EQ(dm.len, 98304u + c.padding);
        EXPECT_EQ(dm.dir, DMA_BIDIRECTIONAL);
        EXPECT_EQ((char *)dm.host + m.align_off, m.cpuaddr);
        // The caller passes the usable length, yet the padded mapping has to go as a whole.
        ndm_free_pci_unmap(zone, 98304, &m);
        EXPECT_FALSE(mapped(m.dmaaddr));
    }
    dev->pcie_pkt_size = 0;
    expect_nothing_left();
}

/* ---- DPP buffer pools ---- */

TEST_F(Check, DppPoolWithoutWaitRefusesAtOnceAndCountsReturnsOnce)
{
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zone, "GC-POOL-LONGNAME", 3, 1, 0), 0);
    struct ndm_dpp_pool *p = zone->dpp_pools[1];
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "GC-POOL-LO");
    // Noted now, because the descriptors cannot be read any more once the pool is freed.
    std::vector<u64> buses;
    for (s32 i = 0; i < 3; i++) {
        struct dppbuf_desc *b = &p->bufs[i];
        EXPECT_EQ(b->index, (u32)i);
        EXPECT_EQ(b->pool_id, 1u);
        EXPECT_EQ(b->refcnt.load(), 0u);
        EXPECT_EQ(b->d.len, 98304u);
        EXPECT_TRUE(mapped(b->d.dmaaddr));
        buses.push_back(b->d.dmaaddr);
    }

    struct dppbuf_desc *got[4] = {};
    plat_dmesg_clear();
    // Four buffers cannot come from a pool of three. The call takes none, logs once and counts one
    // failure for the whole request.
    EXPECT_EQ(ndm_get_multiple_dma_buffer(zone, got, 1, 4), -ENOMEM);
    EXPECT_EQ(count_lines_with(":E] DMA buffer pool out of memory(pool_id=1, num_bufs=4)"), 1);
    EXPECT_EQ(p->alloc_fails, 1u);
    EXPECT_EQ(p->allocs, 0u);
    EXPECT_EQ(got[0], nullptr);

    ASSERT_EQ(ndm_get_multiple_dma_buffer(zone, got, 1, 2), 0);
    EXPECT_EQ(p->allocs, 2u);
    EXPECT_EQ(got[0]->refcnt.load(), 1u);

    /* A holder's extra reference keeps the buffer out until the last
     * release; a return beyond that changes nothing. */
    got[0]->refcnt.fetch_add(1);
    ndm_free_dma_buffer(zone, got[0], 1);
    EXPECT_EQ(p->frees, 0u);
    ndm_free_dma_buffer(zone, got[0], 1);
    EXPECT_EQ(p->frees, 1u);
    ndm_free_dma_buffer(zone, got[0], 1);
    EXPECT_EQ(p->frees, 1u);
    EXPECT_EQ(got[0]->refcnt.load(), 0u);
    // One buffer was left after two were taken, and got[0] has come back, which makes 2 in the
    // free queue. A return counted twice would show as 3.
    EXPECT_EQ(p->freeq.prod - p->freeq.cons, 2u);
    // The pool can be freed only when its buffers are all back; otherwise the free freezes the
    // card.
    ndm_free_multiple_dma_buffer(zone, &got[1], 1, 1);

    ndm_free_dppbuf_pool(zone, 1);
    EXPECT_EQ(zone->dpp_pools[1], nullptr);
    for (u64 bus : buses)
        EXPECT_FALSE(mapped(bus));
    expect_nothing_left();
}

TEST_F(Check, DppPoolMisuseFreezesTheCard)
{
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zone, "GC", 3, 0, 0), 0);
    static struct dppbuf_desc *out;
    ASSERT_EQ(ndm_get_dma_buffer(zone, &out, 0), 0);
    // Lambdas without a capture become the plain function pointers of the table, so the zone
    // reaches them through a static.
    static struct ndm_zone *zp;
    zp = zone;
    struct freeze_case {
        const char *what;
        void (*fn)();
        const char *tail;
    };
    const freeze_case cases[] = {
        {"free with one out", [] { ndm_free_dppbuf_pool(zp, 0); },
         "All DPP buffers not freed for pool GC, DPP buf exp=3, avail=2 on device 0, Zone a0"},
        {"create again", [] { ndm_allocate_dppbuf_pool(zp, "GC", 3, 0, 0); },
         "DPP buffer allocation repeated(pool_id=0) on device 0, Zone a0"},
        {"free of a pool never made", [] { ndm_free_dppbuf_pool(zp, 2); },
         "DPP buffer free repeated(pool_id=2) on device 0, Zone a0"},
        {"id above 5", [] { ndm_allocate_dppbuf_pool(zp, "X", 1, 6, 0); },
         "Invalid DPP buffer pool Id 6 on device 0, Zone a0"},
        {"negative id", [] { struct dppbuf_desc *b; ndm_get_dma_buffer(zp, &b, -1); },
         "Invalid DPP buffer pool Id -1 on device 0, Zone a0"},
    };
    for (const freeze_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(froze(c.fn));
        EXPECT_TRUE(freeze_line_ends(c.tail));
    }
    /* The refused free left the pool whole. */
    ndm_free_dma_buffer(zone, out, 0);
    ndm_free_dppbuf_pool(zone, 0);
    expect_nothing_left();
}

TEST_F(Check, WaitingDppTakeSleepsUntilAllItAskedForAreFree)
{
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zone, "DW", 3, 3, 1), 0);
    struct ndm_dpp_pool *p = zone->dpp_pools[3];
    struct dppbuf_desc *held[3];
    // A waiting pool refuses a count above its three buffers, as no number of returns could ever
    // satisfy it. The pool without waiting answers -ENOMEM to the same request.
    EXPECT_EQ(ndm_get_multiple_dma_buffer(zone, held, 3, 0), -EINVAL);
    EXPECT_EQ(ndm_get_multiple_dma_buffer(zone, held, 3, 4), -EINVAL);
    ASSERT_EQ(ndm_get_multiple_dma_buffer(zone, held, 3, 3), 0);

    // 1 is neither success nor an error code, so it shows that the taker has not returned.
    std::atomic<int> rc{1};
    struct dppbuf_desc *got[2] = {};
    struct ndm_zone *z = zone;
    std::thread t([&] { rc = ndm_get_multiple_dma_buffer(z, got, 3, 2); });
    ASSERT_TRUE(ztc_wait_for([&] { return waitqueue_active(&p->wq); }, 5000));
    ndm_free_dma_buffer(zone, held[0], 3);
    /* One free of the two wanted: the woken taker goes back to sleep. */
    ASSERT_TRUE(ztc_wait_for([&] { return waitqueue_active(&p->wq); }, 5000));
    // Gives a taker that wrongly settled for one buffer time to come back before rc is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), 1);
    ndm_free_dma_buffer(zone, held[1], 3);
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(p->waited_allocs, 2u);
    // Three taken by the test plus two by the waiting thread.
    EXPECT_EQ(p->allocs, 5u);
    EXPECT_EQ(p->alloc_fails, 0u);
    ndm_free_multiple_dma_buffer(zone, got, 3, 2);
    ndm_free_dma_buffer(zone, held[2], 3);
    ndm_free_dppbuf_pool(zone, 3);
    expect_nothing_left();
}

TEST_F(Check, DppPoolCreationFailureLeavesNothing)
{
    struct fail_case {
        plat_fail_rule rule;
        const char *line;
    };
    const fail_case cases[] = {
        {{PLAT_FAIL_KMALLOC, 2, 0, "", 1}, ":E] Failed to allocate DPP buffer pool for pool id 4"},
        {{PLAT_FAIL_KMALLOC, 3, 0, "", 1}, ":E] Failed to initialize DPP buf queue for pool id 4"},
        {{PLAT_FAIL_MEMPOOL, 3, 0, "", 1}, ":E] Failed to allocate DPP buffer DMADESC pool for pool id 4"},
    };
    // The rules make different allocations fail, and whichever step fails must give back what the
    // earlier ones made.
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.line);
        plat_dmesg_clear();
        plat_fail_add(c.rule);
        EXPECT_EQ(ndm_allocate_dppbuf_pool(zone, "USB", 3, 4, 0), -ENOMEM);
        plat_fail_clear();
        EXPECT_EQ(count_lines_with(c.line), 1);
        EXPECT_EQ(zone->dpp_pools[4], nullptr);
    }
    expect_nothing_left();
}

/* ---- block-number translation ---- */

TEST_F(Check, Lbn2pbnSplitsOffsetsAndRefusesThoseOutsideTheDus)
{
    // Two DUs of 16 MiB, read blocks of 64 KiB and a base of 0x100. Offset 0x1234567 is DU 1 by
    // its bits from 24 up, then block 0x23 and offset 0x4567. With the base and DU 1's blk_base of
    // 0x40 the block becomes 0x163.
    const struct lbn2pbn_geom g = {2, 1ull << 24, 1u << 16, 0x100};
    ASSERT_EQ(lbn2pbn_init(&g, &zone->l2p, zone->ctrl), 0);
    fx->dus[1].blk_base = 0x40;
    struct xlate_case {
        s64 lbn;
        int rc;
        u32 du, blk, off;
    };
    const xlate_case cases[] = {
        {0x1234567, 0, 1, 0x100 + 0x40 + 0x23, 0x4567},
        {0, 0, 0, 0x100, 0},
        {(2ll << 24) - 1, 0, 1, 0x100 + 0x40 + 0xff, 0xffff},
        {2ll << 24, -EINVAL, 0, 0, 0},
        {-1, -EINVAL, 0, 0, 0},
        {1ll << (32 + 24), -EINVAL, 0, 0, 0},           /* DU 2^32: 0 in 32 bits */
        {(1ll << (32 + 24)) + 0x1234567, -EINVAL, 0, 0, 0},
    };
    for (const xlate_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.lbn);
        struct ndm_pbn pa = {};
        ASSERT_EQ(lbn2pbn(zone, c.lbn, &pa), c.rc);
        if (c.rc)
            continue;
        EXPECT_EQ(pa.mscb, 0u);
        EXPECT_EQ(pa.du_in_mscb, c.du);
        EXPECT_EQ(pa.du, c.du);
        EXPECT_EQ(pa.blk, c.blk);
        EXPECT_EQ(pa.off, c.off);
        /* Back from the DU's own block count: the block's first byte. */
        struct ndm_pbn back = {pa.mscb, pa.du_in_mscb, pa.du, pa.blk - 0x100 - fx->dus[pa.du].blk_base, pa.off};
        u64 lbn = 0;
        ASSERT_EQ(zone_pbn2lbn(zone->l2p, &back, &lbn), 0);
        // The way back ignores the offset within the block, so 0x1234567 returns as 0x1230000.
        EXPECT_EQ(lbn, (u64)c.lbn & ~0xffffull);
    }
    struct ndm_pbn given = {0, 1, 1, 0x23, 0x4567};
    u64 lbn = 0;
    EXPECT_EQ(zone_pbn2lbn(zone->l2p, &given, &lbn), 0);
    EXPECT_EQ(lbn, 0x1230000u);
    // The DUs are numbered 0 and 1, so 2 is the first number outside.
    given.du = 2;
    EXPECT_EQ(zone_pbn2lbn(zone->l2p, &given, &lbn), -EINVAL);
    lbn2pbn_cleanup(zone->l2p);
    zone->l2p = nullptr;
    expect_nothing_left();
}

TEST_F(Check, Lbn2pbnInitRefusesSizesNotPowersOfTwo)
{
    struct init_case {
        u32 rd;
        u64 du;
        const char *line;
    };
    // 24576 is 0x6000, two bits set, and 0 has none. In the first row the DU size is bad as well,
    // yet a single line is expected: the read block size is checked first and ends the call.
    const init_case cases[] = {
        {24576, 3u << 20, ":E] read block size of 24576 is not a power of 2."},
        {0, 1u << 24, ":E] read block size of 0 is not a power of 2."},
        {32768, 3u << 20, ":E] DU size of 3145728 is not a power of 2."},
    };
    for (const init_case &c : cases) {
        SCOPED_TRACE(c.line);
        plat_dmesg_clear();
        const struct lbn2pbn_geom g = {2, c.du, c.rd, 0};
        struct lbn2pbn_ctx *ctx = nullptr;
        EXPECT_EQ(lbn2pbn_init(&g, &ctx, zone->ctrl), -EINVAL);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(count_lines_with(c.line), 1);
        EXPECT_EQ(count_lines_with(":E]"), 1);
    }
    expect_nothing_left();
}

} // namespace
