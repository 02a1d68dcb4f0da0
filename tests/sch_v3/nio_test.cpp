/* I/O requests end to end over a card the port brought up, with the drive
 * started: every op stores through its builders and reads back through op
 * 0, in passes through the HAL's bounce buffers; faults of the card reach
 * the request's errno; and what a refused or failed request held goes
 * back. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "err/pelorn_err.h"
#include "frame/hw_folder.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"
#include "kplat/host.h"
#include "kplat/sched.h"
#include "lib/mp_ctr3.h"
#include "nio/nio.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"
#include "sb/superbuf.h"
#include "sch3_standins.h"
#include "sch3_freeze.h"
#include "sch3_up.h"
#include "support/sch_support.h"
#include "test_util.h"

namespace {

/* The bytes a test stores at a zone offset. */
u8 pat(u64 off, u8 salt)
{
    return (u8)(off * 7 + (off >> 9) * 13 + salt);
}

class Nio : public Sch3Up {
protected:
    void SetUp() override
    {
        Sch3Up::SetUp();
        if (HasFatalFailure())
            return;
        build_zone(8);
        standin_reset();
        plat_dmesg_clear();
        start_drive(true);
        B = nio_bounce_limit(&zone);
        src.resize(4 << 20);
    }
    void TearDown() override
    {
        stop_drive();
        standin_reset();
        Sch3Up::TearDown();
    }

    /* A unit: its bytes from src at its own offset (none for a unit that
     * carries no data), in descriptors of piece bytes (0: one). */
    struct U {
        u64 off;
        u32 len;
        u8 flags = 0;
        bool data = true;
        u32 piece = 0;
        const u8 *from = nullptr;       /* else src at the unit's offset */
    };
    nio *make(u32 op, const std::vector<U> &us, u32 flags = 0, u8 *dst = nullptr)
    {
        s32 nb = 0;
        u64 total = 0;
        for (const U &u : us) {
            total += u.len;
            if (u.data)
                nb += u.piece ? (s32)((u.len + u.piece - 1) / u.piece) : 1;
        }
        iorp rp{op, total, (s32)us.size(), nb, 0, 0, 0};
        nio *n = nullptr;
        EXPECT_EQ(ndm_get_io(&zone, &rp, &n), 0);
        if (!n)
            return nullptr;
        n->flags = flags;
        s32 d = 0;
        u64 at = 0;
        for (size_t i = 0; i < us.size(); i++) {
            const U &u = us[i];
            iounit &io = n->iou[i];
            io.offset = u.off;
            io.len = u.len;
            io.flags = u.flags;
            if (!u.data)
                continue;
            io.iodesc = &n->iodesc[d];
            for (u32 done = 0; done < u.len; d++) {
                u32 l = u.piece ? std::min(u.piece, u.len - done) : u.len;
                /* Reads land in dst unit after unit; writes come from src at their offset. */
                const u8 *w = u.from ? u.from + done : src_at(u.off) + done;
                n->iodesc[d].addr = dst ? (u64)(uintptr_t)(dst + at) : (u64)(uintptr_t)w;
                n->iodesc[d].len = l;
                done += l;
                at += l;
            }
        }
        return n;
    }
    /* The test's source bytes: src mirrors the first DUs' offsets. */
    u8 *src_at(u64 off) { return src.data() + off % src.size(); }
    void fill(u64 off, u32 len, u8 salt)
    {
        for (u32 i = 0; i < len; i++)
            src_at(off)[i] = pat(off + i, salt);
    }
    /* Submits synchronously and returns the nio; its errno in *rc. */
    int sync(u32 op, const std::vector<U> &us, u32 flags = 0, u8 *dst = nullptr, nio **keep = nullptr)
    {
        nio *n = make(op, us, flags, dst);
        if (!n)
            return -999;
        int rc = ndm_submit_io(n, 0);
        if (keep)
            *keep = n;
        else
            ndm_put_io(n);
        return rc;
    }
    u64 off(u32 du, u32 wb, u32 li = 0, u32 byte = 0)
    {
        return du * zone.du_size + wb * zone.wb_row + li * 512ull + byte;
    }
    /* Op 3 of whole write buffers: the B bytes each holds. */
    int write_wbs(u32 du, u32 first, u32 n, u8 salt)
    {
        std::vector<U> us;
        for (u32 w = first; w < first + n; w++) {
            fill(off(du, w), (u32)B, salt);
            us.push_back({off(du, w), (u32)B, 0, true, 16384});
        }
        return sync(NIO_OP_WRITE, us);
    }
    /* A delayed write of op (1 or 2): its DW-Start, DW-Write and DW-Commit
     * nios, each of which must succeed. */
    void delayed(u32 op, u64 wb_off, const std::vector<U> &writes)
    {
        ASSERT_EQ(sync(op, {{wb_off, (u32)zone.wb_row, IOU_FLAG_DW_START, false}}), 0);
        std::vector<U> us = writes;
        for (U &u : us)
            u.flags |= IOU_FLAG_DW_WRITE;
        ASSERT_EQ(sync(op, us), 0);
        ASSERT_EQ(sync(op, {{wb_off, (u32)zone.wb_row, IOU_FLAG_DW_COMMIT, false}}), 0);
    }
    int read(u64 o, u32 len, u8 *dst, nio **keep = nullptr) { return sync(NIO_OP_READ, {{o, len}}, 0, dst, keep); }
    u32 pool_free()
    {
        std::vector<void *> got;
        while (void *b = dbh_alloc_dma_mem(st, 4096))
            got.push_back(b);
        for (void *b : got)
            dbh_free_dma_mem(st, b);
        return (u32)got.size();
    }
    std::string knob_at(u32 du, u32 col, std::vector<std::string> tail, const char *name, bool before = false)
    {
        const ndm_scb_col &k = dus[du].col[col];
        std::vector<std::string> a = {std::to_string(k.slice), std::to_string(k.channel), std::to_string(k.subchannel)};
        if (before)
            a.insert(a.begin(), tail.front()), tail.erase(tail.begin());
        a.insert(a.end(), tail.begin(), tail.end());
        std::string err;
        EXPECT_EQ(hw_knob_set(card.pc.card, name, a, &err), 0) << name << ": " << err;
        return err;
    }
    void knob_off(const char *name)
    {
        std::string err;
        EXPECT_EQ(hw_knob_set(card.pc.card, name, {"off"}, &err), 0) << err;
    }
    size_t doorbells() { return hw_gen3_doorbells(card.pc.card).size(); }
    size_t lines_with(const std::string &text)
    {
        size_t n = 0;
        for (const std::string &l : plat_dmesg_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    u64 B = 0;
    std::vector<u8> src;
};

/* Each op's stored bytes read back byte-equal through op 0, at whole write
 * buffers, sector and byte offsets, partial sectors and several units to a
 * request; reads starting inside a sector get exactly their bytes. */
TEST_F(Nio, EveryOpsStoredBytesReadBackThroughOpZero)
{
    /* Expected bytes by zone offset. */
    std::map<u64, u8> want;
    auto expect_range = [&](u64 o, u32 len) {
        for (u32 i = 0; i < len; i++)
            want[o + i] = src_at(o)[i];
    };
    /* Op 3: two write buffers of DU 1 in one request, a pass each. */
    plat_dmesg_clear();
    ASSERT_EQ(write_wbs(1, 0, 2, 0x31), 0);
    EXPECT_EQ(lines_with("INFO. Resubmit SB iou = 1 total = 2"), 1u);
    expect_range(off(1, 0), (u32)B);
    expect_range(off(1, 1), (u32)B);

    /* Op 2 on DU 2: sectors, runs and a partial sector, in descriptors of
     * whole sectors. */
    const std::vector<U> dw2 = {{off(2, 0, 0), 512},        {off(2, 0, 1), 1024},
                                {off(2, 0, 8), 4096, 0, true, 1024}, {off(2, 0, 17), 2560},
                                {off(2, 0, 40), 300},       {off(2, 0, 64), 8192, 0, true, 4096},
                                {off(2, 0, 232), 4096}};
    for (const U &u : dw2) {
        fill(u.off, u.len, 0x52);
        expect_range(u.off, u.len);
    }
    delayed(NIO_OP_DW, off(2, 0), dw2);

    /* Op 1 on DU 3: each descriptor's first S bytes at its offset and at
     * offset + S. */
    const std::vector<U> dw1 = {{off(3, 0, 0), 1024}, {off(3, 0, 4), 2048, 0, true, 1024}, {off(3, 0, 16), 1024}};
    for (const U &u : dw1) {
        fill(u.off, u.len, 0x13);
        for (u32 d = 0; d < u.len; d += 1024)
            for (u32 i = 0; i < 512; i++)
                want[u.off + d + i] = want[u.off + d + 512 + i] = src_at(u.off)[d + i];
    }
    delayed(NIO_OP_DW_DOUBLE, off(3, 0), dw1);

    struct R {
        u64 off;
        u32 len;
    };
    const R reads[] = {
        {off(1, 0), (u32)B},         {off(1, 1), (u32)B},         {off(1, 0, 24), 4096},
        {off(1, 0, 9), 512},         {off(1, 0, 20), 300},        {off(1, 0, 30, 100), 700},
        {off(1, 0, 70, 37), 5000},   {off(1, 1, 239, 511), 1},    {off(2, 0, 0), 512},
        {off(2, 0, 1), 1024},        {off(2, 0, 8), 4096},        {off(2, 0, 9, 200), 3000},
        {off(2, 0, 17), 2560},       {off(2, 0, 40), 300},        {off(2, 0, 64), 8192},
        {off(2, 0, 232, 1), 4095},   {off(3, 0, 0), 1024},        {off(3, 0, 4), 2048},
        {off(3, 0, 16, 256), 768},
    };
    std::vector<u8> dst(B + 64);
    for (const R &r : reads) {
        SCOPED_TRACE(testing::Message() << "read of " << r.len << " at " << std::hex << r.off);
        memset(dst.data(), 0xEE, dst.size());
        nio *n = nullptr;
        ASSERT_EQ(read(r.off, r.len, dst.data(), &n), 0);
        EXPECT_EQ(n->status, 0u);
        ndm_put_io(n);
        u32 bad = 0;
        for (u32 i = 0; i < r.len; i++)
            bad += dst[i] != want.at(r.off + i);
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(dst[r.len], 0xEE) << "a byte past the read";
    }

    /* The small reads as the units of one request: one pass, each unit's
     * bytes after the last one's. */
    std::vector<U> us;
    u32 total = 0;
    for (const R &r : reads)
        if (r.len < B) {
            us.push_back({r.off, r.len});
            total += r.len;
        }
    std::vector<u8> all(total + 1, 0xEE);
    ASSERT_EQ(sync(NIO_OP_READ, us, 0, all.data()), 0);
    u32 at = 0, bad = 0;
    for (const U &u : us)
        for (u32 i = 0; i < u.len; i++)
            bad += all[at++] != want.at(u.off + i);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(all[total], 0xEE);
}

/* A read of exactly B goes in one pass; one unit more needs a second, and
 * the chain is resubmitted once for it. */
TEST_F(Nio, ReadsLongerThanAPassResubmitTheChain)
{
    ASSERT_EQ(write_wbs(1, 0, 2, 0x44), 0);
    /* Units of 4 KiB, the last one of big bytes: a pass ends before a unit
     * that does not fit what is left of it. */
    struct Case {
        u32 units, big;
        const char *line;               /* the one resubmission's, or none */
    } cases[] = {{30, 4096, nullptr}, {31, 4096, "iou = 30 total = 31"}, {30, 8192, "iou = 29 total = 30"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " units, the last of " << c.big);
        plat_dmesg_clear();
        std::vector<U> us;
        for (u32 i = 0; i < c.units; i++)
            us.push_back(i + 1 < c.units ? U{off(1, 0, i * 8), 4096} : U{off(1, 1), c.big});
        std::vector<u8> dst(c.units * 4096 + c.big);
        ASSERT_EQ(sync(NIO_OP_READ, us, 0, dst.data()), 0);
        u32 at = 0;
        for (u32 i = 0; i < c.units; at += us[i].len, i++)
            EXPECT_EQ(0, memcmp(dst.data() + at, src_at(us[i].off), us[i].len)) << "unit " << i;
        EXPECT_EQ(lines_with("Resubmit SB"), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(lines_with("<7>SN " + std::string(ndm_sn(&dev)) + ": INFO. Resubmit SB " + c.line), 1u);
        }
    }
}

/* An erase nio erases the block on every column and counts one program or
 * erase on each; the erase flags reach the builder as its mode. */
TEST_F(Nio, EraseEmptiesTheBlockAndItsFlagsSelectTheColumns)
{
    std::vector<u8> dst(4096);
    ASSERT_EQ(write_wbs(4, 0, 1, 0x66), 0);
    ASSERT_EQ(read(off(4, 0), 4096, dst.data()), 0);
    const u32 ec = ndm_get_ec_count(&zone, (s64)off(4, 0));
    ASSERT_EQ(sync(NIO_OP_ERASE, {{off(4, 0), (u32)zone.eb_row, 0, false}}), 0);
    EXPECT_EQ(ndm_get_ec_count(&zone, (s64)off(4, 0)), ec + 1);
    EXPECT_EQ(read(off(4, 0), 4096, dst.data()), -ENODATA);
    for (u32 c = 0; c < 8; c++)
        EXPECT_EQ(standin_pe_count(dus[4].col[c].abs_sch, dus[4].first_eb), 1u) << c;

    /* Column 2 marked 5, column 4 marked 3: flag 1 skips every bad column,
     * flag 5 those marked 5, both together the union (mode 0x300). */
    struct Case {
        u32 du, flags, skipped;
    } cases[] = {{5, 0, 0},
                 {6, NIO_FLAG_SKIP_BB, 0x14},
                 {7, NIO_FLAG_ERASE_MODE2, 0x04},
                 {3, NIO_FLAG_SKIP_BB | NIO_FLAG_ERASE_MODE2, 0x14}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        const ndm_scb &du = dus[c.du];
        standin_mark_bad(du.col[2].slice, du.col[2].channel, du.col[2].subchannel, du.first_eb, 5);
        standin_mark_bad(du.col[4].slice, du.col[4].channel, du.col[4].subchannel, du.first_eb, 3);
        ASSERT_EQ(sync(NIO_OP_ERASE, {{off(c.du, 0), (u32)zone.eb_row, 0, false}}, c.flags), 0);
        for (u32 col = 0; col < 8; col++)
            EXPECT_EQ(standin_pe_count(du.col[col].abs_sch, du.first_eb), c.skipped & (1u << col) ? 0u : 1u) << col;
    }
}

/* What the card reports reaches the request as its block status and errno,
 * and the unit's status bytes name the column. */
TEST_F(Nio, CardFaultsGiveTheRequestsErrno)
{
    struct Case {
        const char *name;
        u32 du;
        std::function<void()> setup;
        std::function<int(nio **)> run;
        int rc;
        u32 status;
        u32 col;                        /* of the unit status byte, or 8: none set */
    };
    std::vector<u8> dst(4096);
    auto rd = [&](u32 du) { return [&, du](nio **n) { return read(off(du, 0), 4096, dst.data(), n); }; };
    const Case cases[] = {
        {"never written", 1, [] {}, rd(1), -ENODATA, BLK_ERASEDB, 0},
        {"a write that skipped column 3",
         2,
         [&] {
             fill(off(2, 0), 4096, 0x21);
             nio *w = make(NIO_OP_WRITE, {{off(2, 0), 4096}});
             w->iou[0].flags2 = IOU_FLAG2_SKIP_MASK;
             w->iou[0].skip_mask = 1u << 6;
             ASSERT_EQ(ndm_submit_io(w, 0), 0);
             EXPECT_EQ(w->iou[0].skip_mask, 3u << 6) << "widened to both planes";
             ndm_put_io(w);
         },
         rd(2), -EIO, BLK_PART_ERASEDB, 3},
        {"uncorrectable",
         3,
         [&] {
             ASSERT_EQ(write_wbs(3, 0, 1, 1), 0);
             knob_at(3, 5, {"0", "31"}, "sb-ue");
         },
         rd(3), -EIO, BLK_STATUS_UE, 5},
        {"corrected",
         4,
         [&] {
             ASSERT_EQ(write_wbs(4, 0, 1, 2), 0);
             knob_at(4, 1, {"0", "31", "bits=5"}, "sb-ce");
         },
         rd(4), 0, 0, 8},
        {"program failure, op 3", 5, [&] { knob_at(5, 6, {"page", "0"}, "sb-prog-fail", true); },
         [&](nio **n) {
             fill(off(5, 0), (u32)B, 3);
             return sync(NIO_OP_WRITE, {{off(5, 0), (u32)B}}, 0, nullptr, n);
         },
         -ETIMEDOUT, BLK_BB, 6},
        {"early write termination to ALT1, op 2",
         6,
         [&] {
             ASSERT_EQ(sync(NIO_OP_ALT_SET, {{off(6, 1), (u32)zone.wb_row, 0, false},
                                             {off(6, 2), (u32)zone.wb_row, 0, false}}),
                       0);
             ASSERT_EQ(sync(NIO_OP_DW, {{off(6, 0), (u32)zone.wb_row, IOU_FLAG_DW_START, false}}), 0);
             fill(off(6, 0), 4096, 4);
             ASSERT_EQ(sync(NIO_OP_DW, {{off(6, 0), 4096, IOU_FLAG_DW_WRITE}}), 0);
             knob_at(6, 0, {}, "sb-ewt");
         },
         [&](nio **n) {
             return sync(NIO_OP_DW, {{off(6, 0), (u32)zone.wb_row, IOU_FLAG_DW_COMMIT, false}}, 0, nullptr, n);
         },
         0, BLK_EWT_ALT1_USED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        if (HasFatalFailure())
            return;
        plat_dmesg_clear();
        nio *n = nullptr;
        EXPECT_EQ(c.run(&n), c.rc);
        ASSERT_NE(n, nullptr);
        /* A corrected entry changes nothing, and so shows as an entry with
         * no status. */
        EXPECT_EQ(lines_with("CRITICAL. invalid error sb:"), c.col == 8 ? 1u : 0u);
        EXPECT_EQ(n->status, c.status);
        EXPECT_EQ(ndm_is_blkstatus_scan_needed(n), c.status ? 1 : 0);
        const bool erased = c.status == BLK_ERASEDB || c.status == BLK_PART_ERASEDB;
        for (u32 b = 0; b < NIO_UNIT_STATUS_BYTES; b++) {
            if (b != c.col && !erased) {
                EXPECT_EQ(n->iou[0].status[b], 0u) << "status byte " << b;
            }
        }
        if (c.col < 8) {
            EXPECT_EQ(n->iou[0].pstatus[0] & IOU_PST_STATUS, c.status);
            EXPECT_NE(n->iou[0].status[c.col], 0u);
        } else {
            EXPECT_EQ(n->iou[0].pstatus[0], 0u);
        }
        ndm_put_io(n);
        for (const char *k : {"sb-ue", "sb-ce", "sb-prog-fail", "sb-ewt"})
            knob_off(k);
    }
}

/* Requests are checked when taken, counted when taken and returned, and a
 * request that cannot be had says so. */
TEST_F(Nio, RequestsAreCheckedAndCountedWhenTaken)
{
    struct Case {
        const char *name;
        iorp rp;
        int rc;
        const char *line;
    } cases[] = {
        {"op 8", {8, 0, 1, 0, 0, 0, 0}, -EINVAL, "Invalid opcode (8)"},
        {"no units", {0, 0, 0, 0, 0, 0, 0}, -EINVAL, "Invalid parameters "},
        {"negative descriptors", {0, 0, 1, -1, 0, 0, 0}, -EINVAL, "Invalid parameters "},
        {"negative private area", {0, 0, 1, 0, -1, 0, 0}, -EINVAL, "Invalid parameters "},
    };
    auto ctr = [&](u32 i) { return mp_ctr_get_val(card_ctr(&dev, i)); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool early : {false, true}) {
            plat_dmesg_clear();
            iorp rp = c.rp;
            nio *n = (nio *)1;
            EXPECT_EQ(early ? ndm_get_early_io(&zone, &rp, &n) : ndm_get_io(&zone, &rp, &n), c.rc);
            EXPECT_EQ(n, nullptr);
            EXPECT_TRUE(plat_dmesg_has(c.line));
            EXPECT_TRUE(plat_dmesg_has("Invalid nio request"));
        }
    }
    const u64 gets = ctr(CARD_CTR_GETS), puts = ctr(CARD_CTR_PUTS), egets = ctr(CARD_CTR_EARLY_GETS),
              eputs = ctr(CARD_CTR_EARLY_PUTS), fails = ctr(CARD_CTR_GET_FAILS), efails = ctr(CARD_CTR_EARLY_FAILS);
    iorp rp{NIO_OP_READ, 8192, 2, 3, 64, 0, 0};
    nio *n = nullptr, *e = nullptr;
    ASSERT_EQ(ndm_get_io(&zone, &rp, &n), 0);
    ASSERT_EQ(ndm_get_early_io(&zone, &rp, &e), 0);
    for (nio *x : {n, e}) {
        EXPECT_EQ(x->cnt, 2);
        EXPECT_EQ(x->sect_sz, 512u);
        EXPECT_EQ(x->zone, &zone);
        EXPECT_EQ((u8 *)x->iodesc, (u8 *)(x->iou + 2));
        EXPECT_EQ((u8 *)x->priv, (u8 *)(x->iodesc + 3));
    }
    ndm_put_io(n);
    ndm_put_early_io(e);
    EXPECT_EQ(ctr(CARD_CTR_GETS), gets + 1);
    EXPECT_EQ(ctr(CARD_CTR_PUTS), puts + 1);
    EXPECT_EQ(ctr(CARD_CTR_EARLY_GETS), egets + 1);
    EXPECT_EQ(ctr(CARD_CTR_EARLY_PUTS), eputs + 1);
    for (bool early : {false, true}) {
        plat_dmesg_clear();
        plat_fail_add({PLAT_FAIL_MEMPOOL, 1, 0, "", 1});
        EXPECT_EQ(early ? ndm_get_early_io(&zone, &rp, &n) : ndm_get_io(&zone, &rp, &n), -ENOMEM);
        plat_fail_clear();
        EXPECT_TRUE(plat_dmesg_has("Failed to allocate NIO"));
    }
    EXPECT_EQ(ctr(CARD_CTR_GET_FAILS), fails + 1);
    EXPECT_EQ(ctr(CARD_CTR_EARLY_FAILS), efails + 1);
}

/* An entry goes to the units whose range holds its offset, into the status
 * byte of its column, and the request takes the highest status. */
TEST_F(Nio, ErrorsGoToTheUnitsThatHoldTheirOffset)
{
    ASSERT_EQ(write_wbs(1, 0, 1, 0x19), 0);
    knob_at(1, 5, {"0", "0"}, "sb-ue");
    std::vector<u8> dst(3 * 4096);
    nio *n = nullptr;
    EXPECT_EQ(sync(NIO_OP_READ, {{off(1, 0, 0), 4096}, {off(1, 0, 8), 4096}, {off(1, 0, 5), 512}}, 0, dst.data(), &n),
              -EIO);
    EXPECT_EQ(n->status, (u32)BLK_STATUS_UE);
    EXPECT_EQ(n->iou[0].status[5], BLK_STATUS_UE);
    /* Unit 2's sector lies in unit 0 too: both units take both reads'
     * entries, the second finding the first. */
    for (u32 u : {0u, 2u})
        EXPECT_EQ(n->iou[u].pstatus[0], BLK_STATUS_UE | 5u << IOU_PST_COL_SHIFT | IOU_PST_SEEN) << u;
    EXPECT_EQ(n->iou[1].pstatus[0], 0u) << "the next row was read whole";
    EXPECT_EQ(0, memcmp(dst.data() + 4096, src_at(off(1, 0, 8)), 4096));
    EXPECT_EQ(n->iou[2].status[5], BLK_STATUS_UE) << "the same sector again";
    for (u32 b = 0; b < NIO_UNIT_STATUS_BYTES; b++)
        if (b != 5) {
            EXPECT_EQ(n->iou[0].status[b] | n->iou[1].status[b] | n->iou[2].status[b], 0) << b;
        }
    ndm_put_io(n);
    knob_off("sb-ue");
}

/* A fix-up only runs the write-buffer cache's fix-up and nothing else; a
 * fix-up first runs it once before the request's own commands. */
TEST_F(Nio, EraseUnitFixUpsRunOnceAndAloneWhenAskedAlone)
{
    std::vector<u8> dst(4096);
    mark_resources();
    const u32 pool = pool_free();
    const size_t rung = doorbells();
    ASSERT_EQ(sync(NIO_OP_READ, {{off(1, 0), 4096}}, NIO_FLAG_WLC_ONLY, dst.data()), 0);
    EXPECT_EQ(standin_eu_fixups(), 1u);
    EXPECT_EQ(doorbells(), rung);
    EXPECT_EQ(pool_free(), pool);
    expect_nothing_left();
    EXPECT_EQ(sync(NIO_OP_READ, {{off(1, 0), 4096}}, NIO_FLAG_WLC_FIXUP, dst.data()), -ENODATA);
    EXPECT_EQ(standin_eu_fixups(), 2u);
    EXPECT_GT(doorbells(), rung);
}

/* A synchronous submitter that gets a signal while the card holds its
 * request goes on waiting until the completion. */
TEST_F(Nio, SignalledSynchronousSubmitterWaitsForTheCompletion)
{
    ASSERT_EQ(write_wbs(1, 0, 1, 0x77), 0);
    std::vector<u8> dst(8192, 0);
    nio *n = make(NIO_OP_READ, {{off(1, 0), 8192}}, 0, dst.data());
    hw_sb_pause(card.pc.card, true);
    std::atomic<task_struct *> task{nullptr};
    std::atomic<bool> returned{false};
    std::atomic<int> rc{-999};
    const size_t rung = doorbells();
    std::thread t([&] {
        task = current;
        rc = ndm_submit_io(n, 0);
        plat_task_set_signal(current, false);
        returned = true;
    });
    ASSERT_TRUE(ztc_wait_for([&] { return task.load() && doorbells() > rung; }, 10000));
    plat_task_set_signal(task.load(), true);
    /* The card still holds the request: nothing may return before it answers. */
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(n->done, 0u);
    hw_sb_pause(card.pc.card, false);
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(n->done, 1u);
    EXPECT_EQ(0, memcmp(dst.data(), src_at(off(1, 0)), 8192));
    ndm_put_io(n);
}

/* An early request that asks for pre-allocation keeps its chain and bounce
 * buffer across submissions until it is returned; without a chain to spare
 * it still comes, without one. A unit with the caller's mapped buffer needs
 * no bounce buffer. */
TEST_F(Nio, PreAllocatedAndPreMappedRequests)
{
    ASSERT_EQ(write_wbs(1, 0, 1, 0x5C), 0);
    std::vector<u8> dst(8192);
    mark_resources();
    const u32 pool = pool_free();
    iorp rp{NIO_OP_READ, 4096, 1, 1, 0, 0, IORP_FLAG_PREALLOC};
    nio *n = nullptr;
    ASSERT_EQ(ndm_get_early_io(&zone, &rp, &n), 0);
    EXPECT_EQ(rp.sect_sz, 512u);
    ASSERT_NE(n->sb, nullptr);
    EXPECT_TRUE(n->flags & NIO_FLAG_PREALLOC);
    EXPECT_TRUE(n->sb->sb_state & SB_STATE_NIO);
    EXPECT_EQ(pool_free(), pool - 1);
    superbuf *chain = n->sb;
    n->iou[0].iodesc = n->iodesc;
    n->iodesc[0].len = 4096;
    for (u32 li : {0u, 8u}) {
        n->iou[0].offset = off(1, 0, li);
        n->iou[0].len = 4096;
        n->iodesc[0].addr = (u64)(uintptr_t)dst.data();
        ASSERT_EQ(ndm_submit_io(n, 0), 0);
        EXPECT_EQ(n->sb, chain);
        EXPECT_EQ(0, memcmp(dst.data(), src_at(off(1, 0, li)), 4096)) << li;
    }
    ndm_put_early_io(n);
    EXPECT_EQ(pool_free(), pool);
    expect_nothing_left();

    /* Every internal superbuffer held: the request comes without a chain. */
    std::vector<superbuf *> held;
    for (superbuf *sb; !get_early_sb(dev.sb_ctl, 0, 1, &sb, 0, 0);)
        held.push_back(sb);
    ASSERT_GT(held.size(), 500u);
    plat_dmesg_clear();
    rp.flags = IORP_FLAG_PREALLOC;
    ASSERT_EQ(ndm_get_early_io(&zone, &rp, &n), 0);
    EXPECT_EQ(n->sb, nullptr);
    EXPECT_EQ(n->bounce, nullptr);
    EXPECT_FALSE(n->flags & NIO_FLAG_PREALLOC);
    EXPECT_FALSE(rp.flags & IORP_FLAG_PREALLOC);
    EXPECT_TRUE(plat_dmesg_has("ndm_get_early_io : Failed to Pre allocate SB for NIO"));
    for (superbuf *sb : held)
        put_early_sb(dev.sb_ctl, sb);
    n->iou[0].offset = off(1, 0, 16);
    n->iou[0].len = 4096;
    n->iou[0].iodesc = n->iodesc;
    n->iodesc[0] = {(u64)(uintptr_t)dst.data(), 4096, 0};
    ASSERT_EQ(ndm_submit_io(n, 0), 0);
    EXPECT_EQ(0, memcmp(dst.data(), src_at(off(1, 0, 16)), 4096));
    ndm_put_early_io(n);

    /* The caller's own mapping: the card writes there directly. */
    std::vector<u8> raw(8192 + 128);
    u8 *mine = (u8 *)(((uintptr_t)raw.data() + 127) & ~(uintptr_t)127);
    nio_dmapair pair{(u64)(uintptr_t)mine, (u64)dbh_get_dma_addr(st, mine, 8192, 0)};
    nio *m = make(NIO_OP_READ, {{off(1, 0, 24), 4096, IOU_FLAG_PCI_MAPPED, false},
                                {off(1, 0, 32), 4096, IOU_FLAG_PCI_MAPPED, false}});
    m->dmabuf = &pair;
    ASSERT_EQ(ndm_submit_io(m, 0), 0);
    EXPECT_EQ(0, memcmp(mine, src_at(off(1, 0, 24)), 8192));
    EXPECT_EQ(pool_free(), pool);
    ndm_put_io(m);
    dbh_put_dma_addr(st, (dma_addr_t)pair.dma, 8192, 0);
}

using NioDeath = Nio;

TEST_F(NioDeath, AltSetOfThreeUnitsStopsTheHost)
{
    EXPECT_DEATH(sync(NIO_OP_ALT_SET, {{off(1, 1), (u32)zone.wb_row, 0, false},
                                       {off(1, 2), (u32)zone.wb_row, 0, false},
                                       {off(1, 3), (u32)zone.wb_row, 0, false}}),
                 "BUG: failure at .*nio_gen_set_alt");
}

/* Requests the builders could not carry safely are refused before anything
 * is built, and a request that fails on its way gives back its chain, its
 * bounce buffer and its flags. */
TEST_F(Nio, RefusedOrFailedRequestsGiveBackWhatTheyHeld)
{
    std::vector<u8> dst(2 * B);
    fill(off(1, 0), (u32)B, 9);
    fill(off(1, 1), 4096, 9);
    struct Case {
        const char *name;
        u32 op;
        std::vector<U> units;
        int rc;
        bool reaches_card;
    };
    std::vector<U> over;
    /* 33 units of 4 KiB: inside their write buffers, past the pool buffer. */
    for (u32 i = 0; i < 33; i++)
        over.push_back({off(2, i / 16, i % 16 * 8), 4096, IOU_FLAG_DW_WRITE});
    const Case cases[] = {
        {"a read unit longer than a pass", NIO_OP_READ, {{off(1, 0), (u32)B + 1}}, -EINVAL, false},
        {"a write unit longer than a pass", NIO_OP_WRITE, {{off(1, 0), (u32)B + 512}}, -EINVAL, false},
        {"delayed-write copies past the pool buffer", NIO_OP_DW, over, -EINVAL, false},
        {"a 1100-byte descriptor the write builder refuses", NIO_OP_DW, {{off(2, 0), 1100, IOU_FLAG_DW_WRITE}},
         -EINVAL, false},
        {"a second pass the write builder refuses", NIO_OP_WRITE, {{off(1, 0), (u32)B}, {off(1, 1), 1100}}, -EIO,
         true},
        {"delayed-write data without descriptors", NIO_OP_DW_DOUBLE,
         {{off(2, 0), 1024, IOU_FLAG_DW_WRITE | IOU_FLAG_PCI_MAPPED, false}}, -EINVAL, false},
        {"op 4 has no builder", 4, {{off(3, 0), 4096, 0, false}}, -ENOSYS, false},
        {"nor has op 7", 7, {{off(3, 0), 4096, 0, false}}, -ENOSYS, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mark_resources();
        const u32 pool = pool_free();
        const size_t rung = doorbells();
        nio *n = make(c.op, c.units, 0, c.op == NIO_OP_READ ? dst.data() : nullptr);
        superbuf *before = n->sb;
        EXPECT_EQ(ndm_submit_io(n, 0), c.rc);
        EXPECT_EQ(before, nullptr);
        EXPECT_EQ(n->sb, nullptr);
        EXPECT_EQ(n->bounce, nullptr);
        EXPECT_EQ(n->inflight, 0u);
        EXPECT_EQ(n->busy, 0u);
        EXPECT_EQ(doorbells() > rung, c.reaches_card);
        ndm_put_io(n);
        EXPECT_EQ(pool_free(), pool);
        expect_nothing_left();
    }

    /* The test holds every pool buffer. No bounce buffer for the first
     * pass: -ENOMEM, and the chain goes back. */
    std::vector<void *> held;
    while (void *b = dbh_alloc_dma_mem(st, 4096))
        held.push_back(b);
    mark_resources();
    const size_t rung = doorbells();
    EXPECT_EQ(sync(NIO_OP_READ, {{off(1, 0), 4096}}, 0, dst.data()), -ENOMEM);
    EXPECT_EQ(doorbells(), rung);
    expect_nothing_left();

    /* None for the second: a first pass in the caller's own mapping, ended
     * by the chain's room (384 one-sector units fill its two superbuffers),
     * then a unit through a bounce buffer. The request completes with -EIO
     * and gives everything back. */
    std::vector<U> us;
    for (u32 i = 0; i < 384; i++)
        us.push_back({off(1, i / 240, i % 240), 256, IOU_FLAG_PCI_MAPPED, false});
    us.push_back({off(1, 1, 100), 256});
    std::vector<u8> raw(384 * 256 + 128);
    u8 *mine = (u8 *)(((uintptr_t)raw.data() + 127) & ~(uintptr_t)127);
    nio_dmapair pair{(u64)(uintptr_t)mine, (u64)dbh_get_dma_addr(st, mine, 384 * 256, 0)};
    nio *n = make(NIO_OP_READ, us, 0, dst.data());
    n->dmabuf = &pair;
    plat_dmesg_clear();
    mark_resources();
    EXPECT_EQ(ndm_submit_io(n, 0), -EIO);
    EXPECT_EQ(lines_with("Resubmit SB iou = 384 total = 385"), 1u);
    EXPECT_EQ(n->sb, nullptr);
    EXPECT_EQ(n->bounce, nullptr);
    EXPECT_EQ(n->inflight, 0u);
    EXPECT_EQ(n->busy, 0u);
    expect_nothing_left();
    ndm_put_io(n);
    dbh_put_dma_addr(st, (dma_addr_t)pair.dma, 384 * 256, 0);
    for (void *b : held)
        dbh_free_dma_mem(st, b);
}

/* Over card folders: a power loss the card raises drops its power, and the
 * drive comes up again on the folder as the cut leaves it. */
class NioCut : public Nio {
protected:
    void SetUp() override
    {
        root = ztc_make_temp_dir("nio_cut");
        hw_set_power_cut_hook([](const hw_card *c) { hw_card_set_power(const_cast<hw_card *>(c), false); });
        fresh_folder();
        Nio::SetUp();
    }
    void TearDown() override
    {
        Nio::TearDown();
        hw_set_power_cut_hook(nullptr);
        ztc_remove_tree(root);
    }
    void fresh_folder()
    {
        card_dir = root + "/card" + std::to_string(folders++);
        std::string err;
        ASSERT_EQ(hw_mkcard(card_dir, {0x50, 1u, {}, {}}, &err), 0) << err;
    }
    /* The host goes with the power; the folder is closed as the cut leaves
     * it, opened again and the drive started. */
    void power_cycle()
    {
        card_end = HW_END_RUNNING;
        Nio::TearDown();
        card_end = HW_END_STOP;
        Nio::SetUp();
    }

    /* An asynchronous request's end, kept in its private area. */
    struct Done {
        std::atomic<int> state;
        int rc;
    };
    static void on_end(nio *n, int rc)
    {
        Done *d = (Done *)n->priv;
        d->rc = rc;
        d->state.store(1, std::memory_order_release);
    }
    /* Submits asynchronously and waits for the end or the card's power to
     * go: the errno, or kCut with the request left to the test. */
    static constexpr int kCut = -100000;
    int submit(u32 op, const std::vector<U> &us)
    {
        nio *n = make_async(op, us);
        if (ndm_submit_io(n, 0)) {
            ndm_put_io(n);
            return -1;
        }
        Done *d = (Done *)n->priv;
        while (!d->state.load(std::memory_order_acquire)) {
            if (!hw_card_powered(card.pc.card)) {
                std::lock_guard<std::mutex> g(mu);
                abandoned.push_back(n);
                return kCut;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        int rc = d->rc;
        ndm_put_io(n);
        return rc;
    }
    nio *make_async(u32 op, const std::vector<U> &us)
    {
        s32 nb = 0;
        for (const U &u : us)
            nb += u.data;
        iorp rp{op, 0, (s32)us.size(), nb, (s32)sizeof(Done), 0, 0};
        nio *n = nullptr;
        EXPECT_EQ(ndm_get_io(&zone, &rp, &n), 0);
        s32 d = 0;
        for (size_t i = 0; i < us.size(); i++) {
            n->iou[i].offset = us[i].off;
            n->iou[i].len = us[i].len;
            n->iou[i].flags = us[i].flags;
            if (us[i].data) {
                n->iou[i].iodesc = &n->iodesc[d];
                n->iodesc[d++] = {(u64)(uintptr_t)us[i].from, us[i].len, 0};
            }
        }
        new (n->priv) Done{};
        n->end_io = on_end;
        return n;
    }

    struct Acked {
        u64 off;
        u32 len;
        u8 salt;
    };
    void ack(u64 o, u32 len, u8 salt)
    {
        std::lock_guard<std::mutex> g(mu);
        acked.push_back({o, len, salt});
    }
    static std::vector<u8> bytes(u64 o, u32 len, u8 salt)
    {
        std::vector<u8> b(len);
        for (u32 i = 0; i < len; i++)
            b[i] = pat(o + i, salt);
        return b;
    }

    std::string root;
    u32 folders = 0;
    std::mutex mu;
    std::vector<Acked> acked;
    std::vector<nio *> abandoned;
};

/* A cut at a chosen column of a program while two threads stream op-3
 * writes and op-2 delayed writes: what was acknowledged reads back, the
 * cut write's sectors read their new bytes or fail, and no card froze. */
TEST_F(NioCut, PowerCutKeepsEveryAcknowledgedUnit)
{
    enum Kind { OP3, OP2 };
    struct Case {
        const char *name;
        Kind kind;
        u32 cut_after;
    } cases[] = {{"op 3, column 0", OP3, 0}, {"op 3, column 3", OP3, 3}, {"op 3, column 7", OP3, 7},
                 {"op 2 DW-Commit, column 1", OP2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) {
            card_end = HW_END_STOP;
            Nio::TearDown();
            fresh_folder();
            Nio::SetUp();
        }
        acked.clear();
        abandoned.clear();
        std::atomic<bool> armed{false};
        std::atomic<u32> a_done{0}, b_done{0};
        /* What the cut write carried, once it is the one in flight. */
        std::atomic<u64> cut_off{~0ull};
        std::atomic<u8> cut_salt{0};
        /* Once armed, each stream stops before its next program; the row's
         * kind then goes on alone into the cut, the other stays. */
        std::atomic<u32> parked{0};
        std::atomic<bool> go{false};
        auto gate = [&](Kind k, u64 o, u8 salt) {
            if (!armed.load())
                return hw_card_powered(card.pc.card);
            parked++;
            while (!(go.load() && c.kind == k) && hw_card_powered(card.pc.card))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!hw_card_powered(card.pc.card))
                return false;
            cut_off = o;
            cut_salt = salt;
            return true;
        };
        /* Thread A: whole write buffers of DUs 1 and 2 by op 3. */
        std::thread a([&] {
            for (u32 w = 0; w < 120; w++) {
                u64 o = off(1 + w % 2, w / 2);
                u8 salt = (u8)(0x30 + w);
                std::vector<u8> data = bytes(o, (u32)B, salt);
                if (!gate(OP3, o, salt))
                    return;
                int rc = submit(NIO_OP_WRITE, {{o, (u32)B, 0, true, 0, data.data()}});
                if (rc == kCut)
                    return;
                EXPECT_EQ(rc, 0);
                ack(o, (u32)B, salt);
                a_done++;
            }
        });
        /* Thread B: 4 KiB units of DUs 4 and 5 by op 2, acknowledged at
         * their DW-Commit. */
        std::thread b([&] {
            for (u32 w = 0; w < 120; w++) {
                u64 o = off(4 + w % 2, w / 2);
                u8 salt = (u8)(0x60 + w);
                std::vector<std::vector<u8>> data;
                std::vector<U> units;
                for (u32 i = 0; i < 4; i++) {
                    data.push_back(bytes(o + i * 8192, 4096, salt));
                    units.push_back({o + i * 8192, 4096, IOU_FLAG_DW_WRITE, true, 0, data.back().data()});
                }
                if (submit(NIO_OP_DW, {{o, (u32)zone.wb_row, IOU_FLAG_DW_START, false}}) != 0 ||
                    submit(NIO_OP_DW, units) != 0)
                    return;
                if (!gate(OP2, o, salt))
                    return;
                int rc = submit(NIO_OP_DW, {{o, (u32)zone.wb_row, IOU_FLAG_DW_COMMIT, false}});
                if (rc == kCut)
                    return;
                EXPECT_EQ(rc, 0);
                for (const U &u : units)
                    ack(u.off, u.len, salt);
                b_done++;
            }
        });
        ASSERT_TRUE(ztc_wait_for([&] { return a_done >= 2 && b_done >= 2; }, 10000));
        armed = true;
        ASSERT_TRUE(ztc_wait_for([&] { return parked.load() == 2; }, 10000));
        std::string err;
        ASSERT_EQ(hw_knob_set(card.pc.card, "sb-cut-after", {std::to_string(c.cut_after)}, &err), 0) << err;
        go = true;
        ASSERT_TRUE(ztc_wait_for([&] { return !hw_card_powered(card.pc.card); }, 10000));
        a.join();
        b.join();
        EXPECT_FALSE(sch3_card_frozen(&dev));
        ASSERT_NE(cut_off.load(), ~0ull);
        const u64 cut = cut_off;
        /* Never to be answered: the card lost them with its power. */
        for (nio *n : abandoned)
            ndm_put_io(n);
        power_cycle();

        std::vector<u8> dst(B);
        for (const Acked &k : acked) {
            SCOPED_TRACE(testing::Message() << "acknowledged " << k.len << " at " << std::hex << k.off);
            ASSERT_EQ(read(k.off, k.len, dst.data()), 0);
            EXPECT_EQ(0, memcmp(dst.data(), bytes(k.off, k.len, k.salt).data(), k.len));
        }
        /* The cut write's first row, a sector per column: earlier columns
         * programmed, the cut one torn, later ones never programmed. */
        for (u32 col = 0; col < 8; col++) {
            SCOPED_TRACE(testing::Message() << "cut write, column " << col);
            int rc = read(cut + col * 512, 512, dst.data());
            EXPECT_EQ(rc, col < c.cut_after ? 0 : col == c.cut_after ? -EIO : -ENODATA);
            if (!rc) {
                EXPECT_EQ(0, memcmp(dst.data(), bytes(cut + col * 512, 512, cut_salt).data(), 512));
            }
        }
        EXPECT_FALSE(sch3_card_frozen(&dev));
    }
}

} // namespace
