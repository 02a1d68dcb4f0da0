/* The superbuffers of a card: set-up against the controller's registers,
 * its failures, the two pools, reuse and the dump. */
#include <atomic>
#include <cstring>
#include <thread>

#include "diagnostic/nemi_malloc.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "lib/mpmcq.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"
#include "sch3_fixture.h"

namespace {

// Follows a card's superbuffers from set-up through taking, returning and reuse to the dump,
// checking memory, controller registers and log together. Each test calls start() itself, so that
// it can first prepare registers or failing allocations. Superbuffers then move between free and
// taken through two separate pools, with numbers 0-511 in pool 1 and those from 512 in pool 0. A
// test hands back what it took before TearDown releases the control record.
class Sb : public Sch3Test {
protected:
    void TearDown() override
    {
        // Null when a test never got a control record. The release needs the device, so it comes
        // before the base class takes that down.
        if (ctl)
            deinit_common_sb(&dev, ctl);
        Sch3Test::TearDown();
    }
    void start()
    {
        ctl = init_common_sb(&dev);
        // An ASSERT here leaves start() but not the test that called it.
        ASSERT_NE(ctl, nullptr);
    }
    superbuf_ctl *ctl = nullptr;
};

TEST_F(Sb, SetUpPlacesTheSuperbuffersAndQueuesForTheController)
{
    // Bit 7 is set before the set-up and must be clear after it; without this check the later zero
    // would prove little.
    EXPECT_EQ(reg(hw_gen3_fw_control), 0x80u);
    plat_dmesg_clear();
    start();
    EXPECT_EQ(dev.sb_ctl, ctl);
    for (u32 c = 0; c < SB_CHUNKS; c++) {
        // The controller gets the chunk's bus address rounded up to 4096: 0x1001 would become
        // 0x2000, while an aligned address stays as it is.
        EXPECT_EQ(reg(hw_gen3_chunk_base + 8 * c), (st->hal.chunk_dma[c] + 4095) & ~4095ull) << c;
        EXPECT_EQ(ctl->chunk[c], st->hal.chunk_host[c]) << c;
    }
    // The two sides of a chunk boundary (15, 16) and of the pool boundary (511, 512), with the
    // first and the last number. A chunk holds 16 superbuffers of 8192 bytes, so number 512 is the
    // first of chunk 32.
    for (u32 i : {0u, 15u, 16u, 511u, 512u, 1023u}) {
        superbuf *sb = sb_of(ctl->chunk, i);
        EXPECT_EQ((u8 *)sb, (u8 *)st->hal.chunk_host[i / 16] + (i % 16) * 8192) << i;
        EXPECT_EQ(sb->sb_no, i);
        EXPECT_EQ(sb->sb_state, SB_STATE_FREE);
        EXPECT_EQ(sb->hctx->sb, sb);
    }
    EXPECT_EQ((u8 *)sb_of(ctl->chunk, 1023), (u8 *)st->hal.chunk_host[63] + 122880);
    EXPECT_EQ(reg(hw_gen3_aq_base) % 32768, 0u);
    // Zero would pass the alignment check above, so it is ruled out separately.
    EXPECT_NE(reg(hw_gen3_aq_base), 0u);
    EXPECT_EQ(reg(hw_gen3_eq_base) % 65536, 0u);
    EXPECT_NE(reg(hw_gen3_eq_base), 0u);
    EXPECT_EQ(reg(hw_gen3_fw_control), 0u);
    EXPECT_EQ(reg(hw_gen3_eq_head), reg(hw_gen3_eq_tail));
    EXPECT_EQ(ctl->eq_head, 0u);
    EXPECT_EQ(ctl->attn_head, 0u);
    EXPECT_EQ(ctl->phase, 1u);
    ASSERT_NE(ctl->attn, nullptr);
    // ASSERT stops at the first bad entry instead of reporting the whole ring.
    for (u32 i = 0; i < hw_gen3_aq_entries; i++)
        ASSERT_EQ(ctl->attn[i], 0u) << i;
    EXPECT_TRUE(plat_dmesg_has("SN HALCARD: INFO. init_respq : head and tail is 0 - 0 "));
}

TEST_F(Sb, SetUpClearsOnlyBitSevenOfTheFirmwareControl)
{
    // With all bits set beforehand, a set-up that wrote a fixed value instead of clearing one bit
    // would show.
    dbh_write_firmware_control(st, 0xFFFFFFFF);
    start();
    EXPECT_EQ(reg(hw_gen3_fw_control), 0xFFFFFF7Fu);
}

TEST_F(Sb, EveryFailedSetUpStepLeavesNothingBehind)
{
    struct Case {
        const char *what;
        plat_fail_rule rule;
    };
    // The second field picks which matching allocation fails and the third matches on its size, so
    // size of mpmcq with 2 hits the second pool's queue. Each superbuffer takes three mempool
    // allocations, which makes number 3 * SB_COUNT the last one.
    const Case cases[] = {
        {"the record", {PLAT_FAIL_KMALLOC, 1, sizeof(superbuf_ctl), "", 1}},
        {"first superbuffer's scratch", {PLAT_FAIL_MEMPOOL, 1, 0, "", 1}},
        {"last superbuffer's scratch", {PLAT_FAIL_MEMPOOL, 3 * SB_COUNT, 0, "", 1}},
        {"user pool's queue", {PLAT_FAIL_KMALLOC, 1, sizeof(mpmcq), "", 1}},
        {"internal pool's queue", {PLAT_FAIL_KMALLOC, 2, sizeof(mpmcq), "", 1}},
        {"internal pool's slots", {PLAT_FAIL_KMALLOC, 2, 8192 * MPMCQ_SLOT_BYTES, "", 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Records what is held before the attempt; expect_nothing_left compares against it.
        mark_resources();
        plat_fail_add(c.rule);
        EXPECT_EQ(init_common_sb(&dev), nullptr);
        plat_fail_clear();
        EXPECT_EQ(dev.sb_ctl, nullptr);
        expect_nothing_left();
    }
    SCOPED_TRACE("no error queue");
    mark_resources();
    void *eq = st->hal.eq_host;
    st->hal.eq_host = nullptr;
    EXPECT_EQ(init_common_sb(&dev), nullptr);
    // The queue pointer goes back, so that the final start() can show the device is still usable
    // after all the failures.
    st->hal.eq_host = eq;
    expect_nothing_left();
    start();
}

TEST_F(Sb, NonWaitingTakesLeaveTheLastSuperbufferWaitingOnesDoNot)
{
    start();
    std::vector<superbuf *> held(SB_POOL_ENTRIES);
    // Leaves two free. A non-waiting take of both would empty the pool and is refused, while a
    // take of one still leaves one behind.
    ASSERT_EQ(get_early_sb(ctl, 1, SB_POOL_ENTRIES - 2, held.data(), 0, 0), 0);
    EXPECT_EQ(held[0]->sb_no, 0u);
    EXPECT_EQ(held[509]->sb_no, 509u);
    superbuf *two[2] = {};
    EXPECT_EQ(get_early_sb(ctl, 1, 2, two, 0, 0), -ENOMEM);
    EXPECT_EQ(two[0], nullptr);
    mpmcq_stats s;
    mpmcq_get_stats(ctl->pool[1], &s);
    // One failed call counts once, though it asked for two.
    EXPECT_EQ(s.ev[MPMCQ_GET_NOWAIT_FAILS], 1u);
    ASSERT_EQ(get_early_sb(ctl, 1, 1, two, 0, 0), 0);
    EXPECT_EQ(two[0]->sb_no, 510u);
    EXPECT_EQ(two[0]->sb_state, SB_STATE_TAKEN);
    EXPECT_EQ(two[0]->pool, 1u);
    put_early_sb(ctl, two[0]);
    EXPECT_EQ(two[0]->sb_state, SB_STATE_FREE);
    ASSERT_EQ(get_early_sb(ctl, 1, 2, two, 1, 0), 0);
    // Returned superbuffers join the end of the queue: 510 was put back after 511 was already
    // waiting, so 511 comes out first.
    EXPECT_EQ(two[0]->sb_no, 511u);
    EXPECT_EQ(two[1]->sb_no, 510u);
    // The pool is empty by now, but a request for none still succeeds.
    EXPECT_EQ(get_early_sb(ctl, 1, 0, two, 0, 0), 0);

    superbuf *internal = nullptr;
    ASSERT_EQ(get_early_sb(ctl, 0, 1, &internal, 0, 1), 0);
    // The other pool is unaffected by the empty one and starts with its own first number.
    EXPECT_EQ(internal->sb_no, 512u);
    EXPECT_EQ(internal->pool, 0u);
    put_early_sb(ctl, internal);
    for (superbuf *sb : {two[0], two[1]})
        put_early_sb(ctl, sb);
    for (u32 i = 0; i < SB_POOL_ENTRIES - 2; i++)
        put_early_sb(ctl, held[i]);
}

TEST_F(Sb, AWaitingTakeOnAnEmptyPoolSleepsUntilAReturn)
{
    start();
    std::vector<superbuf *> all(SB_POOL_ENTRIES);
    ASSERT_EQ(get_early_sb(ctl, 1, SB_POOL_ENTRIES, all.data(), 1, 0), 0);
    std::atomic<superbuf *> got{nullptr};
    std::thread taker([&] {
        superbuf *sb = nullptr;
        EXPECT_EQ(get_early_sb(ctl, 1, 1, &sb, 1, 0), 0);
        got = sb;
    });
    mpmcq_stats s;
    // Spins until the queue has counted a wait. Otherwise the return below might come before the
    // taker asks, and the test would pass without any sleep.
    do {
        std::this_thread::yield();
        mpmcq_get_stats(ctl->pool[1], &s);
    } while (s.ev[MPMCQ_GET_WAITED] == 0);
    EXPECT_EQ(got.load(), nullptr);
    put_early_sb(ctl, all[7]);
    taker.join();
    // The taker must get number 7 of the list, as it is the one free superbuffer in the pool.
    EXPECT_EQ(got.load(), all[7]);
    EXPECT_EQ(all[7]->sb_state, SB_STATE_TAKEN);
    // Number 7 is free again only through this loop: the first return went to the taker, which
    // kept it. So each superbuffer goes back exactly once.
    for (superbuf *sb : all)
        put_early_sb(ctl, sb);
}

/* Bytes of the header a reuse sets or keeps rather than zeroes. */
bool kept_or_set(size_t off)
{
    // A half-open range, so the byte right after a field is not excused from being zero.
    auto in = [&](size_t at, size_t len) { return off >= at && off < at + len; };
    return in(offsetof(superbuf, waiter), sizeof(wait_queue_head_t)) || in(offsetof(superbuf, sb_state), 4) ||
           in(offsetof(superbuf, pool), 4) || in(offsetof(superbuf, use_cnt), 4) || in(offsetof(superbuf, ts), 8) ||
           in(offsetof(superbuf, sb_gen), 8);
}

TEST_F(Sb, ReuseClearsTheHeaderOrEverythingAndKeepsItsIdentity)
{
    start();
    superbuf *sb = nullptr;
    ASSERT_EQ(get_early_sb(ctl, 0, 1, &sb, 0, 1), 0);
    EXPECT_EQ(sb->use_cnt.load(), 1u);
    for (int full : {0, 1}) {
        SCOPED_TRACE(full ? "full" : "partial");
        u8 *b = (u8 *)sb;
        // The fills leave out the 32 bytes below the header, where the pointer to the host context
        // lies; overwriting them would break the lines below that follow it.
        memset(b, 0xA5, SB_HDR_OFF - 32);
        memset(b + SB_HDR_OFF, 0xA5, SB_HDR_BYTES);
        memset(b + SB_TAIL_OFF, 0x5A, SB_BYTES - SB_TAIL_OFF);
        memset(sb->owner, 0x33, SB_OWNER_BYTES);
        sb->hctx->plan_cnt = 7;
        sb->hctx->chain_len = 3;
        sb->hctx->ndma = 9;
        sb->hctx->scb[191].col_mask = 0xFF;
        // Set after the fills, which have just overwritten the header. The generation must then go
        // from 41 to 42 and the use count from 5 to 1.
        sb->sb_state = SB_STATE_TAKEN;
        sb->sb_gen = 41;
        sb->use_cnt = 5;
        superbuf_host_ctx *hctx = sb->hctx;
        void *owner = sb->owner, *err = sb->err_area;
        reserved_sb_init(ctl->chunk, sb, 512, 0, full);
        EXPECT_EQ(sb->sb_gen, 42u);
        EXPECT_EQ(sb->sb_state, SB_STATE_TAKEN);
        EXPECT_EQ(sb->sb_no, 512u);
        EXPECT_EQ(sb->hctx, hctx);
        EXPECT_EQ(sb->owner, owner);
        EXPECT_EQ(sb->err_area, err);
        EXPECT_EQ(hctx->sb, sb);
        EXPECT_EQ(sb->use_cnt.load(), 1u) << "the count lives in the header";
        EXPECT_EQ(hctx->plan_cnt, 0u);
        EXPECT_EQ(hctx->chain_len, 0u);
        EXPECT_EQ(hctx->ndma, 0u);
        EXPECT_EQ(hctx->scb[191].col_mask, 0u);
        // Wrong bytes are counted and checked once per area, so a missed clear gives one failure
        // and not thousands.
        size_t bad_slots = 0, bad_hdr = 0, bad_tail = 0;
        for (size_t i = 0; i < SB_HDR_OFF - 32; i++)
            if (i < offsetof(superbuf, rsvd_7680) && b[i] != (full ? 0 : 0xA5))
                bad_slots++;
        // The header must be zero after either kind of reuse. The slots, the tail and the owner
        // area are cleared by a full one, and keep their fill patterns after a partial one.
        for (size_t i = SB_HDR_OFF; i < SB_TAIL_OFF; i++)
            if (!kept_or_set(i) && b[i])
                bad_hdr++;
        for (size_t i = SB_TAIL_OFF; i < SB_BYTES; i++)
            if (b[i] != (full ? 0 : 0x5A))
                bad_tail++;
        EXPECT_EQ(bad_slots, 0u);
        EXPECT_EQ(bad_hdr, 0u);
        EXPECT_EQ(bad_tail, 0u);
        u8 owner_first = *(u8 *)sb->owner, owner_last = ((u8 *)sb->owner)[SB_OWNER_BYTES - 1];
        EXPECT_EQ(owner_first, full ? 0 : 0x33);
        EXPECT_EQ(owner_last, full ? 0 : 0x33);
    }
    for (int i = 0; i < 3; i++) {
        u64 gen = sb->sb_gen;
        // Alternates partial and full reuse, since both must move the generation on by exactly
        // one.
        reserved_sb_init(ctl->chunk, sb, 512, 0, i & 1);
        EXPECT_EQ(sb->sb_gen, gen + 1);
        EXPECT_NE(sb->use_cnt.load(), 0u);
    }
    put_early_sb(ctl, sb);
}

TEST_F(Sb, AWrongAddressOrIndexStopsTheHost)
{
    start();
    superbuf *sb4 = sb_of(ctl->chunk, 4);
    // The superbuffer and its number must agree: number 4's address passed with 5 stops the host,
    // and so does 1024, one past the last. A death test runs in a child process, so ctl stays
    // usable here.
    EXPECT_DEATH(reserved_sb_init(ctl->chunk, sb4, 5, 1, 0), "BUG: failure at .*reserved_sb_init.*\\(sb_mgmt\\)");
    EXPECT_DEATH(reserved_sb_init(ctl->chunk, sb4, 1024, 1, 0), "BUG: failure at .*\\(sb_mgmt\\)");
    sb4->sb_no = 1024;
    EXPECT_DEATH(get_sb_core(sb4), "BUG: failure at .*get_sb_core.*\\(sb_mgmt\\)");
    // Put back before TearDown, which works on these superbuffers again.
    sb4->sb_no = 4;
}

TEST(SbError, TheFirstGroupWithAnErrorBitIsReported)
{
    // Bits 24 to 27 are the error bits of groups 0 to 3, and the lowest one set wins: bits 25 and
    // 27 together report group 1. Bits outside that range are no error, and the group is then left
    // at 99.
    struct Case {
        u32 word;
        int err;
        u32 group;
    } cases[] = {
        {(1u << 25) | (1u << 27), 1, 1}, {1u << 24, 1, 0}, {1u << 27, 1, 3},
        {0x00FFFFFF, 0, 99},             {0xF0000000, 0, 99}, {0, 0, 99},
    };
    for (const Case &c : cases) {
        u32 g = 99;
        EXPECT_EQ(sb_has_error(c.word, &g), c.err) << std::hex << c.word;
        EXPECT_EQ(g, c.group) << std::hex << c.word;
    }
}

TEST_F(Sb, TheDumpLogsTheHeaderAndTheCountedNonEmptySlots)
{
    start();
    superbuf *sb = nullptr;
    ASSERT_EQ(get_early_sb(ctl, 1, 1, &sb, 0, 1), 0);
    sb->sb_type = SB_TYPE_ERASE;
    // A count of 2 covers slots 32 and 33. Slot 33 is empty and so is skipped, and slot 34 is not
    // looked at although it holds data.
    sb->cmd_cnt[1] = 2;
    sb->cmd[32] = sbe_rd_data(0x1B, 0x30630, 0, 512, 0x5678);
    sb->cmd[34] = {0x9, 0x9};       /* beyond the group's count */
    plat_dmesg_clear();
    dump_superbuf(&dev, sb);
    auto lines = plat_dmesg_lines();
    // One header line and two lines for slot 32; the printer's text is split at its line breaks.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("SN HALCARD: INFO. sb_no 0 sb_type 0xacdc02 sb_state 0x2 sb_gen 1 counts 0 2 0 0 comp 0x0"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "32 Q1 0x34000306301b01ff : op: DMA-S-H Sl,Ch,Sch: 1 2 3 count 511 addr 0x30630 loff 0 comp_time 0");
    EXPECT_EQ(lines[2], "32 Q2 0x0000000000005678");
    EXPECT_EQ(dump_superbuf_proc(&dev), 0);
    put_early_sb(ctl, sb);
}

} // namespace
