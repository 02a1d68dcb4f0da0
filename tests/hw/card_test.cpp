/* The card frame as a driver meets it: config space, BARs, MMIO dispatch,
 * MSI, DMA checks and fault knobs. */
#include "hw_test.h"

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_gen2.h"
#include "test_util.h"
#include "ztc_pci_ids.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The tests take the place of a driver and of the host around a simulated card. They go through
// config space, BARs, register handlers, interrupts and DMA, and compare both the results and the
// hard errors logged for wrong accesses. Most use a complete card from make_card, while the
// dispatch tests register a few blocks of their own on a bare one. Both kinds start with memory
// decoding and bus mastering off, so a test has to set the command register before registers or
// DMA work. Taking the hard errors empties the list, which lets one test check several steps in
// turn.
struct card_deleter {
    void operator()(hw_card *c) const { hw_card_destroy(c); }
};
using card_ptr = std::unique_ptr<hw_card, card_deleter>;

// Failures are recorded but do not stop the caller, as the function returns a value. The serial
// given here is the "T" in the expected "card T:" log lines.
hw_conf conf_of(uint16_t device, unsigned controllers = 1)
{
    hw_conf c;
    std::string err;
    EXPECT_EQ(hw_conf_defaults(device, &c, &err), 0) << err;
    c.controllers = controllers;
    c.serial = "T";
    return c;
}

// Leaves the command register in its power-on state, so callers turn on what they need with
// set_command.
card_ptr make_card(const hw_conf &conf, hw_start start = HW_START_POWER_CYCLE,
                   const std::vector<std::pair<std::string, uint64_t>> &saved = {})
{
    std::string err;
    EXPECT_EQ(hw_conf_validate(conf, &err), 0) << err;
    return card_ptr(hw_gen2_card_create(conf, start, saved));
}

/* The frame alone, without a card generation's parts, for tests of the
 * MMIO dispatch itself. */
card_ptr bare_card()
{
    hw_card_desc d{};
    d.name = "T";
    d.vendor = 0x1234;
    d.device = 0x40;
    d.class_code = 0x018000;
    // A BAR of 1 MiB, so its last dword is at 0xFFFFC and 0x100000 is already outside.
    d.bar[0] = {1u << 20, false, false, {}};
    d.msi = true;
    d.link_speed = 2;
    d.link_width = 8;
    d.start = HW_START_POWER_CYCLE;
    // No register blocks come with this card; an offset answers only after a test has registered
    // one there.
    return card_ptr(hw_card_create(d));
}

/* Capability ids and their offsets, following the chain from 0x34. */
std::vector<std::pair<uint32_t, uint32_t>> cap_chain(hw_card *c)
{
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    // Each capability holds its id at p and the offset of the next at p + 1, with 0 at the end.
    // Offsets 0x40 to 0xFF have room for 48 dwords, so the limit ends the walk if the chain loops.
    // The pairs hold the offset first, then the id.
    for (uint32_t p = hw_cfg_read(c, 0x34, 1); p && chain.size() < 48; p = hw_cfg_read(c, p + 1, 1))
        chain.emplace_back(p, hw_cfg_read(c, p, 1));
    return chain;
}

// Writes the whole register: setting only the bus-master bit turns memory decoding off.
void set_command(hw_card *c, uint16_t bits)
{
    hw_cfg_write(c, 0x04, 2, bits);
}

void enable_msi(hw_card *c, uint64_t addr, uint16_t data)
{
    // This is the 64-bit address layout, with the data after the upper half. The enable bit is
    // written last, so no message can go out with a half-set address.
    hw_cfg_write(c, hw_cap_msi + 4, 4, (uint32_t)addr);
    hw_cfg_write(c, hw_cap_msi + 8, 4, (uint32_t)(addr >> 32));
    hw_cfg_write(c, hw_cap_msi + 12, 2, data);
    hw_cfg_write(c, hw_cap_msi + 2, 2, 1);
}

} // namespace

TEST(HwCard, ConfigSpaceLayout)
{
    HwLogCapture log;
    // One register with its expected value on a V2 card (0x40) and on a V1 card (0x31).
    struct field { uint32_t off; unsigned width; uint32_t v2; uint32_t v1; };
    const field fields[] = {
        {0x00, 2, ZTC_PCI_VENDOR_ID, ZTC_PCI_VENDOR_ID},
        {0x02, 2, 0x40, 0x31},
        {0x04, 2, 0, 0},                    /* memory and bus mastering off */
        {0x06, 2, 0x10, 0x10},              /* capability list */
        {0x08, 1, 1, 1},
        {0x10, 4, 0, 0},                    /* 32-bit non-prefetchable, unassigned */
        {0x18, 4, 0, 0x8},                  /* BAR2 prefetchable on V1 only */
        {0x2C, 2, ZTC_PCI_VENDOR_ID, ZTC_PCI_VENDOR_ID},
        {0x2E, 2, 0x40, 0x35},
        {0x34, 1, 0x40, 0x40},
        {0x60 + 0x0A, 2, 0, 0},             /* device status */
        {0x60 + 0x12, 2, 2 | 8 << 4, 1 | 8 << 4},  /* link status */
    };
    card_ptr v2 = make_card(conf_of(0x40)), v1 = make_card(conf_of(0x31));
    for (const field &f : fields) {
        SCOPED_TRACE(f.off);
        EXPECT_EQ(hw_cfg_read(v2.get(), f.off, f.width), f.v2);
        EXPECT_EQ(hw_cfg_read(v1.get(), f.off, f.width), f.v1);
    }
    using chain = std::vector<std::pair<uint32_t, uint32_t>>;
    // Power management at 0x40, MSI at 0x50 and PCI Express at 0x60, each given as offset and id.
    EXPECT_EQ(cap_chain(v2.get()), (chain{{0x40, 0x01}, {0x50, 0x05}, {0x60, 0x10}}));

    hw_conf no_msi = conf_of(0x42);
    // Without MSI the chain goes from 0x40 straight to 0x60, and the place in between reads 0.
    no_msi.msi = false;
    card_ptr c = make_card(no_msi);
    EXPECT_EQ(cap_chain(c.get()), (chain{{0x40, 0x01}, {0x60, 0x10}}));
    EXPECT_EQ(hw_cfg_read(c.get(), 0x50, 4), 0u);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST(HwCard, BarsSizeAsPciBarsDo)
{
    HwLogCapture log;
    struct bar_case { const char *what; hw_conf conf; uint32_t off; uint32_t ones_reads; };
    hw_conf io = conf_of(0x40);
    io.bar0_io = true;
    hw_conf no_prefetch = conf_of(0x31);
    no_prefetch.region2_prefetch = false;
    // After writing all ones, the address bits that stay 0 give the size: 0xFFF00000 means 1 MiB,
    // 0xFFE00000 2 MiB and 0xFE000000 32 MiB. The low bits are flags, 1 for I/O space and 8 for
    // prefetchable. A BAR the card lacks reads 0.
    const bar_case cases[] = {
        {"one-controller window", conf_of(0x40), 0x10, 0xFFF00000},
        {"two-controller window", conf_of(0x43, 2), 0x10, 0xFFE00000},
        {"I/O BAR0", io, 0x10, 0xFFF00001},
        {"no BAR1", conf_of(0x40), 0x14, 0},
        {"no BAR2 on V2", conf_of(0x41), 0x18, 0},
        {"V1 region 2", conf_of(0x31), 0x18, 0xFE000008},
        {"V1 region 2, not prefetchable", no_prefetch, 0x18, 0xFE000000},
    };
    for (const bar_case &bc : cases) {
        SCOPED_TRACE(bc.what);
        card_ptr c = make_card(bc.conf);
        hw_cfg_write(c.get(), bc.off, 4, 0xFFFFFFFF);
        EXPECT_EQ(hw_cfg_read(c.get(), bc.off, 4), bc.ones_reads);
    }

    /* An I/O BAR0 is no MMIO window, even with memory space on. */
    card_ptr io_card = make_card(io);
    hw_cfg_write(io_card.get(), 0x04, 2, 0xFFFF);
    // With an I/O BAR the I/O enable bit takes as well, which gives 7. The V1 card further down
    // has only memory BARs and stops at 6.
    EXPECT_EQ(hw_cfg_read(io_card.get(), 0x04, 2), 0x0007u);
    hw_mmio_read(io_card.get(), 0, 0x100, 4);
    // Takes the one expected error out, so that the check at the end of the test sees only later
    // ones.
    EXPECT_EQ(log.take_hard_errors().size(), 1u);

    /* A start card.conf fixes is held to the BAR's alignment. */
    hw_conf fixed = conf_of(0x31);
    // Not a multiple of 32 MiB: 0xf1234000 is cut down to 0xf0000000 and then read with the
    // prefetchable flag 8. The BAR0 start below is aligned already and stays as it is.
    fixed.region2_start = 0xf1234000;
    fixed.bar0_start = 0xd0000000;
    card_ptr c = make_card(fixed);
    EXPECT_EQ(hw_cfg_read(c.get(), 0x18, 4), 0xf0000008u);
    EXPECT_EQ(hw_cfg_read(c.get(), 0x10, 4), 0xd0000000u);
    /* Only the command's memory and bus-master bits take; ids are read-only. */
    hw_cfg_write(c.get(), 0x04, 2, 0xFFFF);
    hw_cfg_write(c.get(), 0x00, 4, 0);
    EXPECT_EQ(hw_cfg_read(c.get(), 0x04, 2), 0x0006u);
    EXPECT_EQ(hw_cfg_read(c.get(), 0x00, 4), 0x31u << 16 | ZTC_PCI_VENDOR_ID);
    EXPECT_TRUE(log.take_hard_errors().empty());
}

TEST(HwCard, DeviceStatusErrorsFromKnobClearOnWriteOne)
{
    HwLogCapture log;
    card_ptr c = make_card(conf_of(0x40));
    std::string err;
    const uint32_t devsta = hw_cap_pcie + 0x0A;
    // The two settings add up; the second does not replace the first.
    for (const char *e : {"ce", "ur"})
        ASSERT_EQ(hw_knob_set(c.get(), "pcie-error", {e}, &err), 0) << err;
    EXPECT_EQ(hw_cfg_read(c.get(), devsta, 2), (uint32_t)(hw_devsta_ce | hw_devsta_ur));
    // Writing 1 clears a bit. The correctable error goes, the fatal bit was not set and stays
    // clear, and the unsupported-request bit is left alone because 0 was written to it.
    hw_cfg_write(c.get(), devsta, 2, hw_devsta_ce | hw_devsta_fe);
    EXPECT_EQ(hw_cfg_read(c.get(), devsta, 2), (uint32_t)hw_devsta_ur);
    ASSERT_EQ(hw_knob_set(c.get(), "pcie-error", {"nfe"}, &err), 0);
    // Clears all the bits, including the one left over from the steps above.
    ASSERT_EQ(hw_knob_set(c.get(), "pcie-error", {"clear"}, &err), 0);
    EXPECT_EQ(hw_cfg_read(c.get(), devsta, 2), 0u);
}

TEST(HwCard, ConfigAccessOfBadShapeIsAHardError)
{
    HwLogCapture log;
    card_ptr c = make_card(conf_of(0x40));
    // In turn: a dword at offset 2, a word at offset 1, a width of 3, an offset just past the 4
    // KiB of config space, and a width of 8.
    const struct { uint32_t off; unsigned width; } bad[] = {{0x02, 4}, {0x01, 2}, {0x04, 3}, {0x1000, 1}, {0x08, 8}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.off);
        hw_cfg_read(c.get(), b.off, b.width);
        hw_cfg_write(c.get(), b.off, b.width, 0);
        // One error for the read and one for the write.
        EXPECT_EQ(log.take_hard_errors().size(), 2u);
    }
}

namespace {

// Handed to the register handlers as their context. It counts the calls that get through and keeps
// the details of the last one.
struct regs_fixture {
    uint64_t last_off = 0, last_val = 0;
    unsigned last_width = 0;
    int reads = 0, writes = 0;
};

// Returns all 64 bits whatever the width, so a 4-byte read that gives 0x55667788 shows that the
// caller cuts the value down.
uint64_t rd_echo(hw_card *, void *ctx, uint32_t off, unsigned width)
{
    auto *r = static_cast<regs_fixture *>(ctx);
    r->reads++;
    r->last_off = off;
    r->last_width = width;
    return 0x1122334455667788ull;
}

// Keeps the value exactly as it arrives, which shows what has been done to it before the handler
// is called.
void wr_record(hw_card *, void *ctx, uint32_t off, unsigned width, uint64_t val)
{
    auto *r = static_cast<regs_fixture *>(ctx);
    r->writes++;
    r->last_off = off;
    r->last_width = width;
    r->last_val = val;
}

// The sizes and gaps are chosen for the tests below: the first block ends at 0x10C in the middle
// of an aligned 8 bytes, and the last begins in the middle of such a group.
const hw_reg_desc test_regs[] = {
    {0x100, 0x0C, rd_echo, wr_record},     /* three 32-bit registers */
    {0x200, 0x10, rd_echo, nullptr},       /* read-only */
    {0x304, 0x04, rd_echo, wr_record},     /* a lone dword off 8-byte alignment */
};

class HwMmio : public ::testing::Test {
protected:
    // Registers the three blocks on a bare card and turns memory decoding on; without that no
    // access would reach a handler.
    void SetUp() override
    {
        card = bare_card();
        ASSERT_EQ(hw_mmio_register(card.get(), 0, test_regs, 3, &regs), 0);
        set_command(card.get(), hw_cmd_memory);
    }
    // The card holds a pointer to regs, so regs has to outlive it. Members are destroyed in
    // reverse order, and the card, declared last, goes first.
    HwLogCapture log;
    regs_fixture regs;
    card_ptr card;
};

} // namespace

TEST_F(HwMmio, ReachesTheBlockHoldingTheOffset)
{
    EXPECT_EQ(hw_mmio_read(card.get(), 0, 0x104, 4), 0x55667788u);
    // Handlers get the offset within the BAR, not within their block.
    EXPECT_EQ(regs.last_off, 0x104u);
    EXPECT_EQ(regs.last_width, 4u);
    EXPECT_EQ(hw_mmio_read(card.get(), 0, 0x200, 8), 0x1122334455667788ull);
    EXPECT_EQ(regs.last_width, 8u);
    // More than 4 bytes are passed on purpose: the handler must see only the low 32 bits,
    // 0xBBCCDDEE.
    hw_mmio_write(card.get(), 0, 0x108, 4, 0xAABBCCDDEEull);
    EXPECT_EQ(regs.last_val, 0xBBCCDDEEull);
    EXPECT_TRUE(log.take_hard_errors().empty());

    /* Overlaps and ranges outside the BAR are refused at registration. */
    const hw_reg_desc overlap[] = {{0x108, 8, rd_echo, wr_record}};
    const hw_reg_desc outside[] = {{0xFFFFC, 8, rd_echo, wr_record}};
    // The first block covers 0x100 to 0x10B, so a new one at 0x108 shares its last dword. The
    // second attempt starts on the BAR's last dword and ends 4 bytes past it, and the third names
    // a BAR this card does not have.
    EXPECT_EQ(hw_mmio_register(card.get(), 0, overlap, 1, &regs), -EEXIST);
    EXPECT_EQ(hw_mmio_register(card.get(), 0, outside, 1, &regs), -EINVAL);
    EXPECT_EQ(hw_mmio_register(card.get(), 2, test_regs, 1, &regs), -EINVAL);
}

TEST_F(HwMmio, AccessesADriverMayNotMakeAreHardErrors)
{
    const struct { const char *what; int bar; uint64_t off; unsigned width; } bad[] = {
        {"outside the BAR", 0, 0x100000, 4},
        {"last dword straddling the end", 0, 0xFFFFC, 8},
        {"misaligned 4", 0, 0x102, 4},
        {"misaligned 8", 0, 0x104, 8},
        {"2 bytes", 0, 0x100, 2},
        {"1 byte", 0, 0x100, 1},
        {"straddles a block's end", 0, 0x108, 8},
        {"straddles a block's start", 0, 0x300, 8},
        {"BAR2 on a V2 card", 2, 0, 4},
        {"no register there", 0, 0x2000, 4},
        {"no register there, 8 bytes", 0, 0x3000, 8},
        {"just past a block", 0, 0x10C, 4},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        // The mask lets one comparison serve both results, as a refused 8-byte read may have ones
        // in the upper half too.
        EXPECT_EQ(hw_mmio_read(card.get(), b.bar, b.off, b.width) & 0xFFFFFFFF, 0xFFFFFFFFu);
        hw_mmio_write(card.get(), b.bar, b.off, b.width, 0);
        EXPECT_EQ(log.take_hard_errors().size(), 2u);
    }
    // Neither handler ran, even for the accesses that touch a registered block in part.
    EXPECT_EQ(regs.reads + regs.writes, 0);

    // This access has a proper shape and hits a block, but the block has no write handler. It is
    // an error of its own, told apart by its text.
    hw_mmio_write(card.get(), 0, 0x200, 4, 1);
    std::vector<std::string> h = log.take_hard_errors();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("read-only"), std::string::npos) << h[0];
}

TEST_F(HwMmio, ReadsAllOnesWhenTheCardDoesNotDecode)
{
    std::string err;
    // Each case takes away one condition for decoding and then restores it. Restoring power must
    // also set the command register, because config space comes back in its power-on state.
    const struct { const char *what; void (*apply)(hw_card *); void (*undo)(hw_card *); } cases[] = {
        {"memory space off", [](hw_card *c) { set_command(c, 0); },
         [](hw_card *c) { set_command(c, hw_cmd_memory); }},
        {"link down", [](hw_card *c) { std::string e; hw_knob_set(c, "link-down", {"on"}, &e); },
         [](hw_card *c) { std::string e; hw_knob_set(c, "link-down", {"off"}, &e); }},
        {"no power", [](hw_card *c) { hw_card_set_power(c, false); },
         [](hw_card *c) { hw_card_set_power(c, true); set_command(c, hw_cmd_memory); }},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        cs.apply(card.get());
        EXPECT_EQ(hw_mmio_read(card.get(), 0, 0x100, 4), 0xFFFFFFFFu);
        EXPECT_EQ(hw_mmio_read(card.get(), 0, 0x100, 8), ~0ull);
        // No register lives here, which is a hard error on a card that decodes. While it does not,
        // the read just gives ones and nothing is logged.
        EXPECT_EQ(hw_mmio_read(card.get(), 0, 0x2000, 4), 0xFFFFFFFFu);
        hw_mmio_write(card.get(), 0, 0x100, 4, 1);
        EXPECT_EQ(regs.reads + regs.writes, 0);
        cs.undo(card.get());
        // Shows that the undo worked, so the next case fails for its own reason only. This read is
        // counted, which is why the counters are cleared after it.
        EXPECT_EQ(hw_mmio_read(card.get(), 0, 0x100, 4), 0x55667788u);
        regs = regs_fixture{};
    }
    /* Without link or power config space reads all ones too. */
    hw_card_set_power(card.get(), false);
    EXPECT_EQ(hw_cfg_read(card.get(), 0, 4), 0xFFFFFFFFu);
    /* Power returns with power-on config space: memory space off again. */
    hw_card_set_power(card.get(), true);
    EXPECT_EQ(hw_cfg_read(card.get(), 0x04, 2), 0u);
    EXPECT_TRUE(log.take_hard_errors().empty());
    EXPECT_TRUE(log.lines().empty()) << "accesses the card does not decode reach no register";
}

namespace {

struct msi_seen {
    std::vector<std::pair<uint64_t, uint32_t>> msgs;
};

// Stands in for the host's interrupt delivery and keeps the messages in the order they were sent.
void deliver(void *ctx, hw_card *, uint64_t addr, uint32_t data)
{
    static_cast<msi_seen *>(ctx)->msgs.emplace_back(addr, data);
}

} // namespace

TEST(HwCard, MsiSendsOneMessagePerRaiseWhileEnabled)
{
    HwLogCapture log;
    card_ptr c = make_card(conf_of(0x40));
    msi_seen seen;
    hw_card_set_msi_sink(c.get(), {deliver, &seen});
    std::string err;

    EXPECT_FALSE(hw_msi_raise(c.get())) << "MSI not enabled";
    // The address lies above 4 GiB, so it arrives whole only if both halves are used.
    enable_msi(c.get(), 0x1FEE00000ull, 0x41);
    EXPECT_FALSE(hw_msi_raise(c.get())) << "bus mastering off";
    set_command(c.get(), hw_cmd_master);
    EXPECT_TRUE(hw_msi_raise(c.get()));
    ASSERT_EQ(seen.msgs.size(), 1u);
    EXPECT_EQ(seen.msgs[0].first, 0x1FEE00000u);
    EXPECT_EQ(seen.msgs[0].second, 0x41u);

    // Without an argument one message is raised; with "3" there are three more, which makes five
    // with the one above.
    ASSERT_EQ(hw_knob_set(c.get(), "raise-irq", {}, &err), 0) << err;
    ASSERT_EQ(hw_knob_set(c.get(), "raise-irq", {"3"}, &err), 0) << err;
    EXPECT_EQ(seen.msgs.size(), 5u);

    // The next two raises are lost and the third goes out again, the sixth message.
    ASSERT_EQ(hw_knob_set(c.get(), "drop-irq", {"2"}, &err), 0) << err;
    EXPECT_FALSE(hw_msi_raise(c.get()));
    EXPECT_FALSE(hw_msi_raise(c.get()));
    EXPECT_TRUE(hw_msi_raise(c.get()));
    // Turning the knob off cancels the five drops still open. The next raise is sent as the
    // seventh, and none of the five is counted as dropped.
    ASSERT_EQ(hw_knob_set(c.get(), "drop-irq", {"5"}, &err), 0);
    ASSERT_EQ(hw_knob_set(c.get(), "drop-irq", {"off"}, &err), 0);
    EXPECT_TRUE(hw_msi_raise(c.get()));

    ASSERT_EQ(hw_knob_set(c.get(), "link-down", {"on"}, &err), 0);
    EXPECT_FALSE(hw_msi_raise(c.get()));
    ASSERT_EQ(hw_knob_set(c.get(), "link-down", {"off"}, &err), 0);
    hw_cfg_write(c.get(), hw_cap_msi + 2, 2, 0);
    EXPECT_FALSE(hw_msi_raise(c.get()));

    EXPECT_EQ(seen.msgs.size(), 7u);
    // Suppressed counts the raises the card could not send: MSI off, bus mastering off, link down,
    // and MSI off again. Drops caused by the knob are counted apart.
    hw_msi_stats s = hw_msi_get_stats(c.get());
    EXPECT_EQ(s.sent, 7u);
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.suppressed, 4u);
}

TEST(HwCard, DmaOnlyThroughLiveMappingsItsDirectionAllows)
{
    HwLogCapture log;
    card_ptr c = make_card(conf_of(0x40));
    uint8_t host[3 * 4096];
    memset(host, 0x5A, sizeof(host));
    fake_map map;
    // One page for each direction, at bus addresses that leave gaps between them, all backed by
    // the same host buffer.
    map.maps = {{0x10000, 4096, HW_DMA_TO_DEVICE, host},
                {0x20000, 4096, HW_DMA_FROM_DEVICE, host + 4096},
                {0x30000, 4096, HW_DMA_BIDIRECTIONAL, host + 8192}};
    hw_card_set_dma_map(c.get(), {fake_find, &map});
    set_command(c.get(), hw_cmd_master);

    std::string err;
    uint8_t buf[64];
    EXPECT_EQ(hw_dma_read(c.get(), 0x10010, buf, sizeof(buf)), 0);
    EXPECT_EQ(buf[0], 0x5A);
    memset(buf, 0xC3, sizeof(buf));
    // Ends exactly at the end of the mapping: 0x20FC0 plus 64 is 0x21000. The last byte written is
    // therefore the last of the second page.
    EXPECT_EQ(hw_dma_write(c.get(), 0x20FC0, buf, sizeof(buf)), 0);
    EXPECT_EQ(host[4096 + 4095], 0xC3);
    EXPECT_EQ(hw_dma_write(c.get(), 0x30000, buf, 4), 0);
    EXPECT_EQ(hw_dma_read(c.get(), 0x30000, buf + 4, 4), 0);
    EXPECT_TRUE(log.take_hard_errors().empty());

    // The third case begins in one mapping and ends at 0x30FF8, inside another. Both ends are
    // mapped, and the transfer is still refused, because it has to fit into a single mapping.
    const struct { const char *what; bool write; uint64_t bus; size_t len; const char *line; } bad[] = {
        {"unmapped", false, 0x50000, 16, "DMA read bus 0x50000 length 16: no mapping holds the address"},
        {"crossing the end", false, 0x10FF8, 16, "DMA read bus 0x10ff8 length 16: crosses the end of its mapping"},
        {"into the next mapping", true, 0x20FF8, 0x10000, "DMA write bus 0x20ff8 length 65536: crosses"},
        {"write to a to-device mapping", true, 0x10000, 4, "DMA write bus 0x10000 length 4: mapping's direction"},
        {"read of a from-device mapping", false, 0x20000, 4, "DMA read bus 0x20000 length 4: mapping's direction"},
    };
    // As long as the longest transfer in the table, so the buffer would hold it even if a check
    // failed to stop it.
    std::vector<uint8_t> big(0x10000);
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        int rc = b.write ? hw_dma_write(c.get(), b.bus, big.data(), b.len) : hw_dma_read(c.get(), b.bus, big.data(), b.len);
        EXPECT_EQ(rc, -EFAULT);
        std::vector<std::string> h = log.take_hard_errors();
        ASSERT_EQ(h.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The table can leave off the end of a message.
        EXPECT_EQ(h[0].rfind(std::string("card T: ") + b.line, 0), 0u) << h[0];
        EXPECT_EQ(log.lines().back(), "hard error: " + h[0]);
    }

    /* After an unmap the address is gone. */
    map.maps.erase(map.maps.begin());
    EXPECT_EQ(hw_dma_read(c.get(), 0x10000, buf, 4), -EFAULT);
    EXPECT_EQ(log.take_hard_errors().size(), 1u);

    ASSERT_EQ(hw_knob_set(c.get(), "link-down", {"on"}, &err), 0);
    // A lost link gives -EIO without a hard error, whereas the missing bus mastering and power
    // below give -EFAULT and one hard error each.
    EXPECT_EQ(hw_dma_read(c.get(), 0x30000, buf, 4), -EIO) << "nothing moves, but the driver did no wrong";
    EXPECT_TRUE(log.take_hard_errors().empty());
    ASSERT_EQ(hw_knob_set(c.get(), "link-down", {"off"}, &err), 0);

    set_command(c.get(), 0);
    EXPECT_EQ(hw_dma_read(c.get(), 0x30000, buf, 4), -EFAULT);
    std::vector<std::string> h = log.take_hard_errors();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("bus mastering off"), std::string::npos);
    // Bus mastering is turned on again first, so that the next refusal is put down to the power.
    set_command(c.get(), hw_cmd_master);
    hw_card_set_power(c.get(), false);
    EXPECT_EQ(hw_dma_write(c.get(), 0x30000, buf, 4), -EFAULT);
    h = log.take_hard_errors();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("not powered"), std::string::npos);
}

TEST(HwCard, KnobsRefuseWhatTheyDoNotKnowNamingIt)
{
    HwLogCapture log;
    card_ptr c = make_card(conf_of(0x40));
    std::string err;
    // An unknown name gives -ENOENT, while a known knob with bad arguments gives -EINVAL and a
    // message that starts with the knob's name.
    EXPECT_EQ(hw_knob_set(c.get(), "melt", {"on"}, &err), -ENOENT);
    EXPECT_EQ(err, "unknown fault knob 'melt'");

    const struct { const char *knob; std::vector<std::string> args; } bad[] = {
        {"link-down", {}},          {"link-down", {"up"}},     {"link-down", {"on", "off"}},
        {"raise-irq", {"0"}},       {"raise-irq", {"x"}},      {"raise-irq", {"1", "2"}},
        {"drop-irq", {}},           {"drop-irq", {"-1"}},      {"pcie-error", {"xe"}},
        {"pcie-error", {}},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.knob);
        err.clear();
        EXPECT_EQ(hw_knob_set(c.get(), b.knob, b.args, &err), -EINVAL);
        EXPECT_EQ(err.rfind(b.knob, 0), 0u) << err;
    }
    // These two settings must show in the list below. The other knobs still show their initial
    // state there, so the refused calls above left no trace.
    EXPECT_EQ(hw_knob_set(c.get(), "pcie-error", {"fe"}, &err), 0);
    EXPECT_EQ(hw_knob_set(c.get(), "link-down", {"on"}, &err), 0);
    std::vector<std::string> want = {
        "drop-irq N: 0 to drop, 0 dropped",
        "link-down on|off: on",
        "nor-busy KIND MS: read=0ms program=0ms erase=0ms unlock=0ms lock=0ms",
        "nor-cut KIND [N] [torn=B]: none",
        "nor-status KIND BYTE [N]: none",
        "nor-stuck on|off: off",
        "nor-trace on|off|clear: off, read=0 program=0 erase=0 unlock=0 lock=0; last:",
        "pcie-error ce|nfe|fe|ur|clear: fe",
        "raise-irq [N]: 0 sent, 0 suppressed",
    };
    /* The card's other parts add knobs of their own; these are the frame's
     * and the NOR chip's. */
    std::vector<std::string> got;
    // Entries are chosen by their first word but compared in full, so a changed state or usage
    // text fails the test. The order counts as well.
    for (const std::string &k : hw_knob_list(c.get()))
        for (const std::string &w : want)
            if (k.substr(0, k.find(' ')) == w.substr(0, w.find(' ')))
                got.push_back(k);
    EXPECT_EQ(got, want);
}

TEST(HwCard, RetainedRegistersFollowHowTheCardStarted)
{
    const std::vector<std::pair<std::string, uint64_t>> saved = {{"keep", 7}, {"boot", 9}};
    // A register retained with false survives only a reload, and one with true survives a reboot
    // too. After a reboot "keep" is back at its default of 1, while "boot" still has the saved 9.
    const struct { hw_start start; uint64_t keep; uint64_t boot; } cases[] = {
        {HW_START_RELOAD, 7, 9},
        {HW_START_REBOOT, 1, 9},        /* only the reboot-proof one */
        {HW_START_POWER_CYCLE, 1, 2},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.start);
        card_ptr c = make_card(conf_of(0x40), cs.start, saved);
        EXPECT_EQ(hw_card_start(c.get()), cs.start);
        uint64_t keep, boot;
        // The last argument is the value used when the saved one does not apply to this kind of
        // start.
        hw_retain(c.get(), "keep", false, &keep, 1);
        hw_retain(c.get(), "boot", true, &boot, 2);
        EXPECT_EQ(keep, cs.keep);
        EXPECT_EQ(boot, cs.boot);
        // Changed after registration, and the list below must show 11. The card keeps the
        // variable's address and reads it at that time, so the variable has to live that long.
        keep = 11;
        using vals = std::vector<std::pair<std::string, uint64_t>>;
        /* The parts retain registers of their own ("part.name"). */
        vals got;
        for (const auto &v : hw_retained_values(c.get()))
            if (v.first.find('.') == std::string::npos)
                got.push_back(v);
        // The values come back sorted by name, not in the order they were registered.
        EXPECT_EQ(got, (vals{{"boot", cs.boot}, {"keep", 11}}));
    }
}

TEST(HwLog, FileGetsEveryLineAHostKeepsInHwLog)
{
    HwLogCapture capture;
    std::string path = ztc_temp_home() + "/hwlog-XXXXXX";
    // mkstemp writes the final name over the X characters, so it needs the string's own buffer.
    // Only the name is used afterwards, and the descriptor is closed at once.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0) << path;
    close(fd);
    hw_log_set_file(path);
    card_ptr c = make_card(conf_of(0x40));
    set_command(c.get(), hw_cmd_memory);
    hw_mmio_read(c.get(), 0, 0x40, 4);
    // Offset 0x41 has no register either, but the alignment is checked first and is the only thing
    // reported.
    hw_mmio_read(c.get(), 0, 0x41, 4);
    hw_log_set_file("");
    char buf[512] = {};
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_TRUE(f);
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    unlink(path.c_str());
    EXPECT_EQ(std::string(buf, n),
              "hard error: card T: MMIO read of 4 bytes at BAR0 offset 0x40: no register there\n"
              "hard error: card T: MMIO read of 4 bytes at BAR0 offset 0x41: misaligned\n");
    // The capture has the same two errors, so writing to a file does not take them away from it.
    EXPECT_EQ(capture.take_hard_errors().size(), 2u);
}
