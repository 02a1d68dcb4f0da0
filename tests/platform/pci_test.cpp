/* The PCI bus with modelled cards in its slots: binding, config space and
 * resources, DMA through the host's map, MSI lines, MMIO cookies and the
 * reboot chain. */

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/plat_bus.h"
#include "frame/hw_card.h"
#include "frame/hw_log.h"
#include "kplat/host.h"
#include "kplat/kernel.h"
#include "plat_test.h"

namespace {

constexpr u16 test_vendor = 0x5a7c;

// A plain card that the tests adapt before plugging it. BAR 0 is 1 MiB with no start of its own,
// so the bus picks the address; msi false gives a card without that capability.
hw_card_desc card_desc(u16 device, bool msi = true)
{
    hw_card_desc d{};
    d.name = "t" + std::to_string(device);
    d.vendor = test_vendor;
    d.device = device;
    d.subsystem_vendor = test_vendor;
    d.subsystem_device = 0x35;
    d.revision = 1;
    d.class_code = 0x018000;
    d.bar[0] = hw_bar_desc{1u << 20, false, false, std::nullopt};
    d.msi = msi;
    d.link_speed = 2;
    d.link_width = 8;
    d.start = HW_START_POWER_CYCLE;
    return d;
}

/* Cards in slots, the model's hard errors caught, everything undone. */
class Bus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook records the text instead of ending the test, so a test can provoke an error and
        // count it. errors is guarded by mu, which lets the hook run on another thread than the
        // test.
        hw_set_hard_error_hook([this](const hw_card *, const std::string &what) {
            std::lock_guard<std::mutex> lk(mu);
            errors.push_back(what);
        });
    }
    void TearDown() override
    {
        // The cards leave their slots before they are destroyed, as the bus still refers to a
        // plugged one. Slots that a test emptied itself are skipped. The hook goes last because it
        // captures this fixture.
        for (int s = 0; s < PLAT_PCI_SLOTS; s++)
            if (plat_bus_card(s))
                plat_bus_unplug(s);
        for (hw_card *c : cards)
            hw_card_destroy(c);
        hw_set_hard_error_hook({});
    }
    hw_card *plug(int slot, const hw_card_desc &d, unsigned dma_bits = 64, unsigned coherent_bits = 64)
    {
        hw_card *c = hw_card_create(d);
        // Noted before the plug, so that TearDown destroys the card even if plugging it fails.
        cards.push_back(c);
        EXPECT_EQ(plat_bus_plug(c, slot, dma_bits, coherent_bits), 0);
        return c;
    }
    size_t hard_errors()
    {
        std::lock_guard<std::mutex> lk(mu);
        return errors.size();
    }
    std::string last_error()
    {
        std::lock_guard<std::mutex> lk(mu);
        return errors.empty() ? "" : errors.back();
    }
    std::vector<hw_card *> cards;
    std::mutex mu;
    std::vector<std::string> errors;
};

/* ---- Binding ---- */

struct probe_log {
    // What the two driver callbacks saw, in call order. rc is an input: a test sets it to choose
    // what the probe returns.
    std::vector<std::string> probed, removed;
    std::vector<unsigned long> data;
    std::thread::id thread;
    int rc = 0;
};
// Driver callbacks are plain functions without a context argument, so the log is global and each
// test that uses it starts by assigning a fresh one.
probe_log plog;

int log_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    plog.probed.push_back(pci_name(pdev));
    plog.data.push_back(id->driver_data);
    plog.thread = std::this_thread::get_id();
    // Driver data is set only when the probe succeeds, so the failing case can check that none is
    // left on the device.
    if (plog.rc == 0)
        pci_set_drvdata(pdev, &plog);
    return plog.rc;
}

void log_remove(struct pci_dev *pdev)
{
    // The driver data must still be in place when remove runs, since a driver finds its own state
    // through it.
    EXPECT_EQ(pci_get_drvdata(pdev), &plog);
    plog.removed.push_back(pci_name(pdev));
}

// The entry for 0x40 sets no driver_data and so hands 0 to the probe. The empty entry ends the
// table.
const struct pci_device_id log_ids[] = {
    {PCI_DEVICE(test_vendor, 0x11), .driver_data = 0x20},
    {PCI_DEVICE(test_vendor, 0x40)},
    {},
};

struct pci_driver log_driver = {"logdrv", log_ids, log_probe, log_remove};

// Slot n shows up as bus n + 3, so slots 0 and 2 are 03 and 05. Probes go by slot and not by table
// order, which is why the data reads 0 and then 0x20; the card in slot 1 matches no entry and is
// passed over.
TEST_F(Bus, RegisterProbesPlugProbesUnplugAndUnregisterRemove)
{
    plog = probe_log{};
    plug(0, card_desc(0x40));
    plug(1, card_desc(0x77));                   /* no entry for it */
    plug(2, card_desc(0x11));
    ASSERT_EQ(pci_register_driver(&log_driver), 0);
    // Probing happens inside pci_register_driver on the caller's thread, so everything is recorded
    // by the time it returns.
    EXPECT_EQ(plog.thread, std::this_thread::get_id());
    EXPECT_EQ(plog.probed, (std::vector<std::string>{"0000:03:00.0", "0000:05:00.0"}));
    EXPECT_EQ(plog.data, (std::vector<unsigned long>{0, 0x20}));

    // With the driver already registered, the plug itself runs the probe.
    plug(3, card_desc(0x40));
    EXPECT_EQ(plog.probed.back(), "0000:06:00.0");
    EXPECT_EQ(plat_bus_unplug(3), 0);
    EXPECT_EQ(plog.removed, (std::vector<std::string>{"0000:06:00.0"}));

    pci_unregister_driver(&log_driver);
    // The card in slot 3 was removed by its unplug and is not removed again; unregistering adds
    // the other two in slot order.
    EXPECT_EQ(plog.removed, (std::vector<std::string>{"0000:06:00.0", "0000:03:00.0", "0000:05:00.0"}));
    EXPECT_EQ(plat_pci_slot_dev(0)->driver, nullptr);
    EXPECT_EQ(plat_bus_unplug(3), -ENOENT);
}

// A probe that returns an error leaves neither a driver nor driver data on the device, and
// unregistering must not call remove for it.
TEST_F(Bus, FailedProbeLeavesTheCardUnbound)
{
    plog = probe_log{};
    plog.rc = -ENODEV;
    plug(0, card_desc(0x40));
    ASSERT_EQ(pci_register_driver(&log_driver), 0);
    EXPECT_EQ(plog.probed.size(), 1u);
    struct pci_dev *p = plat_pci_slot_dev(0);
    EXPECT_EQ(p->driver, nullptr);
    EXPECT_EQ(pci_get_drvdata(p), nullptr);
    pci_unregister_driver(&log_driver);
    EXPECT_TRUE(plog.removed.empty());
}

// The card's class is 0x018000 and the entries' mask is 0xffff00. An entry with 0x018000 matches;
// one with 0x010000 differs in the bits under the mask and does not.
TEST_F(Bus, IdTableMatchesSubsystemAndAnyIds)
{
    struct id_case {
        const char *what;
        pci_device_id id;
        bool match;
    };
    const id_case cases[] = {
        {"vendor and device", {PCI_DEVICE(test_vendor, 0x40)}, true},
        {"any device", {PCI_DEVICE(test_vendor, PCI_ANY_ID)}, true},
        {"other device", {PCI_DEVICE(test_vendor, 0x41)}, false},
        {"other vendor", {PCI_DEVICE(0x1234, 0x40)}, false},
        {"subsystem", {test_vendor, 0x40, test_vendor, 0x35, 0, 0, 0}, true},
        {"other subsystem", {test_vendor, 0x40, test_vendor, 0x36, 0, 0, 0}, false},
        {"class", {test_vendor, 0x40, PCI_ANY_ID, PCI_ANY_ID, 0x018000, 0xffff00, 0}, true},
        {"other class", {test_vendor, 0x40, PCI_ANY_ID, PCI_ANY_ID, 0x010000, 0xffff00, 0}, false},
    };
    plug(0, card_desc(0x40));
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.what);
        plog = probe_log{};
        // The second, zeroed entry ends the table; without it the match would read past the array.
        pci_device_id table[2] = {c.id, {}};
        struct pci_driver drv = {"iddrv", table, log_probe, log_remove};
        ASSERT_EQ(pci_register_driver(&drv), 0);
        EXPECT_EQ(plog.probed.size(), c.match ? 1u : 0u);
        pci_unregister_driver(&drv);
    }
}

TEST_F(Bus, GetDeviceWalksMatchingCardsWithReferences)
{
    plug(0, card_desc(0x40));
    plug(1, card_desc(0x41));
    plug(4, card_desc(0x40));
    std::vector<int> buses;
    struct pci_dev *p = nullptr;
    // Each call drops the reference on the device passed in and takes one on the device it
    // returns. Running the loop until null therefore leaves nothing held. Slots 0 and 4 give buses
    // 3 and 7.
    while ((p = pci_get_device(test_vendor, 0x40, p)))
        buses.push_back(p->bus->number);
    EXPECT_EQ(buses, (std::vector<int>{3, 7}));

    /* A held card outlives its unplug. */
    p = pci_get_device(test_vendor, 0x41, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_bus_unplug(1), 0);
    EXPECT_STREQ(pci_name(p), "0000:04:00.0");
    // Ends the hold that kept the device readable after the unplug; p may not be used from here
    // on.
    pci_dev_put(p);
}

/* ---- Config space and resources ---- */

TEST_F(Bus, DeviceFieldsConfigAccessAndCommandBits)
{
    plug(0, card_desc(0x40));
    struct pci_dev *p = plat_pci_slot_dev(0);
    EXPECT_EQ(pci_domain_nr(p->bus), 0);
    EXPECT_EQ(p->bus->number, 3);
    EXPECT_EQ(p->devfn, 0u);
    EXPECT_EQ(p->vendor, test_vendor);
    EXPECT_EQ(p->device, 0x40);
    EXPECT_EQ(p->subsystem_vendor, test_vendor);
    EXPECT_EQ(p->subsystem_device, 0x35);
    EXPECT_EQ(p->revision, 1);
    EXPECT_EQ(p->msi_enabled, 0u);

    u8 b;
    u16 w;
    u32 dw;
    ASSERT_EQ(pci_read_config_byte(p, PCI_REVISION_ID, &b), 0);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(pci_read_config_word(p, PCI_DEVICE_ID, &w), 0);
    EXPECT_EQ(w, 0x40);
    ASSERT_EQ(pci_read_config_dword(p, PCI_VENDOR_ID, &dw), 0);
    // The vendor is the low half of the first dword and the device the high half.
    EXPECT_EQ(dw, 0x40u << 16 | test_vendor);
    // A word at an odd offset is refused, and so is a dword at 4096, one past the end of the
    // 4096-byte config space. Both come back as an error code and do not count as hard errors.
    EXPECT_EQ(pci_read_config_word(p, 0x41, &w), -EINVAL);
    EXPECT_EQ(pci_read_config_dword(p, 4096, &dw), -EINVAL);
    EXPECT_EQ(hard_errors(), 0u);

    ASSERT_EQ(pci_enable_device(p), 0);
    pci_read_config_word(p, PCI_COMMAND, &w);
    // Enabling turns on memory decoding alone. Bus mastering is a separate step, and without it
    // the card's DMA is refused.
    EXPECT_EQ(w, PCI_COMMAND_MEMORY);
    pci_set_master(p);
    pci_read_config_word(p, PCI_COMMAND, &w);
    EXPECT_EQ(w, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    pci_disable_device(p);
    pci_read_config_word(p, PCI_COMMAND, &w);
    // Disabling clears the mastering bit together with memory decoding.
    EXPECT_EQ(w, 0);

    /* Write 1 clears: the status bits the card set go. */
    hw_cfg_report_error(cards[0], hw_devsta_ce | hw_devsta_ur);
    pci_read_config_word(p, hw_cap_pcie + PCI_EXP_DEVSTA, &w);
    EXPECT_EQ(w, PCI_EXP_DEVSTA_CED | PCI_EXP_DEVSTA_URD);
    // Writes the corrected-error bit alone, so the unsupported-request bit must survive.
    pci_write_config_word(p, hw_cap_pcie + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_CED);
    pci_read_config_word(p, hw_cap_pcie + PCI_EXP_DEVSTA, &w);
    EXPECT_EQ(w, PCI_EXP_DEVSTA_URD);
}

TEST_F(Bus, BarsAssignedUnlessTheCardFixesThem)
{
    hw_card_desc a = card_desc(0x11);
    // A 32 MiB BAR decodes only address bits 25 and up, so the start 0xf1234000 reads back as
    // 0xf0000000. The third field makes the BAR prefetchable.
    a.bar[2] = hw_bar_desc{32u << 20, false, true, 0xf1234000u};
    hw_card_desc b = card_desc(0x40);
    b.bar[0].start = 0;                         /* firmware left it unassigned */
    plug(0, a);
    plug(1, b);
    struct pci_dev *pa = plat_pci_slot_dev(0), *pb = plat_pci_slot_dev(1);

    EXPECT_NE(pci_resource_start(pa, 0), 0u);
    // A BAR has to sit on a multiple of its own size, here 1 MiB.
    EXPECT_EQ(pci_resource_start(pa, 0) % (1u << 20), 0u);
    EXPECT_EQ(pci_resource_len(pa, 0), 1u << 20);
    EXPECT_EQ(pci_resource_flags(pa, 0), IORESOURCE_MEM);
    u32 bar0;
    pci_read_config_dword(pa, PCI_BASE_ADDRESS_0, &bar0);
    // The low four bits of a memory BAR are flags and not address, so they are masked off before
    // comparing.
    EXPECT_EQ(bar0 & ~15u, pci_resource_start(pa, 0));
    /* A fixed start is the card's, masked as the BAR decodes it. */
    EXPECT_EQ(pci_resource_start(pa, 2), 0xf0000000u);
    EXPECT_EQ(pci_resource_len(pa, 2), 32u << 20);
    EXPECT_EQ(pci_resource_flags(pa, 2), IORESOURCE_MEM | IORESOURCE_PREFETCH);
    EXPECT_EQ(pci_resource_len(pa, 1), 0u);

    // A start fixed at 0 means unassigned: the bus leaves it at 0, though the resource keeps its
    // memory flag.
    EXPECT_EQ(pci_resource_start(pb, 0), 0u);
    EXPECT_EQ(pci_resource_flags(pb, 0), IORESOURCE_MEM);

    /* Assigned BARs keep clear of every other card's, fixed ones included. */
    hw_card_desc fixed = card_desc(0x41);
    // This fixed range begins right behind the first card's BAR 0, where the next address would
    // naturally be handed out. The card plugged after it must be placed elsewhere.
    fixed.bar[0].start = pci_resource_start(pa, 0) + (1u << 20);
    plug(2, fixed);
    plug(3, card_desc(0x42));
    std::vector<std::pair<u64, u64>> ranges;
    for (int s = 0; s < 4; s++)
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            struct pci_dev *q = plat_pci_slot_dev(s);
            if (pci_resource_start(q, i))
                ranges.push_back({pci_resource_start(q, i), pci_resource_end(q, i)});
        }
    // Two ranges come from the first card, one each from slots 2 and 3. The card in slot 1 has
    // none, as its start is 0.
    ASSERT_EQ(ranges.size(), 4u);
    std::sort(ranges.begin(), ranges.end());
    // Ends are inclusive, so with the list sorted by start every range must begin strictly above
    // the end of the one before it.
    for (size_t i = 1; i < ranges.size(); i++)
        EXPECT_GT(ranges[i].first, ranges[i - 1].second);
    // An unassigned BAR can be neither claimed nor mapped.
    EXPECT_EQ(pci_request_region(pb, 0, "t"), -EINVAL);
    EXPECT_EQ(ioremap_nocache(0, 4096), nullptr);
}

TEST_F(Bus, SecondRegionClaimIsBusy)
{
    plug(0, card_desc(0x40));
    struct pci_dev *p = plat_pci_slot_dev(0);
    EXPECT_EQ(pci_request_region(p, 0, "a"), 0);
    EXPECT_EQ(pci_request_region(p, 0, "b"), -EBUSY);
    // This BAR has no size, so the claim is invalid rather than busy, whoever holds BAR 0.
    EXPECT_EQ(pci_request_region(p, 1, "a"), -EINVAL);
    pci_release_region(p, 0);
    EXPECT_EQ(pci_request_region(p, 0, "b"), 0);
    pci_release_region(p, 0);
}

/* ---- DMA ---- */

class Dma : public Bus {
protected:
    // Gets the card ready for DMA: enabled, mastering on and a full 64-bit mask. Without mastering
    // the card's accesses would fail with -EFAULT before any mapping was looked at.
    void SetUp() override
    {
        Bus::SetUp();
        card = plug(0, card_desc(0x40), 64, 64);
        p = plat_pci_slot_dev(0);
        ASSERT_EQ(pci_enable_device(p), 0);
        pci_set_master(p);
        ASSERT_EQ(pci_set_dma_mask(p, DMA_BIT_MASK(64)), 0);
    }
    hw_card *card = nullptr;
    struct pci_dev *p = nullptr;
};

TEST_F(Dma, MappingsMoveTheBytes)
{
    // The buffers are mapped from odd offsets, so a mapping that rounded to some boundary would
    // move the wrong bytes.
    char out[64] = "to the card", in[64] = {};
    dma_addr_t to = dma_map_single(&p->dev, out + 3, 20, DMA_TO_DEVICE);
    dma_addr_t from = dma_map_single(&p->dev, in + 5, 20, DMA_FROM_DEVICE);
    ASSERT_FALSE(dma_mapping_error(&p->dev, to));
    ASSERT_FALSE(dma_mapping_error(&p->dev, from));
    // The bus address must differ from the pointer, so that code giving the card a CPU address by
    // mistake does not work by chance.
    EXPECT_NE(to, (dma_addr_t)(uintptr_t)(out + 3));
    EXPECT_NE(from, (dma_addr_t)(uintptr_t)(in + 5));

    char buf[20];
    ASSERT_EQ(hw_dma_read(card, to, buf, 20), 0);
    EXPECT_EQ(memcmp(buf, out + 3, 20), 0);
    ASSERT_EQ(hw_dma_write(card, from + 2, "abc", 3), 0);
    // from stands for in + 5, so the write at from + 2 lands at in + 7. The zeroed rest of the
    // buffer ends the string.
    EXPECT_STREQ(in + 7, "abc");
    dma_unmap_single(&p->dev, to, 20, DMA_TO_DEVICE);
    dma_unmap_single(&p->dev, from, 20, DMA_FROM_DEVICE);

    dma_addr_t h;
    u32 *ring = (u32 *)dma_alloc_coherent(&p->dev, 8192, &h, GFP_KERNEL);
    ASSERT_NE(ring, nullptr);
    // 8192 bytes are 2048 words, so 2047 is the last, at byte 8188. Coherent memory starts out
    // zeroed and is seen by both sides without any sync.
    EXPECT_EQ(ring[2047], 0u);
    u32 v = 0x12345678;
    ASSERT_EQ(hw_dma_write(card, h + 8188, &v, 4), 0);
    EXPECT_EQ(ring[2047], v);
    ring[0] = 7;
    ASSERT_EQ(hw_dma_read(card, h, &v, 4), 0);
    EXPECT_EQ(v, 7u);
    dma_free_coherent(&p->dev, 8192, ring, h);
    EXPECT_EQ(hard_errors(), 0u);
}

TEST_F(Dma, MisalignKnobMovesOnlyTheNextStreamingMapping)
{
    alignas(4096) static char page_buf[2][4096];
    std::strcpy(page_buf[0], "misaligned");
    plat_dma_misalign_next();
    dma_addr_t a = dma_map_single(&p->dev, page_buf[0], 100, DMA_BIDIRECTIONAL);
    // The knob was used up by the first mapping. This one keeps the page alignment of its buffer,
    // while the first sits 32 bytes off a 64-byte boundary.
    dma_addr_t b = dma_map_single(&p->dev, page_buf[1], 100, DMA_BIDIRECTIONAL);
    ASSERT_FALSE(dma_mapping_error(&p->dev, a));
    ASSERT_FALSE(dma_mapping_error(&p->dev, b));
    EXPECT_EQ(a % 64, 32u);
    EXPECT_EQ(b % 4096, 0u);

    /* The moved bus address still reaches the buffer's first byte. */
    char buf[11] = {};
    ASSERT_EQ(hw_dma_read(card, a, buf, 10), 0);
    EXPECT_STREQ(buf, "misaligned");
    dma_unmap_single(&p->dev, a, 100, DMA_BIDIRECTIONAL);
    dma_unmap_single(&p->dev, b, 100, DMA_BIDIRECTIONAL);
    EXPECT_EQ(hard_errors(), 0u);
}

/* The offset knob moves the bus address of the next mappings by N bytes, past
 * the first page too, in every direction; unmapping the moved address ends
 * the mapping, the old address is not a mapping. */
TEST_F(Dma, OffsetKnobMovesTheNextMappingsInEveryDirection)
{
    alignas(4096) static char page_buf[4][8192];
    const enum dma_data_direction dirs[] = {DMA_TO_DEVICE, DMA_FROM_DEVICE, DMA_BIDIRECTIONAL};
    // 8 stays within the first page. 4100 passes it and leaves 4 as the offset in the page, which
    // the check on n % 4096 covers.
    const u64 offsets[] = {8, 4100};
    for (u64 n : offsets) {
        plat_dma_offset_next(n, 3);
        dma_addr_t a[3];
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            std::snprintf(page_buf[i], 16, "buffer %d", i);
            a[i] = dma_map_single(&p->dev, page_buf[i], 100, dirs[i]);
            ASSERT_FALSE(dma_mapping_error(&p->dev, a[i]));
            EXPECT_EQ(a[i] % 4096, n % 4096);
        }
        dma_addr_t plain = dma_map_single(&p->dev, page_buf[3], 100, DMA_TO_DEVICE);
        EXPECT_EQ(plain % 4096, 0u) << "only the next three";
        dma_unmap_single(&p->dev, plain, 100, DMA_TO_DEVICE);

        char buf[16] = {};
        ASSERT_EQ(hw_dma_read(card, a[0], buf, 8), 0);
        EXPECT_STREQ(buf, "buffer 0");
        ASSERT_EQ(hw_dma_write(card, a[1], "written", 8), 0);
        EXPECT_STREQ(page_buf[1], "written");
        // Eight bytes from 92 end exactly at 100, so the moved mapping must reach its full length
        // and not lose the offset at its end.
        ASSERT_EQ(hw_dma_read(card, a[2] + 92, buf, 8), 0);
        size_t before = hard_errors();
        // Taking n off again gives the address without the offset. Unmapping that must be reported
        // and must leave the real mapping alone, as the loop below still unmaps it without a
        // further error.
        dma_unmap_single(&p->dev, a[2] - n, 100, DMA_BIDIRECTIONAL);
        EXPECT_EQ(hard_errors(), before + 1) << "the unmoved address is no mapping";
        for (int i = 0; i < 3; i++)
            dma_unmap_single(&p->dev, a[i], 100, dirs[i]);
        EXPECT_EQ(hard_errors(), before + 1);
        plat_dma_mapping m;
        EXPECT_FALSE(plat_pci_dma_find(0, a[0], &m)) << "unmapped";
    }
    /* Count 0: every mapping until the knob is set to 0 bytes. */
    plat_dma_offset_next(64, 0);
    for (int i = 0; i < 4; i++) {
        dma_addr_t a = dma_map_single(&p->dev, page_buf[i], 10, DMA_TO_DEVICE);
        EXPECT_EQ(a % 4096, 64u);
        dma_unmap_single(&p->dev, a, 10, DMA_TO_DEVICE);
    }
    plat_dma_offset_next(0, 0);
    dma_addr_t a = dma_map_single(&p->dev, page_buf[0], 10, DMA_TO_DEVICE);
    EXPECT_EQ(a % 4096, 0u);
    dma_unmap_single(&p->dev, a, 10, DMA_TO_DEVICE);
    // One deliberate bad unmap for each of the two offsets; the mappings made under count 0 add
    // none.
    EXPECT_EQ(hard_errors(), 2u);
}

TEST_F(Dma, MappingFailuresWhereInjected)
{
    static char buf[256];
    /* The second streaming mapping of 64 bytes fails; others go through. */
    plat_fail_add({PLAT_FAIL_DMA_MAP, 2, 64, "", 1});
    // Four mappings meet the rule: a is the first of 64 bytes, other has 32 and is not counted, b
    // is the second of 64 and fails, and c passes because the rule is used up.
    dma_addr_t a = dma_map_single(&p->dev, buf, 64, DMA_TO_DEVICE);
    dma_addr_t other = dma_map_single(&p->dev, buf + 64, 32, DMA_FROM_DEVICE);
    dma_addr_t b = dma_map_single(&p->dev, buf + 128, 64, DMA_BIDIRECTIONAL);
    dma_addr_t c = dma_map_single(&p->dev, buf + 128, 64, DMA_BIDIRECTIONAL);
    EXPECT_FALSE(dma_mapping_error(&p->dev, a));
    EXPECT_FALSE(dma_mapping_error(&p->dev, other));
    EXPECT_TRUE(dma_mapping_error(&p->dev, b));
    EXPECT_FALSE(dma_mapping_error(&p->dev, c));
    // b is left out, since a mapping that failed may not be unmapped.
    dma_unmap_single(&p->dev, a, 64, DMA_TO_DEVICE);
    dma_unmap_single(&p->dev, other, 32, DMA_FROM_DEVICE);
    dma_unmap_single(&p->dev, c, 64, DMA_BIDIRECTIONAL);

    plat_fail_add({PLAT_FAIL_DMA_COHERENT, 0, 0, "", 1});
    dma_addr_t h = 0;
    EXPECT_EQ(dma_alloc_coherent(&p->dev, 4096, &h, GFP_KERNEL), nullptr);
    void *ring = dma_alloc_coherent(&p->dev, 4096, &h, GFP_KERNEL);
    ASSERT_NE(ring, nullptr) << "one failure only";
    dma_free_coherent(&p->dev, 4096, ring, h);
    plat_fail_clear();
    EXPECT_EQ(hard_errors(), 0u);
}

// Each act does one forbidden access, cleans up its own mapping and returns what the card got.
// That must be -EFAULT with exactly one hard error. Where why is null the wording is not checked.
TEST_F(Dma, DeviceMisuseReachesTheHardErrorHook)
{
    static char buf[256];
    struct misuse {
        const char *what;
        int (*act)(hw_card *card, struct pci_dev *p);
        const char *why;
    };
    const misuse cases[] = {
        {"unmapped address", [](hw_card *c, struct pci_dev *) {
             return hw_dma_read(c, 0x123456000ULL, buf, 4);
         }, "no mapping"},
        {"crossing a mapping's end", [](hw_card *c, struct pci_dev *p) {
             dma_addr_t a = dma_map_single(&p->dev, buf, 100, DMA_TO_DEVICE);
             // Bytes 90 to 109 are read from a mapping of 100, so the start is fine and only the
             // tail is outside.
             int rc = hw_dma_read(c, a + 90, buf + 200, 20);
             dma_unmap_single(&p->dev, a, 100, DMA_TO_DEVICE);
             return rc;
         }, nullptr},
        {"before a mapping's start", [](hw_card *c, struct pci_dev *p) {
             // Mapped from buf + 16, so the eight bytes before the start are still inside the
             // array. It is the mapping that must refuse them, not the end of the memory.
             dma_addr_t a = dma_map_single(&p->dev, buf + 16, 100, DMA_TO_DEVICE);
             int rc = hw_dma_read(c, a - 8, buf + 200, 8);
             dma_unmap_single(&p->dev, a, 100, DMA_TO_DEVICE);
             return rc;
         }, nullptr},
        {"wrong direction", [](hw_card *c, struct pci_dev *p) {
             dma_addr_t a = dma_map_single(&p->dev, buf, 100, DMA_TO_DEVICE);
             int rc = hw_dma_write(c, a, "x", 1);
             dma_unmap_single(&p->dev, a, 100, DMA_TO_DEVICE);
             return rc;
         }, "direction"},
        {"after unmap", [](hw_card *c, struct pci_dev *p) {
             dma_addr_t a = dma_map_single(&p->dev, buf, 100, DMA_FROM_DEVICE);
             dma_unmap_single(&p->dev, a, 100, DMA_FROM_DEVICE);
             /* A new mapping does not take the freed range. */
             dma_addr_t b = dma_map_single(&p->dev, buf, 100, DMA_FROM_DEVICE);
             // Uses the old address while the same buffer is mapped again. If the freed range were
             // reused at once, this stale access would succeed unnoticed.
             int rc = hw_dma_write(c, a, "x", 1);
             dma_unmap_single(&p->dev, b, 100, DMA_FROM_DEVICE);
             return rc;
         }, "no mapping"},
        {"bus mastering off", [](hw_card *c, struct pci_dev *p) {
             dma_addr_t a = dma_map_single(&p->dev, buf, 100, DMA_TO_DEVICE);
             pci_clear_master(p);
             int rc = hw_dma_read(c, a, buf + 200, 4);
             // Mastering is turned on again, because the device is shared by all the cases.
             pci_set_master(p);
             dma_unmap_single(&p->dev, a, 100, DMA_TO_DEVICE);
             return rc;
         }, "bus mastering off"},
    };
    for (const misuse &m : cases) {
        SCOPED_TRACE(m.what);
        size_t before = hard_errors();
        EXPECT_EQ(m.act(card, p), -EFAULT);
        EXPECT_EQ(hard_errors(), before + 1);
        if (m.why) {
            EXPECT_NE(last_error().find(m.why), std::string::npos) << last_error();
        }
    }
}

// An unmap must repeat the address, length and direction of its mapping. A wrong one is reported
// and must leave the mapping in place, so that the correct call can still end it. The same correct
// call made a second time is an error again.
TEST_F(Dma, UnmappingWhatIsNotMappedIsAHardError)
{
    static char buf[64];
    dma_addr_t a = dma_map_single(&p->dev, buf, 64, DMA_BIDIRECTIONAL);
    struct bad_unmap {
        const char *what;
        dma_addr_t addr;
        size_t len;
        enum dma_data_direction dir;
    };
    const bad_unmap cases[] = {
        {"unknown address", a + 0x10000, 64, DMA_BIDIRECTIONAL},
        {"inside the mapping", a + 8, 56, DMA_BIDIRECTIONAL},
        {"other length", a, 32, DMA_BIDIRECTIONAL},
        {"other direction", a, 64, DMA_TO_DEVICE},
    };
    for (const bad_unmap &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = hard_errors();
        dma_unmap_single(&p->dev, c.addr, c.len, c.dir);
        EXPECT_EQ(hard_errors(), before + 1);
    }
    dma_unmap_single(&p->dev, a, 64, DMA_BIDIRECTIONAL);
    size_t before = hard_errors();
    dma_unmap_single(&p->dev, a, 64, DMA_BIDIRECTIONAL);
    EXPECT_EQ(hard_errors(), before + 1);
    EXPECT_NE(last_error().find("bidirectional"), std::string::npos) << last_error();
}

/* The card writes a device-to-host buffer in place; syncing it back to the
 * CPU is allowed only inside the mapping and in a direction it permits. */
TEST_F(Dma, SyncForCpuSeesTheDeviceWriteAndChecksTheRange)
{
    static char buf[128];
    memset(buf, 0, sizeof(buf));
    dma_addr_t a = dma_map_single(&p->dev, buf, 64, DMA_FROM_DEVICE);
    dma_addr_t b = dma_map_single(&p->dev, buf + 64, 64, DMA_BIDIRECTIONAL);
    ASSERT_FALSE(dma_mapping_error(&p->dev, a));
    ASSERT_EQ(hw_dma_write(card, a + 4, "data", 4), 0);
    dma_sync_single_for_cpu(&p->dev, a, 64, DMA_FROM_DEVICE);
    EXPECT_EQ(memcmp(buf + 4, "data", 4), 0);
    // Syncing part of a mapping is allowed, and a bidirectional mapping also accepts the
    // from-device direction.
    dma_sync_single_for_cpu(&p->dev, b + 8, 16, DMA_FROM_DEVICE);
    EXPECT_EQ(hard_errors(), 0u);

    struct bad_sync {
        const char *what;
        dma_addr_t addr;
        size_t len;
        enum dma_data_direction dir;
        const char *why;
    };
    // The first case starts inside but runs to byte 96 of a 64-byte mapping. The second covers the
    // right range in a direction the mapping does not permit, and the third hits no mapping at
    // all.
    const bad_sync cases[] = {
        {"past the end", a + 32, 64, DMA_FROM_DEVICE, "not inside"},
        {"other direction", a, 64, DMA_TO_DEVICE, "direction"},
        {"unmapped", a + 0x100000, 4, DMA_FROM_DEVICE, nullptr},
    };
    for (const bad_sync &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = hard_errors();
        dma_sync_single_for_cpu(&p->dev, c.addr, c.len, c.dir);
        EXPECT_EQ(hard_errors(), before + 1);
        EXPECT_NE(last_error().find("dma_sync_single_for_cpu"), std::string::npos) << last_error();
        if (c.why) {
            EXPECT_NE(last_error().find(c.why), std::string::npos) << last_error();
        }
    }
    dma_unmap_single(&p->dev, a, 64, DMA_FROM_DEVICE);
    dma_unmap_single(&p->dev, b, 64, DMA_BIDIRECTIONAL);
}

// Each buffer is larger than a page, and the check is on its end: the whole range has to lie below
// 4 GiB, not just its first byte.
TEST_F(Dma, BusAddressesStayBelowTheMask)
{
    static char buf[3][5000];
    ASSERT_EQ(pci_set_dma_mask(p, DMA_BIT_MASK(32)), 0);
    ASSERT_EQ(pci_set_consistent_dma_mask(p, DMA_BIT_MASK(32)), 0);
    dma_addr_t a[3];
    for (int i = 0; i < 3; i++) {
        a[i] = dma_map_single(&p->dev, buf[i], sizeof(buf[i]), DMA_TO_DEVICE);
        ASSERT_FALSE(dma_mapping_error(&p->dev, a[i]));
        EXPECT_LT(a[i] + sizeof(buf[i]), 1ULL << 32);
    }
    dma_addr_t h;
    void *c = dma_alloc_coherent(&p->dev, 4096, &h, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(h + 4096, 1ULL << 32);
    dma_free_coherent(&p->dev, 4096, c, h);
    for (int i = 0; i < 3; i++)
        dma_unmap_single(&p->dev, a[i], sizeof(buf[i]), DMA_TO_DEVICE);

    /* A wide mask gets addresses a 32-bit truncation would break. */
    ASSERT_EQ(pci_set_dma_mask(p, DMA_BIT_MASK(64)), 0);
    // Under the wide mask the address is 4 GiB or more, so code that keeps it in 32 bits loses
    // part of it and fails visibly.
    dma_addr_t w = dma_map_single(&p->dev, buf[0], 16, DMA_TO_DEVICE);
    EXPECT_GE(w, 1ULL << 32);
    dma_unmap_single(&p->dev, w, 16, DMA_TO_DEVICE);
    EXPECT_EQ(hard_errors(), 0u);
}

// The host takes 32 bits for streaming mappings and 48 for coherent ones. The two limits are
// checked apart: a 48-bit mask is refused as the first and accepted as the second.
TEST_F(Bus, MasksAboveWhatTheHostAddressesFail)
{
    plug(0, card_desc(0x40), 32, 48);
    struct pci_dev *p = plat_pci_slot_dev(0);
    EXPECT_EQ(pci_set_dma_mask(p, DMA_BIT_MASK(64)), -EIO);
    EXPECT_EQ(pci_set_dma_mask(p, DMA_BIT_MASK(48)), -EIO);
    EXPECT_EQ(pci_set_dma_mask(p, DMA_BIT_MASK(32)), 0);
    EXPECT_EQ(pci_set_consistent_dma_mask(p, DMA_BIT_MASK(64)), -EIO);
    EXPECT_EQ(dma_set_coherent_mask(&p->dev, DMA_BIT_MASK(48)), 0);
    EXPECT_EQ(p->dev.coherent_dma_mask, DMA_BIT_MASK(48));
}

/* ---- Interrupts ---- */

struct irq_probe {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool hold = false;              /* the handler waits until released */
    bool in_handler = false;
    bool all_in_interrupt = true;
    std::thread::id thread;
    void *dev_id = nullptr;
};

irqreturn_t probe_isr(int irq, void *dev_id)
{
    (void)irq;
    irq_probe *ip = (irq_probe *)dev_id;
    std::unique_lock<std::mutex> lk(ip->mu);
    ip->calls++;
    // Stays false once any call ran outside interrupt context, so a single check at the end covers
    // all calls.
    ip->all_in_interrupt &= in_interrupt();
    ip->thread = std::this_thread::get_id();
    ip->dev_id = dev_id;
    ip->in_handler = true;
    ip->cv.notify_all();
    // Waiting releases mu, so the test can see in_handler and clear hold while the handler is
    // still inside. With hold false it goes straight on.
    ip->cv.wait(lk, [ip] { return !ip->hold; });
    ip->in_handler = false;
    ip->cv.notify_all();
    return IRQ_HANDLED;
}

// The card has MSI enabled but no handler yet; tests request the line themselves. The handler is
// given a pointer to ip, so the line must be freed before the fixture goes away.
class Msi : public Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        card = plug(0, card_desc(0x40));
        p = plat_pci_slot_dev(0);
        ASSERT_EQ(pci_enable_device(p), 0);
        pci_set_master(p);
        ASSERT_EQ(pci_enable_msi(p), 0);
    }
    /* Waits (real time) until the handler has been called n times and is out. */
    bool wait_calls(int n)
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        // Counting calls alone is not enough: calls goes up on entry, when the handler may still
        // be held inside.
        return ip.cv.wait_for(lk, std::chrono::seconds(5), [&] { return ip.calls >= n && !ip.in_handler; });
    }
    hw_card *card = nullptr;
    struct pci_dev *p = nullptr;
    irq_probe ip;
};

TEST_F(Bus, MsiNeedsTheCapability)
{
    plug(0, card_desc(0x40, false));
    plug(1, card_desc(0x40, true));
    struct pci_dev *p0 = plat_pci_slot_dev(0), *p1 = plat_pci_slot_dev(1);
    EXPECT_NE(pci_enable_msi(p0), 0);
    EXPECT_EQ(p0->msi_enabled, 0u);
    // Enabling MSI replaces the device's interrupt number. The old one is kept here to check that
    // disabling puts it back.
    unsigned legacy = p1->irq;
    ASSERT_EQ(pci_enable_msi(p1), 0);
    EXPECT_EQ(p1->msi_enabled, 1u);
    EXPECT_NE(p1->irq, legacy);
    EXPECT_NE(p1->irq, p0->irq);
    pci_disable_msi(p1);
    EXPECT_EQ(p1->msi_enabled, 0u);
    EXPECT_EQ(p1->irq, legacy);
}

// Both messages are handled on one and the same thread, which belongs to the line and not to the
// raiser. free_irq hands back the dev_id it was given.
TEST_F(Msi, HandlerRunsOnItsLineThreadInInterrupt)
{
    EXPECT_FALSE(in_interrupt());
    ASSERT_EQ(request_irq(p->irq, probe_isr, 0, "t", &ip), 0);
    ASSERT_TRUE(hw_msi_raise(card));
    ASSERT_TRUE(wait_calls(1));
    EXPECT_TRUE(ip.all_in_interrupt);
    EXPECT_NE(ip.thread, std::this_thread::get_id());
    EXPECT_EQ(ip.dev_id, &ip);
    std::thread::id first = ip.thread;
    ASSERT_TRUE(hw_msi_raise(card));
    ASSERT_TRUE(wait_calls(2));
    EXPECT_EQ(ip.thread, first);
    EXPECT_EQ(free_irq(p->irq, &ip), &ip);
    EXPECT_FALSE(in_interrupt());
}

// The handler is held inside its first pass while two messages arrive. They merge into one pending
// pass, so the total is 2 calls and not 3.
TEST_F(Msi, MessagesDuringTheHandlerGiveOneMorePass)
{
    ASSERT_EQ(request_irq(p->irq, probe_isr, 0, "t", &ip), 0);
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        ip.hold = true;
    }
    hw_msi_raise(card);
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        ASSERT_TRUE(ip.cv.wait_for(lk, std::chrono::seconds(5), [&] { return ip.in_handler; }));
    }
    hw_msi_raise(card);
    hw_msi_raise(card);
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        ip.hold = false;
        ip.cv.notify_all();
    }
    ASSERT_TRUE(wait_calls(2));
    /* A third pass would start at once; give it the chance. */
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No handler runs once free_irq has returned, which is why calls can then be read without the
    // lock.
    free_irq(p->irq, &ip);
    EXPECT_EQ(ip.calls, 2);
}

// A message is counted as dropped both before a handler was requested and after it was freed, so
// the count rises by two and the probe is not called.
TEST_F(Msi, MessagesWithoutHandlerOrMsiAreDroppedAndCounted)
{
    u64 before = plat_pci_irqs_dropped(0);
    hw_msi_raise(card);
    EXPECT_EQ(plat_pci_irqs_dropped(0), before + 1);
    ASSERT_EQ(request_irq(p->irq, probe_isr, 0, "t", &ip), 0);
    free_irq(p->irq, &ip);
    hw_msi_raise(card);
    EXPECT_EQ(plat_pci_irqs_dropped(0), before + 2);
    EXPECT_EQ(ip.calls, 0);
}

// A line is shared only if its first user and the newcomer both ask for it. One message then
// reaches both handlers, each with its own dev_id.
TEST_F(Msi, SharingNeedsBothSidesShared)
{
    irq_probe other;
    ASSERT_EQ(request_irq(p->irq, probe_isr, IRQF_SHARED, "a", &ip), 0);
    EXPECT_EQ(request_irq(p->irq, probe_isr, 0, "b", &other), -EBUSY);
    ASSERT_EQ(request_irq(p->irq, probe_isr, IRQF_SHARED, "b", &other), 0);
    hw_msi_raise(card);
    ASSERT_TRUE(wait_calls(1));
    {
        std::unique_lock<std::mutex> lk(other.mu);
        ASSERT_TRUE(other.cv.wait_for(lk, std::chrono::seconds(5), [&] { return other.calls == 1 && !other.in_handler; }));
    }
    free_irq(p->irq, &other);
    free_irq(p->irq, &ip);
    EXPECT_EQ(request_irq(p->irq + 1000, probe_isr, 0, "c", &ip), -EINVAL);
}

TEST_F(Msi, FreeIrqWaitsForTheRunningHandler)
{
    /* A handler stays on the line, so the line's thread goes on. */
    irq_probe other;
    ASSERT_EQ(request_irq(p->irq, probe_isr, IRQF_SHARED, "t", &ip), 0);
    ASSERT_EQ(request_irq(p->irq, probe_isr, IRQF_SHARED, "o", &other), 0);
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        ip.hold = true;
    }
    hw_msi_raise(card);
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        ASSERT_TRUE(ip.cv.wait_for(lk, std::chrono::seconds(5), [&] { return ip.in_handler; }));
    }
    // Freeing runs on a thread of its own, as it has to block while the handler is held and this
    // thread is the one to release it.
    std::atomic<bool> freed{false};
    std::thread t([&] {
        free_irq(p->irq, &ip);
        freed = true;
    });
    // Gives the other thread time to get into free_irq. If it did not wait for the handler, freed
    // would be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(freed);
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        EXPECT_TRUE(ip.in_handler);
        ip.hold = false;
        ip.cv.notify_all();
    }
    t.join();
    EXPECT_TRUE(freed);
    EXPECT_FALSE(ip.in_handler);
    free_irq(p->irq, &other);
}

/* A thread that asks for it runs the pass itself before its delivery
 * returns; one that finds a pass running leaves it one more pass and goes on. */
TEST_F(Msi, ADeliveringThreadThatAsksRunsThePassItself)
{
    ASSERT_EQ(request_irq(p->irq, probe_isr, 0, "t", &ip), 0);
    plat_irq_deliver_here(true);
    ASSERT_TRUE(hw_msi_raise(card));
    {
        // There is no wait before this: the pass ran inside hw_msi_raise, so its effects are there
        // as soon as that returns.
        std::unique_lock<std::mutex> lk(ip.mu);
        EXPECT_EQ(ip.calls, 1);
        EXPECT_EQ(ip.thread, std::this_thread::get_id());
        EXPECT_TRUE(ip.all_in_interrupt);
        ip.hold = true;
    }
    EXPECT_FALSE(in_interrupt());

    /* Held on the line's thread, raised by one that did not ask. */
    std::thread other([this] { hw_msi_raise(card); });
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        ASSERT_TRUE(ip.cv.wait_for(lk, std::chrono::seconds(5), [&] { return ip.in_handler; }));
    }
    other.join();
    // A pass is already held on the line's thread. These two calls must leave one more pass behind
    // and return; running the handler here would block on hold, which this same thread clears
    // further down.
    ASSERT_TRUE(hw_msi_raise(card));
    hw_msi_raise(card);
    {
        std::unique_lock<std::mutex> lk(ip.mu);
        EXPECT_EQ(ip.calls, 2);
        EXPECT_NE(ip.thread, std::this_thread::get_id());
        ip.hold = false;
        ip.cv.notify_all();
    }
    plat_irq_deliver_here(false);
    // One pass ran here, one was held, and one more stands for both messages raised meanwhile:
    // three in all. The short sleep gives a wrong fourth pass time to show.
    ASSERT_TRUE(wait_calls(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    free_irq(p->irq, &ip);
    EXPECT_EQ(ip.calls, 3);
    EXPECT_TRUE(ip.all_in_interrupt);
}

// msleep may not be called in interrupt context; the test below expects that to end the process.
irqreturn_t sleeping_isr(int, void *)
{
    msleep(1);
    return IRQ_HANDLED;
}

TEST_F(Msi, SleepingInAHandlerIsABug)
{
    // The handler runs on the line's thread, so the child sleeps to give it time to fail. Logging
    // goes to stderr because the death check matches its text there.
    EXPECT_DEATH(
        {
            log_to_stderr();
            request_irq(p->irq, sleeping_isr, 0, "s", nullptr);
            hw_msi_raise(card);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "BUG: sleeping function called from invalid context");
}

/* ---- MMIO ---- */

struct reg_file {
    // Four 8-byte registers that fill the 0x20 bytes from offset 0x100. log shows which accesses
    // really reached the card, and how wide they were.
    u64 regs[4] = {};
    std::vector<std::string> log;
};

u64 rd_reg(hw_card *, void *ctx, u32 off, unsigned width)
{
    reg_file *r = (reg_file *)ctx;
    r->log.push_back("r" + std::to_string(width) + "@" + std::to_string(off));
    // Offset 0x108 gives (0x108 - 0x100) / 8 = 1, the second register.
    return r->regs[(off - 0x100) / 8];
}

void wr_reg(hw_card *, void *ctx, u32 off, unsigned width, u64 val)
{
    reg_file *r = (reg_file *)ctx;
    r->log.push_back("w" + std::to_string(width) + "@" + std::to_string(off));
    r->regs[(off - 0x100) / 8] = val;
}

const hw_reg_desc test_regs[] = {{0x100, 0x20, rd_reg, wr_reg}};

/* The permissions of the mapping that holds addr in /proc/self/maps. */
std::string perms_of(const void *addr)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t a = (uintptr_t)addr;
    while (std::getline(maps, line)) {
        unsigned long lo, hi;
        char perms[8];
        // The upper address of a line in maps is exclusive. The width of 7 leaves room in perms
        // for the closing zero.
        if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi)
            return perms;
    }
    return "";
}

TEST_F(Bus, MmioCookiesReachTheRegistersUntilUnplug)
{
    hw_card *card = plug(0, card_desc(0x40));
    reg_file rf;
    ASSERT_EQ(hw_mmio_register(card, 0, test_regs, 1, &rf), 0);
    struct pci_dev *p = plat_pci_slot_dev(0);
    ASSERT_EQ(pci_enable_device(p), 0);
    u8 __iomem *bar = (u8 __iomem *)ioremap_nocache(pci_resource_start(p, 0), pci_resource_len(p, 0));
    ASSERT_NE(bar, nullptr);
    EXPECT_NE((uintptr_t)bar, pci_resource_start(p, 0));
    // The cookie points at memory with no access rights, so a plain dereference faults. Registers
    // are reached through readl, writel and their kin alone.
    EXPECT_EQ(perms_of(bar + 0x100), "---p");

    writel(0xdeadbeef, bar + 0x100);
    EXPECT_EQ(readl(bar + 0x100), 0xdeadbeefu);
    writeq(0x0123456789abcdefULL, bar + 0x108);
    EXPECT_EQ(readq(bar + 0x108), 0x0123456789abcdefULL);
    // Offsets are logged in decimal, 0x100 as 256 and 0x108 as 264. Each access must arrive once
    // and at its full width, not split into smaller ones.
    EXPECT_EQ(rf.log, (std::vector<std::string>{"w4@256", "r4@256", "w8@264", "r8@264"}));

    /* A window into the middle of the BAR. */
    u8 __iomem *win = (u8 __iomem *)ioremap(pci_resource_start(p, 0) + 0x100, 0x20);
    ASSERT_NE(win, nullptr);
    // The window starts at 0x100 in the BAR, so its byte 8 is the register at 0x108 written above.
    EXPECT_EQ(readq(win + 8), 0x0123456789abcdefULL);
    EXPECT_EQ(ioremap(pci_resource_start(p, 0) + 0x100, 2u << 20), nullptr);

    ASSERT_EQ(plat_bus_unplug(0), 0);
    rf.log.clear();
    // Reads from a card that is gone give all ones at their width, and writes vanish without
    // reaching the callbacks. The cookies themselves stay usable until iounmap.
    EXPECT_EQ(readl(bar + 0x100), 0xffffffffu);
    EXPECT_EQ(readq(win + 8), ~0ULL);
    writel(1, bar + 0x100);
    EXPECT_TRUE(rf.log.empty());
    iounmap(win);
    iounmap(bar);
    EXPECT_EQ(hard_errors(), 0u);
}

TEST_F(Bus, IoremapFailsWhereInjected)
{
    plug(0, card_desc(0x40));
    struct pci_dev *p = plat_pci_slot_dev(0);
    ASSERT_EQ(pci_enable_device(p), 0);
    u64 start = pci_resource_start(p, 0);
    plat_fail_add({PLAT_FAIL_IOREMAP, 2, 0, "", 1});
    u8 __iomem *first = (u8 __iomem *)ioremap_nocache(start, 0x1000);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ioremap_nocache(start, 0x1000), nullptr) << "the second call";
    u8 __iomem *third = (u8 __iomem *)ioremap(start, 0x1000);
    EXPECT_NE(third, nullptr) << "one failure only";
    // Fails every mapping of 0x2000 bytes with no limit on the number, while one of 0x1000 still
    // succeeds.
    plat_fail_add({PLAT_FAIL_IOREMAP, 0, 0x2000, "", 0});
    EXPECT_EQ(ioremap_nocache(start, 0x2000), nullptr);
    u8 __iomem *other = (u8 __iomem *)ioremap_nocache(start, 0x1000);
    EXPECT_NE(other, nullptr) << "another size";
    plat_fail_clear();
    iounmap(first);
    iounmap(third);
    iounmap(other);
    EXPECT_EQ(hard_errors(), 0u);
}

// The mapping is 0x1000 bytes long with an exclusive end: 0xff8 is inside, 0x1000 and the byte
// before the start are not. After iounmap the same address is no longer known.
TEST_F(Bus, IomemTestKnowsOnlyLiveMappings)
{
    plug(0, card_desc(0x40));
    struct pci_dev *p = plat_pci_slot_dev(0);
    ASSERT_EQ(pci_enable_device(p), 0);
    u8 __iomem *bar = (u8 __iomem *)ioremap_nocache(pci_resource_start(p, 0), 0x1000);
    ASSERT_NE(bar, nullptr);
    u64 plain = 0;
    EXPECT_TRUE(plat_is_iomem(bar));
    EXPECT_TRUE(plat_is_iomem(bar + 0xff8));
    EXPECT_FALSE(plat_is_iomem(bar + 0x1000));
    EXPECT_FALSE(plat_is_iomem(bar - 1));
    EXPECT_FALSE(plat_is_iomem(&plain));
    EXPECT_FALSE(plat_is_iomem(nullptr));
    iounmap(bar);
    EXPECT_FALSE(plat_is_iomem(bar));
}

TEST_F(Bus, AccessOutsideEveryMappingIsABug)
{
    plug(0, card_desc(0x40));
    struct pci_dev *p = plat_pci_slot_dev(0);
    ASSERT_EQ(pci_enable_device(p), 0);
    u8 __iomem *bar = (u8 __iomem *)ioremap_nocache(pci_resource_start(p, 0), 0x1000);
    ASSERT_NE(bar, nullptr);
    // A second mapping of the same range, ended at once. The cases get an address that was valid
    // earlier, next to bar, which is still live.
    u8 __iomem *gone = (u8 __iomem *)ioremap_nocache(pci_resource_start(p, 0), 0x1000);
    iounmap(gone);
    struct misuse {
        const char *what;
        void (*run)(u8 __iomem *bar, u8 __iomem *gone);
    };
    // An access must fit as a whole: eight bytes from 0xffc would reach 0x1003, so the read is
    // refused although it starts inside the mapping.
    const misuse cases[] = {
        {"read past the mapping's end", [](u8 __iomem *b, u8 __iomem *) { readl(b + 0x1000); }},
        {"8 bytes over the end", [](u8 __iomem *b, u8 __iomem *) { readq(b + 0xffc); }},
        {"write after iounmap", [](u8 __iomem *, u8 __iomem *g) { writel(0, g); }},
        {"iounmap twice", [](u8 __iomem *, u8 __iomem *g) { iounmap(g); }},
    };
    for (const misuse &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in a child process, so the failure leaves bar and gone unchanged here for
        // the next one.
        EXPECT_DEATH(
            {
                log_to_stderr();
                c.run(bar, gone);
            },
            "is not an MMIO mapping.*BUG: failure at");
    }
    iounmap(bar);
}

/* ---- Reboot notifiers ---- */

std::vector<int> reboot_order;

int note_reboot(struct notifier_block *nb, unsigned long action, void *)
{
    EXPECT_EQ(action, (unsigned long)SYS_RESTART);
    // The priorities differ between blocks, so they also tell which notifier ran.
    reboot_order.push_back(nb->priority);
    return NOTIFY_OK;
}

// The blocks are registered with priorities 0, 10, 5 and 7, and the one with 7 is taken off again.
// The call must then go from the highest down: 10, 5, 0.
TEST(RebootNotifiers, RunInPriorityOrder)
{
    notifier_block a{note_reboot, nullptr, 0}, b{note_reboot, nullptr, 10}, c{note_reboot, nullptr, 5},
        d{note_reboot, nullptr, 7};
    for (notifier_block *nb : {&a, &b, &c, &d})
        ASSERT_EQ(register_reboot_notifier(nb), 0);
    EXPECT_EQ(unregister_reboot_notifier(&d), 0);
    EXPECT_EQ(unregister_reboot_notifier(&d), -ENOENT);
    reboot_order.clear();
    plat_reboot_notify(SYS_RESTART);
    EXPECT_EQ(reboot_order, (std::vector<int>{10, 5, 0}));
    // The blocks live on this stack frame, so the chain must let go of them before the test
    // returns.
    for (notifier_block *nb : {&a, &b, &c})
        EXPECT_EQ(unregister_reboot_notifier(nb), 0);
}

} // namespace
