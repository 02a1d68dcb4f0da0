/* The NOR partition layer over a modelled V2 card: the map rebuilt from
 * crafted trailers, one-LEB rewrites through the spare PEB, request checks,
 * the users' callbacks, the register files, a write cut by a power loss, and
 * the NOR-only submodule on the bus. */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bus/plat_bus.h"
#include "busif/htgw.h"
#include "diagnostic/pxmdebug.h"
#include "gen2/hw_gen2.h"
#include "kplat/host.h"
#include "port/enor/enor.h"
#include "port/src/module/nemi_util.h"
#include "port_test_util.h"

namespace {

// Drives the NOR layer against a modelled chip and compares what the calls return with what the
// image, the mapping tables, the register files and the log then hold. EnorBase starts the
// services, records the cards and the loaded gateways, and unwinds both in teardown. Enor adds one
// card that a test loads itself, because the map is built from the trailers at load and crafted
// PEBs must be in the image before that. EnorModule brings its cards up through the bus callbacks
// instead. The callback log is global and is reset in setup.
constexpr u32 V2_IMAGE = 0, PECOUNTS = 2, BB = 3, VFORMAT = 7, DIAGS = 8;
constexpr u64 VFORMAT_NOR = 0, DIAGS_NOR = 0x100000;
constexpr u64 SMALL_PEB = 0x8000, BIG_PEB = 0x20000;
constexpr u64 TRAILER = sizeof(enor_peb_trailer);
// The trailer takes the tail of each PEB, so a LEB is smaller than its PEB: 32768 - 40 = 32728
// bytes for "vformat".
constexpr u64 VFORMAT_LEB = SMALL_PEB - TRAILER, DIAGS_LEB = BIG_PEB - TRAILER;
// The ids a V2 card has, in ascending order; 5 and 9 are absent. The order matters, as the
// callback test compares against it.
const std::vector<u32> v2_parts = {0, 1, 2, 3, 4, 6, 7, 8, 10, 11};

// The trailer CRC covers the first 32 bytes, so the fields there must be set before it is
// computed. The CRC and the magic follow in the last 8 bytes, outside that range.
enor_peb_trailer make_trailer(u32 leb, u32 seq, u32 data_crc)
{
    enor_peb_trailer t = {};
    t.version = ENOR_TRAILER_VERSION;
    t.data_crc = data_crc;
    t.leb = leb;
    t.seq = seq;
    t.trailer_crc = nemi_crc32_le(0, &t, 32);
    t.magic = ENOR_TRAILER_MAGIC;
    return t;
}

/* Writes a copy of a LEB into a PEB of the image as the layer would. */
void craft_peb(hw_nor_img *img, u64 peb_off, u64 peb_size, u8 fill, const enor_peb_trailer &t)
{
    std::vector<u8> b(peb_size, fill);
    memcpy(b.data() + peb_size - TRAILER, &t, TRAILER);
    // Programming NOR can clear bits but not set them, so the PEB has to be erased before new
    // content goes in.
    ASSERT_EQ(hw_nor_erase(img, peb_off, peb_size), 0);
    ASSERT_EQ(hw_nor_program(img, peb_off, b.data(), b.size()), 0);
}

// The data CRC runs over the LEB's bytes without the trailer, so callers pass the LEB size and not
// the PEB size.
u32 fill_crc(u8 fill, u64 len)
{
    std::vector<u8> b(len, fill);
    return nemi_crc32_le(0, b.data(), len);
}

enor_peb_trailer image_trailer(hw_nor_img *img, u64 peb_off, u64 peb_size)
{
    enor_peb_trailer t;
    EXPECT_EQ(hw_nor_read(img, peb_off + peb_size - TRAILER, &t, TRAILER), 0);
    return t;
}

// An error or an empty result both give an empty string, which then fails the text checks of the
// caller.
std::string show(vreg &r)
{
    std::vector<char> b(PXM_PROC_BUF_SIZE);
    int n = r.show(&r, b.data(), b.size());
    return n > 0 ? std::string(b.data(), (size_t)n) : std::string();
}

bool has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// Sums the chip's counters over the kinds of command. An unchanged sum across a call shows that
// the call was refused before it touched the chip.
u64 chip_commands(hw_nor_chip *c)
{
    u64 n = 0;
    for (int k = 0; k < HW_NOR_KINDS; k++)
        n += hw_nor_chip_count(c, (hw_nor_kind)k);
    return n;
}

// Lists the PEB behind each LEB in LEB order, with -1 for a LEB that has no copy.
std::vector<s32> mapping(const enor_part *p)
{
    std::vector<s32> m;
    for (u32 l = 0; l < p->leb_count; l++)
        m.push_back(p->l2p[l].peb);
    return m;
}

// Collects spare PEBs in ascending order, so tests can compare the whole list with a literal.
std::vector<u32> spares(const enor_part *p)
{
    std::vector<u32> s;
    for (u32 i = 0; i < p->peb_count; i++)
        if (p->peb_info[i] == ENOR_PEB_SPARE)
            s.push_back(i);
    return s;
}

/* The users' callbacks as the character devices would register them. */
struct cb_log {
    std::vector<std::pair<u32, s32>> inits, cleanups;
    int cleanup_rc = 0;
} cbs;

int t_init(u32 gw, s32 part, void *data)
{
    EXPECT_EQ(data, &cbs);
    cbs.inits.push_back({gw, part});
    return 0;
}

// Records the call before answering, so a refused cleanup appears in the log as well as the one
// that later succeeds.
int t_cleanup(u32 gw, s32 part, void *data)
{
    EXPECT_EQ(data, &cbs);
    cbs.cleanups.push_back({gw, part});
    return cbs.cleanup_rc;
}

/* Base services as the base module starts them, and modelled cards. */
class EnorBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        plat_fail_clear();
        default_severity = 3;
        ASSERT_EQ(pxmdebug_init(), 0);
        enor_module_global_init();
        cbs = {};
    }
    void TearDown() override
    {
        // The callbacks go first, so that they can no longer refuse the cleanups below.
        if (cb_registered) {
            EXPECT_EQ(enor_unregister_cb(t_init, t_cleanup), 0);
        }
        for (auto &[g, pdev] : loaded) {
            // Skips a gateway that is no longer ready, since there is nothing left to clean up.
            if (enor_devices[g].ready) {
                EXPECT_EQ(enor_cleanup(g, pdev), 0);
            }
        }
        // Cards are unplugged after the layer has let go of them, because its cleanup still takes
        // their PCI device.
        for (port_card &c : cards)
            port_card_unplug(&c);
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        pxmdebug_exit();
        // One test speeds the clock up; the next must start at normal speed.
        plat_clock_set_speed(1);
    }
    // The returned pointer points into the vector and dies if the vector grows beyond its
    // capacity. The derived fixtures reserve room before their first plug for this reason.
    port_card *plug(int slot, u16 device = 0x40)
    {
        cards.emplace_back();
        EXPECT_EQ(port_card_plug(&cards.back(), device, slot), 0);
        return &cards.back();
    }
    // Just a successful load is recorded for teardown; after a failed one the gateway is not ready
    // and has nothing to clean up.
    int load(u32 g, port_card *c)
    {
        int rc = enor_init(g, c->bar0, c->pdev);
        if (!rc)
            loaded.push_back({g, c->pdev});
        return rc;
    }
    // Takes the gateway off the list so that teardown does not clean it up again. An id that was
    // never loaded fails the test.
    void unload(u32 g)
    {
        for (auto it = loaded.begin(); it != loaded.end(); ++it)
            if (it->first == g) {
                EXPECT_EQ(enor_cleanup(g, it->second), 0);
                loaded.erase(it);
                return;
            }
        ADD_FAILURE() << "card " << g << " not loaded";
    }
    void register_cbs()
    {
        ASSERT_EQ(enor_register_cb(t_init, t_cleanup, &cbs), 0);
        cb_registered = true;
    }

    std::vector<port_card> cards;
    std::vector<std::pair<u32, struct pci_dev *>> loaded;
    bool cb_registered = false;
};

/* One V2 card in slot 0, its NOR layer as gateway 0. */
class Enor : public EnorBase {
protected:
    // Plugs the card but does not load the layer, which leaves tests free to craft the image
    // first.
    void SetUp() override
    {
        EnorBase::SetUp();
        cards.reserve(4);
        card = plug(0);
        img = hw_nor_chip_img(card->chip);
    }
    enor_part *open(u32 pid, u32 g = 0)
    {
        enor_part *p = nullptr;
        EXPECT_EQ(enor_open(g, pid, &p), 0);
        return p;
    }
    port_card *card = nullptr;
    hw_nor_img *img = nullptr;
};

}  // namespace

TEST_F(Enor, FreshEnhancedPartitionMapsNothingAndReadsZeros)
{
    ASSERT_EQ(load(0, card), 0);
    for (u32 pid : {PECOUNTS, VFORMAT, DIAGS}) {
        SCOPED_TRACE(pid);
        enor_part *p = open(pid);
        // One PEB more than there are LEBs, so a rewrite has somewhere to go even when all LEBs
        // are mapped: "diags" has 8 PEBs and 7 LEBs.
        EXPECT_EQ(p->leb_count, p->peb_count - 1);
        EXPECT_EQ(p->size, p->leb_count * p->leb_size);
        EXPECT_EQ(mapping(p), std::vector<s32>(p->leb_count, -1));
        EXPECT_EQ(spares(p).size(), p->peb_count);
        EXPECT_EQ(p->next_spare, 0);
    }

    /* Across the first LEB boundary of "diags": two unmapped pieces. */
    enor_part *d = open(DIAGS);
    // The buffer starts non-zero, so the zeros must come from the read: 32 bytes from the end of
    // LEB 0 and 32 from the start of LEB 1.
    std::vector<u8> got(64, 0x5A);
    ASSERT_EQ(enor_read(d, got.data(), DIAGS_LEB - 32, got.size()), 0);
    EXPECT_EQ(got, std::vector<u8>(64, 0));

    /* The first copy of a LEB is sequence 0, with both CRCs right. */
    enor_part *v = open(VFORMAT);
    const u8 rec[4] = {1, 2, 3, 4};
    ASSERT_EQ(enor_write(v, rec, 6, sizeof(rec)), 0);
    EXPECT_EQ(v->l2p[0].peb, 0);
    EXPECT_EQ(v->l2p[0].seq, 0u);
    enor_peb_trailer t = image_trailer(img, VFORMAT_NOR, SMALL_PEB);
    EXPECT_EQ(t.version, 3u);
    EXPECT_EQ(t.magic, 0x12345abcu);
    EXPECT_EQ(t.leb, 0u);
    EXPECT_EQ(t.seq, 0u);
    EXPECT_EQ(t.trailer_crc, nemi_crc32_le(0, &t, 32));
    // The data CRC covers the whole LEB with the unwritten bytes as zeros, not just the four bytes
    // at offset 6.
    std::vector<u8> want(VFORMAT_LEB, 0);
    memcpy(want.data() + 6, rec, sizeof(rec));
    EXPECT_EQ(t.data_crc, nemi_crc32_le(0, want.data(), want.size()));
    std::vector<u8> back(VFORMAT_LEB);
    ASSERT_EQ(enor_read(v, back.data(), 0, back.size()), 0);
    EXPECT_EQ(back, want);
}

TEST_F(Enor, RebuildKeepsTheNewestCopyOfALeb)
{
    struct rebuild_case {
        const char *what;
        u32 seq0, seq1;
        s32 peb;
    };
    // In the last row 0xFFFFFFFF wins over 0. A signed compare would see -1 against 0 and pick PEB
    // 1.
    const rebuild_case cases[] = {
        {"later PEB newer", 0, 1, 1},
        {"earlier PEB newer", 4, 3, 0},
        {"equal keeps the lower PEB", 7, 7, 0},
        {"unsigned compare", 0xFFFFFFFFu, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both PEBs claim LEB 0 with valid CRCs but different fill, so the byte read back tells
        // which copy won.
        craft_peb(img, VFORMAT_NOR, SMALL_PEB, 'a', make_trailer(0, c.seq0, fill_crc('a', VFORMAT_LEB)));
        craft_peb(img, VFORMAT_NOR + SMALL_PEB, SMALL_PEB, 'b', make_trailer(0, c.seq1, fill_crc('b', VFORMAT_LEB)));
        ASSERT_EQ(load(0, card), 0);
        enor_part *p = open(VFORMAT);
        EXPECT_EQ(p->l2p[0].peb, c.peb);
        EXPECT_EQ(p->l2p[0].seq, c.peb ? c.seq1 : c.seq0);
        // With two PEBs the loser is 1 - peb, and it must end up as the spare.
        EXPECT_EQ(spares(p), (std::vector<u32>{(u32)(1 - c.peb)}));
        u8 got[8];
        ASSERT_EQ(enor_read(p, got, VFORMAT_LEB - 8, sizeof(got)), 0);
        EXPECT_EQ(got[0], c.peb ? 'b' : 'a');
        // The map is built at load, so the next case needs a new load to see its crafted PEBs.
        unload(0);
    }
}

TEST_F(Enor, LoadClassifiesTrailers)
{
    struct trailer_case {
        const char *what;
        void (*mutate)(enor_peb_trailer *t);
        int rc;
        s32 peb;                    /* LEB 0 afterwards */
    };
    // Rows that change the data CRC or the LEB recompute the trailer CRC, so they get past that
    // check. The version row leaves it stale and still loads, so the version is judged before the
    // CRC. LEB 1 is out of range because this partition has one LEB, number 0.
    const trailer_case cases[] = {
        {"wrong trailer CRC fails the load", [](enor_peb_trailer *t) { t->trailer_crc ^= 1; }, -ENODATA, -1},
        {"data CRC is not checked", [](enor_peb_trailer *t) { t->data_crc ^= 1; t->trailer_crc = nemi_crc32_le(0, t, 32); },
         0, 0},
        {"LEB out of range is spare", [](enor_peb_trailer *t) { t->leb = 1; t->trailer_crc = nemi_crc32_le(0, t, 32); },
         0, -1},
        {"no magic is spare", [](enor_peb_trailer *t) { t->magic = 0; }, 0, -1},
        {"other version is spare", [](enor_peb_trailer *t) { t->version = 2; }, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_dmesg_clear();
        enor_peb_trailer t = make_trailer(0, 3, fill_crc('x', VFORMAT_LEB));
        c.mutate(&t);
        craft_peb(img, VFORMAT_NOR, SMALL_PEB, 'x', t);
        // With the second PEB erased, the crafted one is the sole candidate for LEB 0.
        ASSERT_EQ(hw_nor_erase(img, VFORMAT_NOR + SMALL_PEB, SMALL_PEB), 0);
        EXPECT_EQ(load(0, card), c.rc);
        if (c.rc) {
            EXPECT_EQ(port_dmesg_count("ENOR L2P prepare failed due to CRC error on PEB 0 Device 0 Part 7."), 1);
            enor_part *p = nullptr;
            // A trailer CRC error in one partition keeps the whole device from becoming ready, so
            // no partition can be opened and there is nothing to unload.
            EXPECT_EQ(enor_open(0, VFORMAT, &p), -ENODEV);
            continue;
        }
        enor_part *p = open(VFORMAT);
        EXPECT_EQ(p->l2p[0].peb, c.peb);
        // An unmapped LEB leaves both PEBs spare; a mapped one leaves a single spare.
        EXPECT_EQ(spares(p).size(), c.peb < 0 ? 2u : 1u);
        unload(0);
    }
}

TEST_F(Enor, DataCrcMismatchFailsReadsAndPartialRewrites)
{
    // The wrong data CRC goes in before the trailer CRC is computed, so the trailer itself is
    // valid and the load accepts it.
    enor_peb_trailer t = make_trailer(0, 0, fill_crc('x', VFORMAT_LEB) ^ 0x10);
    craft_peb(img, VFORMAT_NOR, SMALL_PEB, 'x', t);
    ASSERT_EQ(load(0, card), 0);
    enor_part *p = open(VFORMAT);

    u8 two[2];
    // Reading two bytes still checks the CRC of the whole LEB, so damage anywhere in it fails the
    // read.
    EXPECT_EQ(enor_read(p, two, 0, 2), -ENODATA);
    EXPECT_EQ(p->stats.read_errors, 1u);
    char line[200];
    snprintf(line, sizeof(line),
             "Read Failed due to CRC mismatch. leb 0, peb 0, device 0, part 7(expected 0x%x found 0x%x).",
             t.data_crc, fill_crc('x', VFORMAT_LEB));
    EXPECT_EQ(port_dmesg_count(line), 1);

    // A partial write has to merge with the old copy, and a copy that fails its CRC must not be
    // carried on under a fresh one. The LEB stays mapped to its old PEB.
    EXPECT_EQ(enor_write(p, "ab", 0, 2), -ENODATA);
    EXPECT_EQ(port_dmesg_count("Write on LEB 0 failed due to RMW CRC read failure at NOR offset 0. Device 0 part 7."), 1);
    EXPECT_EQ(p->l2p[0].peb, 0);

    /* A whole LEB needs nothing of the old copy. */
    std::vector<u8> whole(VFORMAT_LEB, 'y');
    EXPECT_EQ(enor_write(p, whole.data(), 0, whole.size()), 0);
    EXPECT_EQ(enor_read(p, two, 0, 2), 0);
    EXPECT_EQ(two[0], 'y');
}

TEST_F(Enor, ReadModifyWriteOnlyForPartialPieces)
{
    ASSERT_EQ(load(0, card), 0);
    enor_part *p = open(DIAGS);
    struct rmw_case {
        const char *what;
        u64 off, len;
        u32 rmw, peb_erases;
    };
    // Each LEB touched costs one PEB erase, and each part-covered one also counts as a
    // read-modify-write. Four bytes from 2 before the boundary put 2 in LEB 0 and 2 in LEB 1,
    // hence 2 and 2, although LEB 1 has no copy yet.
    const rmw_case cases[] = {
        {"one whole LEB", 0, DIAGS_LEB, 0, 1},
        {"two bytes", 10, 2, 1, 1},
        {"across a LEB boundary", DIAGS_LEB - 2, 4, 2, 2},
        {"two whole LEBs", 2 * DIAGS_LEB, 2 * DIAGS_LEB, 0, 2},
    };
    std::vector<u8> shadow(p->size, 0);
    u8 fill = 'A';
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> data(c.len, fill++);
        enor_stats before = p->stats;
        u64 reads = hw_nor_chip_count(card->chip, HW_NOR_READ);
        ASSERT_EQ(enor_write(p, data.data(), c.off, c.len), 0);
        EXPECT_EQ(p->stats.rmw - before.rmw, c.rmw);
        EXPECT_EQ(p->stats.peb_erases - before.peb_erases, c.peb_erases);
        if (!c.rmw) {
            // A whole LEB replaces everything, so the old copy is not read from the chip.
            EXPECT_EQ(hw_nor_chip_count(card->chip, HW_NOR_READ), reads);
        }
        memcpy(shadow.data() + c.off, data.data(), c.len);
    }
    // The cases write LEBs 0 to 3. The fifth is still unmapped and must read as zeros like the
    // shadow.
    std::vector<u8> back(5 * DIAGS_LEB);
    ASSERT_EQ(enor_read(p, back.data(), 0, back.size()), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), shadow.begin()));
}

TEST_F(Enor, SparePebCycle)
{
    ASSERT_EQ(load(0, card), 0);
    enor_part *p = open(DIAGS);
    u8 two[2] = {0x11, 0x22};
    // First copies take the PEBs in order, which fills 0 to 6 and leaves 7 as the one spare.
    for (u32 l = 0; l < p->leb_count; l++)
        ASSERT_EQ(enor_write(p, two, l * DIAGS_LEB, 2), 0);
    EXPECT_EQ(mapping(p), (std::vector<s32>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(spares(p), (std::vector<u32>{7}));

    /* Each rewrite takes the next spare from the cursor, cyclically, and
     * frees the PEB it leaves. */
    struct step {
        u32 leb;
        s32 peb;
        s32 cursor;
        u32 spare;
    };
    // LEB 2 moves to PEB 7, so the cursor wraps to 0 and PEB 2 is freed. LEB 5 then searches from
    // 0, finds PEB 2, leaves the cursor at 3 and frees PEB 5. LEB 0 takes 5 and LEB 6 takes 0 in
    // the same way.
    const step steps[] = {{2, 7, 0, 2}, {5, 2, 3, 5}, {0, 5, 6, 0}, {6, 0, 1, 6}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.leb);
        ASSERT_EQ(enor_write(p, two, s.leb * DIAGS_LEB, 2), 0);
        EXPECT_EQ(p->l2p[s.leb].peb, s.peb);
        EXPECT_EQ(p->l2p[s.leb].seq, 1u);
        EXPECT_EQ(p->next_spare, s.cursor);
        EXPECT_EQ(spares(p), (std::vector<u32>{s.spare}));
    }
}

TEST_F(Enor, FailedProgramKeepsTheOldCopy)
{
    ASSERT_EQ(load(0, card), 0);
    enor_part *p = open(VFORMAT);
    std::vector<u8> a(VFORMAT_LEB, 'A'), b(VFORMAT_LEB, 'B');
    ASSERT_EQ(enor_write(p, a.data(), 0, a.size()), 0);

    std::string err;
    // The knob is set after the first write, so it hits the program of the second copy and not the
    // one to be preserved.
    ASSERT_EQ(hw_knob_set(card->card, "nor-status", {"program", "0x90", "1"}, &err), 0) << err;
    EXPECT_EQ(enor_write(p, b.data(), 0, b.size()), -1);
    EXPECT_EQ(p->stats.write_errors, 1u);
    // The map changes over only after the new copy is programmed; on failure the LEB keeps PEB 0,
    // and PEB 1 remains a spare to try again.
    EXPECT_EQ(p->l2p[0].peb, 0);
    EXPECT_EQ(spares(p), (std::vector<u32>{1}));
    std::vector<u8> back(VFORMAT_LEB);
    ASSERT_EQ(enor_read(p, back.data(), 0, back.size()), 0);
    EXPECT_EQ(back, a);

    /* The failed attempt used up its sequence number. */
    ASSERT_EQ(enor_write(p, b.data(), 0, b.size()), 0);
    EXPECT_EQ(p->l2p[0].peb, 1);
    // The good copy had sequence 0, the failed attempt took 1, so the retry carries 2.
    EXPECT_EQ(image_trailer(img, VFORMAT_NOR + SMALL_PEB, SMALL_PEB).seq, 2u);
}

TEST_F(Enor, RequestsOutsideTheUsableSizeNeverReachTheChip)
{
    ASSERT_EQ(load(0, card), 0);
    const u64 vsize = VFORMAT_LEB, isize = 0x2000000, bsize = 0x600000;
    enum op_kind { RD, WR, ER };
    struct bound_case {
        const char *what;
        u32 pid;
        op_kind op;
        u64 off, len;
        int rc;
    };
    // Offsets and lengths must be even. The wrap row starts at 2^64 - 2, and adding 4 gives 2,
    // which a check on the plain sum would accept.
    const bound_case cases[] = {
        {"enhanced read ends at the size", VFORMAT, RD, vsize - 2, 2, 0},
        {"enhanced read one byte over", VFORMAT, RD, vsize - 1, 2, -EINVAL},
        {"enhanced read at the size", VFORMAT, RD, vsize, 2, -EINVAL},
        {"misaligned offset", VFORMAT, RD, 1, 2, -EINVAL},
        {"misaligned length", VFORMAT, RD, 0, 3, -EINVAL},
        {"offset and length wrap", VFORMAT, RD, ~0ull - 1, 4, -EINVAL},
        {"enhanced write ends at the size", VFORMAT, WR, vsize - 2, 2, 0},
        {"enhanced write one byte over", VFORMAT, WR, vsize - 1, 2, -EINVAL},
        {"normal read ends at the size", V2_IMAGE, RD, isize - 2, 2, 0},
        {"normal read one byte over", V2_IMAGE, RD, isize - 1, 2, -EINVAL},
        {"normal erase of the last block", BB, ER, bsize - BIG_PEB, BIG_PEB, 0},
        {"normal erase past the end", BB, ER, bsize, BIG_PEB, -EINVAL},
        {"erase not on a block", BB, ER, BIG_PEB / 2, BIG_PEB, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        enor_part *p = open(c.pid);
        u64 cmds = chip_commands(card->chip);
        enor_stats before = p->stats;
        u8 buf[4] = {};
        int rc = c.op == RD ? enor_read(p, buf, c.off, c.len)
                 : c.op == WR ? enor_write(p, buf, c.off, c.len)
                              : enor_erase(p, c.off, c.len);
        EXPECT_EQ(rc, c.rc);
        u32 errors = p->stats.read_errors + p->stats.write_errors + p->stats.erase_errors;
        u32 errors_before = before.read_errors + before.write_errors + before.erase_errors;
        // A refused request adds one error to the partition's counters and an accepted one adds
        // none.
        EXPECT_EQ(errors - errors_before, c.rc ? 1u : 0u);
        if (c.rc) {
            EXPECT_EQ(chip_commands(card->chip), cmds);
        }
    }
}

TEST_F(Enor, WriteAccessGrantAndErases)
{
    ASSERT_EQ(load(0, card), 0);
    enor_part *img0 = open(V2_IMAGE);
    const u8 data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    u64 cmds = chip_commands(card->chip);

    /* Refused before it counts. */
    EXPECT_EQ(enor_write(img0, data, 0, sizeof(data)), -1);
    EXPECT_EQ(img0->stats.writes, 0u);
    EXPECT_EQ(img0->stats.write_errors, 0u);
    EXPECT_EQ(chip_commands(card->chip), cmds);

    /* An erase needs no grant. */
    EXPECT_EQ(enor_erase(img0, 0, BIG_PEB), 0);
    EXPECT_EQ(img0->stats.erases, 1u);
    EXPECT_EQ(img0->stats.bytes_erased, BIG_PEB);

    struct ioctl_case {
        u32 op, format;
        int rc;
    };
    const ioctl_case bad[] = {{1, 2, -EINVAL}, {2, 1, -EINVAL}, {0, 0, -EINVAL}};
    for (const auto &c : bad) {
        enor_ioctl_req r = {c.op, c.format, 1};
        EXPECT_EQ(enor_ioctl(img0, &r), c.rc);
    }
    EXPECT_EQ(port_dmesg_count("Format version mismatch in enor ioctl, expected: 1, found: 2."), 1);
    EXPECT_EQ(port_dmesg_count("Invalid operation id in enor ioctl, expected: 1, found: 2."), 1);
    // The refused requests granted nothing, so the write still fails.
    EXPECT_EQ(enor_write(img0, data, 0, sizeof(data)), -1);

    enor_ioctl_req grant = {ENOR_IOCTL_SET_WRITE_ALLOWED, ENOR_IOCTL_FORMAT, 1};
    ASSERT_EQ(enor_ioctl(img0, &grant), 0);
    ASSERT_EQ(enor_write(img0, data, 0, sizeof(data)), 0);
    u8 back[4];
    ASSERT_EQ(enor_read(img0, back, 0, sizeof(back)), 0);
    EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);

    /* The grant lasts until the next load. */
    unload(0);
    ASSERT_EQ(load(0, card), 0);
    EXPECT_EQ(enor_write(open(V2_IMAGE), data, 0, sizeof(data)), -1);

    /* Enhanced partitions are rewritten, never erased. */
    enor_part *v = open(VFORMAT);
    EXPECT_EQ(enor_erase(v, 0, VFORMAT_LEB), -ENOSYS);
    // An erase of an enhanced partition counts as an attempt as well as an error, unlike the write
    // without a grant.
    EXPECT_EQ(v->stats.erases, 1u);
    EXPECT_EQ(v->stats.erase_errors, 1u);
}

TEST_F(Enor, CallbacksSeeEveryValidPartitionOnce)
{
    port_card *second = plug(1, 0x42);
    ASSERT_EQ(load(0, card), 0);
    ASSERT_EQ(load(1, second), 0);
    // Both cards are up before the registration, so registering must itself announce their
    // partitions, card by card and in id order.
    register_cbs();
    std::vector<std::pair<u32, s32>> want;
    for (u32 g : {0u, 1u})
        for (u32 pid : v2_parts)
            want.push_back({g, (s32)pid});
    EXPECT_EQ(cbs.inits, want);

    EXPECT_EQ(enor_register_cb(t_init, t_cleanup, &cbs), -EEXIST);
    EXPECT_EQ(enor_register_cb(nullptr, t_cleanup, &cbs), -EINVAL);
    EXPECT_EQ(enor_unregister_cb(t_init, nullptr), -EINVAL);
    // The refused registrations must not announce the partitions again.
    EXPECT_EQ(cbs.inits.size(), want.size());

    /* A refusal keeps the card ready and reachable. */
    cbs.cleanup_rc = -EBUSY;
    // One refusing user is enough to stop the cleanup, and its error is passed on.
    EXPECT_EQ(enor_cleanup(1, second->pdev), -EBUSY);
    u8 two[2];
    EXPECT_EQ(enor_read(open(VFORMAT, 1), two, 0, 2), 0);
    cbs.cleanup_rc = 0;

    /* A card coming up later is announced once, partition by partition. */
    cbs.inits.clear();
    unload(1);
    // A cleanup is reported once for the whole card, with -1 as the partition. The first entry is
    // the refused attempt, the second the unload.
    EXPECT_EQ(cbs.cleanups, (std::vector<std::pair<u32, s32>>{{1, -1}, {1, -1}}));
    enor_part *p = nullptr;
    EXPECT_EQ(enor_open(1, VFORMAT, &p), -ENODEV);
    ASSERT_EQ(load(1, second), 0);
    // The second half of want, which is gateway 1 alone; gateway 0 stayed up and is not announced
    // again.
    EXPECT_EQ(cbs.inits, (std::vector<std::pair<u32, s32>>(want.begin() + (long)v2_parts.size(), want.end())));
}

TEST_F(Enor, RegisterFileTexts)
{
    ASSERT_EQ(load(0, card), 0);
    struct pxmdebug_ctrl *ctrl = nullptr;
    ASSERT_EQ(pxmdebug_register("enora", 19, (u32)-1, 0, &ctrl, nullptr), 0);
    EXPECT_EQ(enor_init_stats(24, ctrl), -EINVAL);
    EXPECT_EQ(enor_init_stats(5, ctrl), -EINVAL);   /* not ready */
    ASSERT_EQ(enor_init_stats(0, ctrl), 0);

    char ls[512];
    size_t len = sizeof(ls);
    ASSERT_GE(ztcproc_ls(ctrl, "", ls, &len), 0);
    EXPECT_EQ(std::string(ls, len), "enor_info\nenor_stats\nenor_map\nenor_optimes\n");

    enor_device *dev = &enor_devices[0];
    std::string info = show(dev->info_reg);
    for (const char *l : {"ENOR Device ID = 0\n", "ENOR Device Ready State = 1\n", "ENOR Device Name = a\n",
                          "ENOR Part ID7 Name = vformat\n", "ENOR Part ID7 Size = 32728\n",
                          "ENOR Part ID7 RB Size = 2\n", "ENOR Part ID7 WB Size = 2\n",
                          "ENOR Part ID7 LEB Size = 32728\n", "ENOR Part ID7 Capability Mask = 0x1\n",
                          "ENOR Part ID7 PEB size = 32768\n", "ENOR Part ID7 Num PEBs = 2\n",
                          "ENOR Part ID0 Size = 33554432\n", "ENOR Part ID0 LEB Size = 131072\n",
                          "ENOR Part ID0 Capability Mask = 0x0\n"})
        EXPECT_TRUE(has(info, l)) << l;
    // A partition without a map has no PEB lines, and an id the card lacks is left out altogether.
    EXPECT_FALSE(has(info, "ENOR Part ID0 PEB size"));
    EXPECT_FALSE(has(info, "ENOR Part ID5"));

    std::string map = "ENOR PartID,LEB,PEB,Version\n";
    int lebs = 0;
    // One line for each LEB of the three mapped partitions, 63 + 1 + 7 = 71, with -1 for both PEB
    // and sequence while nothing is written.
    for (auto [pid, n] : {std::pair{2, 63}, {7, 1}, {8, 7}})
        for (int l = 0; l < n; l++, lebs++)
            map += std::to_string(pid) + "," + std::to_string(l) + ",-1,-1\n";
    EXPECT_EQ(lebs, 71);
    EXPECT_EQ(show(dev->map_reg), map);

    enor_part *v = open(VFORMAT);
    u8 two[2] = {'A', 'A'};
    // A first write of two bytes counts as 1 operation, 2 bytes, one erase and one
    // read-modify-write. It lands in PEB 0, so the cursor and the spare list both show 1.
    ASSERT_EQ(enor_write(v, two, 0, 2), 0);
    std::string stats = show(dev->stats_reg);
    for (const char *l : {"ENOR Part ID7 Read,Write,Erase Stats(op/bytes/err) = 0/0/0 1/2/0 0/0/0\n",
                          "ENOR Part ID7 Enh Mode Stats(Erases/RMW) = 1/1\n", "ENOR Part ID7 Next Spare PEB = 1\n",
                          "ENOR Part ID7 Spare PEB List = 1 \n", "ENOR Part ID3 Read,Write,Erase Stats"})
        EXPECT_TRUE(has(stats, l)) << l;
    EXPECT_FALSE(has(stats, "ENOR Part ID3 Enh Mode"));
    // Partition 7, LEB 0, PEB 0, sequence 0.
    EXPECT_TRUE(has(show(dev->map_reg), "\n7,0,0,0\n"));

    // Writing to the file clears the counters and returns the number of bytes taken, here 1.
    EXPECT_EQ(dev->stats_reg.write(&dev->stats_reg, 0, "0", 1), 1);
    EXPECT_TRUE(has(show(dev->stats_reg), "ENOR Part ID7 Read,Write,Erase Stats(op/bytes/err) = 0/0/0 0/0/0 0/0/0\n"));
    EXPECT_TRUE(has(show(dev->stats_reg), "ENOR Part ID7 Enh Mode Stats(Erases/RMW) = 0/0\n"));

    EXPECT_EQ(show(dev->optimes_reg).rfind("Status cleared for READ operation with in 8 secs and more:", 0), 0u);

    // An id out of range gives a warning and must leave the files of gateway 0 in place.
    enor_cleanup_stats(24);
    EXPECT_EQ(port_dmesg_count("WARNING: at "), 1);
    enor_cleanup_stats(0);
    // The listing overwrites len with the text's length, so it has to be set back to the buffer
    // size before the next call.
    len = sizeof(ls);
    ASSERT_GE(ztcproc_ls(ctrl, "", ls, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(pxmdebug_unregister(ctrl), 0);
}

namespace {

/* A card over a NOR image of the test's, so that a new card (the machine
 * powered up again) finds what the old one left. */
struct image_card {
    int fd = -1;
    port_card pc;
};

// Creates the image on the first plug and reuses it on later ones, then builds the card over it as
// after a power cycle. Returns 0 or a negative errno. The device is enabled before its window is
// mapped.
int image_card_plug(image_card *c, int slot)
{
    std::string err;
    if (c->fd < 0) {
        c->fd = memfd_create("nor.img", MFD_CLOEXEC);
        if (c->fd < 0 || ftruncate(c->fd, (off_t)hw_gen2_nor_bytes_v2))
            return -errno;
    }
    port_card *pc = &c->pc;
    int rc = hw_conf_defaults(0x40, &pc->conf, &err);
    if (rc)
        return rc;
    pc->card = hw_gen2_card_create(pc->conf, HW_START_POWER_CYCLE, {}, c->fd);
    pc->chip = hw_nor_chip_of(pc->card);
    if (!pc->chip || (rc = plat_bus_plug(pc->card, slot, 64, 64)))
        return rc ? rc : -ENODEV;
    pc->slot = slot;
    pc->pdev = plat_pci_slot_dev(slot);
    if ((rc = pci_enable_device(pc->pdev)))
        return rc;
    // The resource end is the last address inside the window, hence the + 1 for its length.
    pc->bar0 = ioremap_nocache(pci_resource_start(pc->pdev, 0),
                               pci_resource_end(pc->pdev, 0) - pci_resource_start(pc->pdev, 0) + 1);
    return pc->bar0 ? 0 : -ENOMEM;
}

}  // namespace

TEST_F(EnorBase, TornWriteLeavesTheOldCopy)
{
    int cuts = 0;
    hw_set_power_cut_hook([&cuts](const hw_card *) { cuts++; });
    /* The dead chip reads all ones: let the driver's busy budget run out fast. */
    plat_clock_set_speed(1000000);

    struct torn_case {
        const char *what;
        const char *nth;
        const char *torn;
    };
    /* 32 program buffers of 1 KiB per 32 KiB PEB; the last holds the trailer. */
    const torn_case cases[] = {
        {"nothing of the program lands", "1", "torn=0"},
        {"half the first buffer lands", "1", "torn=512"},
        {"all but the magic lands", "32", "torn=1020"},
    };
    /* A timeout freezes a gateway id for the life of the module, here the
     * process: each case cuts on a fresh id and reloads on the next. */
    u32 g = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image_card ic;
        ASSERT_EQ(image_card_plug(&ic, 2), 0);
        ASSERT_EQ(enor_init(g, ic.pc.bar0, ic.pc.pdev), 0);
        enor_part *p = nullptr;
        ASSERT_EQ(enor_open(g, VFORMAT, &p), 0);
        std::vector<u8> a(VFORMAT_LEB, 'A'), b(VFORMAT_LEB, 'B');
        ASSERT_EQ(enor_write(p, a.data(), 0, a.size()), 0);

        std::string err;
        // The cut is armed after the first copy is in PEB 0, so it hits the program of the new
        // copy in PEB 1.
        ASSERT_EQ(hw_knob_set(ic.pc.card, "nor-cut", {"program", c.nth, c.torn}, &err), 0) << err;
        cuts = 0;
        EXPECT_NE(enor_write(p, b.data(), 0, b.size()), 0);
        EXPECT_EQ(cuts, 1);
        EXPECT_EQ(enor_cleanup(g, ic.pc.pdev), 0);
        port_card_unplug(&ic.pc);

        // A new card over the same descriptor finds the image as the cut left it.
        ASSERT_EQ(image_card_plug(&ic, 2), 0);
        ASSERT_EQ(enor_init(g + 1, ic.pc.bar0, ic.pc.pdev), 0);
        ASSERT_EQ(enor_open(g + 1, VFORMAT, &p), 0);
        // The torn copy lacks its magic and is taken as a spare, so the map falls back to the
        // first copy with sequence 0.
        EXPECT_EQ(p->l2p[0].peb, 0);
        EXPECT_EQ(p->l2p[0].seq, 0u);
        EXPECT_EQ(spares(p), (std::vector<u32>{1}));
        std::vector<u8> back(VFORMAT_LEB);
        ASSERT_EQ(enor_read(p, back.data(), 0, back.size()), 0);
        EXPECT_EQ(back, a);
        EXPECT_EQ(enor_cleanup(g + 1, ic.pc.pdev), 0);
        port_card_unplug(&ic.pc);
        close(ic.fd);
        g += 2;
    }
    // The hook refers to the local counter and must be gone before the test returns.
    hw_set_power_cut_hook(nullptr);
}

/* The NOR-only submodule with the bus interface and two V2 cards. */
class EnorModule : public EnorBase {
protected:
    void SetUp() override
    {
        EnorBase::SetUp();
        cards.reserve(2);
        plug(0, 0x40);
        plug(1, 0x42);
        ASSERT_EQ(htgw_init(), 0);
        bus_started = true;
    }
    void TearDown() override
    {
        // Undone in the reverse order of the start: the module, then the bus interface it is
        // registered with, then the cards. The flags keep a part from being stopped twice or
        // without having started.
        if (module_started)
            enor_module_shutdown();
        if (bus_started)
            htgw_exit();
        EnorBase::TearDown();
    }
    std::string files(const char *ctrl_name)
    {
        struct pxmdebug_ctrl *c = pxmdebug_name_to_ctrl(ctrl_name);
        if (!c)
            return "no control";
        char buf[512];
        size_t len = sizeof(buf);
        ztcproc_ls(c, "", buf, &len);
        // Drops the reference the lookup took, so that listing the files leaves the control's
        // count as it was.
        atomic_dec(&c->refcount);
        return std::string(buf, len);
    }
    bool bus_started = false, module_started = false;
};

TEST_F(EnorModule, BringsUpTheNorOfEveryCardAndTearsItDown)
{
    ASSERT_EQ(enor_module_init(), 0);
    module_started = true;
    std::vector<u32> devices;
    for (const gw_cb_rec &r : cbtable)
        if (r.device)
            devices.push_back(r.device);
    // The ids are registered whether or not a card with them is present: two cards are plugged,
    // and four ids are in the table.
    EXPECT_EQ(devices, (std::vector<u32>{0x40, 0x41, 0x43, 0x42}));

    const std::string four = "enor_info\nenor_stats\nenor_map\nenor_optimes\n";
    for (u32 g : {0u, 1u}) {
        SCOPED_TRACE(g);
        EXPECT_EQ(enor_devices[g].ready, 1u);
        EXPECT_EQ(enor_mod_gws[g].device, g ? 0x42u : 0x40u);
        ASSERT_NE(enor_mod_gws[g].ctrl, nullptr);
        EXPECT_EQ(enor_mod_gws[g].ctrl->instance, (s32)(3 * g));
        EXPECT_EQ(enor_mod_gws[g].ctrl->feature_id, 19);
    }
    EXPECT_EQ(files("enora"), four);
    EXPECT_EQ(files("enorb"), four);

    enor_module_shutdown();
    module_started = false;
    for (u32 g : {0u, 1u}) {
        EXPECT_EQ(enor_devices[g].ready, 0u);
        EXPECT_EQ(enor_mod_gws[g].bar0, nullptr);
    }
    EXPECT_EQ(files("enora"), "no control");
    // Shutdown must empty the table, as an entry left behind would still point at the module's
    // callbacks.
    for (const gw_cb_rec &r : cbtable)
        EXPECT_EQ(r.device, 0u);
}

TEST_F(EnorModule, CleanupRefusedByTheUsersKeepsEverything)
{
    ASSERT_EQ(enor_module_init(), 0);
    module_started = true;
    register_cbs();
    cbs.cleanup_rc = -EBUSY;
    EXPECT_EQ(enor_cleanup_cb(0), -EBUSY);
    EXPECT_EQ(enor_devices[0].ready, 1u);
    // The window must stay mapped after a refusal, since the users go on reading through it.
    EXPECT_NE(enor_mod_gws[0].bar0, nullptr);
    EXPECT_EQ(files("enora"), "enor_info\nenor_stats\nenor_map\nenor_optimes\n");
    /* Still reachable through the window it keeps mapped. */
    enor_part *p = nullptr;
    ASSERT_EQ(enor_open(0, 6, &p), 0);
    u8 ver[2];
    ASSERT_EQ(enor_read(p, ver, 0, 2), 0);
    EXPECT_EQ(ver[0] | ver[1] << 8, 4);     /* the factory's identity record */

    cbs.cleanup_rc = 0;
    enor_module_shutdown();
    module_started = false;
    EXPECT_EQ(enor_devices[0].ready, 0u);
    EXPECT_EQ(files("enora"), "no control");
    // The first entry is the refused cleanup of card 0. Shutdown then takes the cards in reverse
    // order, 1 before 0.
    EXPECT_EQ(cbs.cleanups, (std::vector<std::pair<u32, s32>>{{0, -1}, {1, -1}, {0, -1}}));
}

TEST_F(EnorModule, FailedRegistrationUndoesTheOthers)
{
    static int foreign;
    const gw_callbacks other = {enor_always_succeed, enor_always_succeed, enor_always_succeed, nullptr};
    // Takes one of the module's ids under another owner, told apart by the data pointer, so the
    // module's own registration of it must fail.
    ASSERT_EQ(gw_register_cb(0x43, &other, &foreign), 0);
    EXPECT_EQ(enor_module_init(), -EINVAL);
    EXPECT_EQ(port_dmesg_count("Enor module register callback failed with error -22 for device id 0x0043."), 1);
    std::vector<u32> devices;
    for (const gw_cb_rec &r : cbtable)
        if (r.device)
            devices.push_back(r.device);
    // The ids the module had registered before the failure are taken back, while the other owner's
    // entry is left alone.
    EXPECT_EQ(devices, (std::vector<u32>{0x43}));
    /* Card 0 came up with 0x40 and went down with it. */
    EXPECT_EQ(enor_devices[0].ready, 0u);
    EXPECT_EQ(files("enora"), "no control");
    EXPECT_EQ(gw_unregister_cb(0x43, &foreign), 0);
}
