/* The error queue's drain over entries written into the queue's memory as
 * the card writes them, and the bad-block step of a superbuffer's release. */
#include <algorithm>
#include <cstring>
#include <functional>

#include <chrono>
#include <thread>

#include "comp/sb_comp.h"
#include "err/pelorn_err.h"
#include "gen/gen_erase.h"
#include "gen/gen_read.h"
#include "gen/gen_write.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"
#include "nand/hw_pages.h"
#include "kplat/host.h"
#include "ndm/ndm_req3.h"
#include "ndm/ndm_svc3.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_cmd.h"
#include "sch3_freeze.h"
#include "submit/sb_submit.h"
#include "gen_fixture.h"

namespace {

using sch3_test::eqe;

constexpr u32 kEqEntries = DBH_EQ_BYTES / sizeof(sb_eqe);

class EqDrain : public GenRead {
protected:
    void SetUp() override
    {
        GenRead::SetUp();
        init_be_to_blk_statuses();
        dev.slice_mask = 0xFFF;
        ASSERT_EQ(init_card_ctrs(&dev), 0);
        ASSERT_EQ(init_subchannel_ctrs(&dev), 0);
        tail = (u32)ctl->eq_head;
    }
    void TearDown() override
    {
        cleanup_subchannel_ctrs(&dev);
        cleanup_card_ctrs(&dev);
        GenRead::TearDown();
    }
    /* The card's write of its next entry. */
    void post(const sb_eqe &e)
    {
        ((sb_eqe *)ctl->errq)[tail] = e;
        tail = (tail + 1) % kEqEntries;
    }
    int drain(superbuf *attn = nullptr) { return process_pelorn_errs(&dev, ctl, 0, attn); }
    /* A submitted two-column read of DU 2: per column a reference tag, its
     * flash read (group indices 1 and 4) and a protected transfer. */
    superbuf *submitted_read(u64 at = 0)
    {
        superbuf *sb = chain(1);
        EXPECT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(2, 0, 0) + at, 0x100, 1024, NDM_RQ_PI, 1, 0), 0);
        sb->sb_state |= SB_STATE_SUBMITTED;
        return sb;
    }
    u64 sch_ctr(u32 du, u32 col, u32 ctr)
    {
        const ndm_scb_col &k = zone.du[du].col[col];
        return mp_ctr_get_val(subchannel_ctr(&dev, sch_ctr_block(&dev, k.slice, k.channel, k.subchannel, k.die), ctr));
    }
    u64 card(u32 ctr) { return mp_ctr_get_val(card_ctr(&dev, ctr)); }
    std::string frozen_line(const std::string &detail) { return "Then, replace this card." + detail; }

    u32 tail = 0;
};

TEST_F(EqDrain, HeadRegisterFollowsEveryEntryAndWrapsAfter512)
{
    superbuf *sb = submitted_read();
    const u32 a0 = zone.du[2].col[0].abs_sch;
    /* A flash command that was not executed: SUCCESS, counted, never kept. */
    const sb_eqe ok = eqe(3, a0, 0x2000, 0, 1, 1, sb->sb_no);
    for (u32 n = 0; n < kEqEntries + 3;) {
        u32 batch = std::min(100u, kEqEntries + 3 - n);
        for (u32 i = 0; i < batch; i++)
            post(ok);
        ASSERT_EQ(drain(), 0);
        n += batch;
        EXPECT_EQ(ctl->eq_head, n % kEqEntries);
        EXPECT_EQ(reg(hw_gen3_eq_head), n % kEqEntries);
    }
    EXPECT_EQ(sb->hctx->nerr, 0u);
    EXPECT_EQ(sch_ctr(2, 0, 2056), kEqEntries + 3);
    for (u32 i = 0; i < kEqEntries; i++)
        EXPECT_EQ(sb_eqe_valid(&((sb_eqe *)ctl->errq)[i]), 0u) << "entry " << i << " is taken";
}

TEST_F(EqDrain, AnEntryNotValidStopsTheDrain)
{
    superbuf *sb = submitted_read();
    const u32 a0 = zone.du[2].col[0].abs_sch;
    post(eqe(3, a0, 0x40000000, 0, 1, 1, sb->sb_no));
    post(eqe(3, a0, 0x40000000, 0, 1, 1, sb->sb_no, 0xfe));
    post(eqe(3, a0, 0x40000000, 0, 1, 1, sb->sb_no));
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(ctl->eq_head, 1u);
    EXPECT_EQ(reg(hw_gen3_eq_head), 1u);
    EXPECT_EQ(sb->hctx->nerr, 1u);
    EXPECT_EQ(sb_eqe_valid(&((sb_eqe *)ctl->errq)[1]), 0xfeu) << "left as the card wrote it";
    EXPECT_EQ(sb_eqe_valid(&((sb_eqe *)ctl->errq)[2]), SB_EQE_VALID);
}

/* Each entry of a read: its status, whether it is kept on the superbuffer's
 * list, the subchannel counter it counts in, the erase-unit-log counters
 * and the subchannel's last-error record. */
TEST_F(EqDrain, EntriesAreCountedRecordedAndKept)
{
    const u32 a0 = zone.du[2].col[0].abs_sch, a1 = zone.du[2].col[1].abs_sch;
    struct Case {
        const char *name;
        u32 kind, col, w1, w5, idx;
        u64 at;                         /* into DU 2: write buffer 0 is a log page, 1 is not */
        u32 submit_flags;
        u32 st;
        bool kept;
        u32 ctr, eul36, eul37, eul38;
        int logged;                     /* 1 with the prefix, 2 without */
    };
    const u64 wb1 = zone.wb_row;
    const Case cases[] = {
        {"uncorrectable", 3, 0, 0x40000000, 0, 1, 0, 0, BLK_STATUS_UE, true, 1986, 1, 0, 0, 1},
        {"uncorrectable, not a log page", 3, 0, 0x40000000, 0, 1, wb1, 0, BLK_STATUS_UE, true, 1986, 0, 0, 0, 1},
        {"uncorrectable of a probe", 3, 0, 0x40000000, 0, 1, 0, 1u << 22, BLK_STATUS_UE, false, 1986, 0, 0, 1, 0},
        {"corrected, five bits", 3, 1, 0xC0000005, 0, 4, 0, 0, BLK_CE, true, 2006, 0, 1, 0, 1},
        {"erased", 3, 0, 0x41000000, 0, 1, 0, 0, BLK_ERASEDB, true, 2016, 0, 0, 0, 0},
        {"erased page of a probe", 3, 0, 0x41000000, 0, 1, 0, 1u << 22, BLK_ERASEDB, true, 2016, 0, 0, 0, 0},
        {"read I/O failure", 3, 1, 0x20004000, 0, 4, 0, 0, BLK_IO, true, 1966, 0, 0, 0, 1},
        {"read I/O failure, plain line", 3, 1, 0x20004000, 0, 4, 0, 1u << 6, BLK_IO, true, 1966, 0, 0, 0, 2},
        {"not executed", 3, 0, 0x2000, 0, 1, 0, 0, BLK_SUCCESS, false, 2056, 0, 0, 0, 0},
        /* A timeout the controller cannot report fails the read; no freeze. */
        {"timeout of source 3", 3, 0, 0x2000C000, 0, 1, 0, 0, BLK_UNEXPECTED, true, 2056, 0, 0, 0, 1},
        {"kind 5 erased", 5, 0, 1u << 24, 0, 1, 0, 0, BLK_ERASEDB, true, 1946, 0, 0, 0, 0},
        /* The record names the flash read that the transfer's check blames. */
        {"reference tag on the transfer", 2, 1, 0, 1u << 29, 5, 0, 0, BLK_DIF_REFTAG_ERR, true, 1946, 0, 0, 0, 1},
        {"host-side check, kind 0", 0, 1, 0, 4u << 29, 5, 0, 0, BLK_DIF_CRC_ERR, false, 1946, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_subchannel_ctrs(&dev);
        reset_card_ctrs(&dev);
        superbuf *sb = submitted_read(c.at);
        sb->hctx->submit_flags = c.submit_flags;
        const u32 abs = c.col ? a1 : a0;
        const sb_eqe e = eqe(c.kind, abs, c.w1, c.w5, 1, c.idx, sb->sb_no);
        post(e);
        plat_dmesg_clear();
        ASSERT_EQ(drain(), 0);
        ASSERT_EQ(sb->hctx->nerr, c.kept ? 1u : 0u);
        const std::string line = std::string("Drive '") + st->name + "' SB blk_status=" + blk_status_str[c.st] +
                                 " sb_no=" + std::to_string(sb->sb_no) + " sb_gen=";
        EXPECT_EQ(plat_dmesg_has("<7>SN HALCARD: CRITICAL. " + line), c.logged == 1);
        EXPECT_EQ(plat_dmesg_has("<7>" + line), c.logged == 2);
        if (c.kept) {
            EXPECT_EQ(memcmp(&sb_err_list(sb)[0], &e, sizeof e), 0) << "kept as the card wrote it";
        }
        EXPECT_EQ(get_block_status(sb, c.kind, &e, nullptr), c.st);
        EXPECT_EQ(sch_ctr(2, c.col, c.ctr), 1u);
        EXPECT_EQ(card(36), c.eul36);
        EXPECT_EQ(card(37), c.eul37);
        EXPECT_EQ(card(38), c.eul38);
        const ndm_last_err &rec = dev.last_err[abs];
        EXPECT_EQ(rec.flag, 1u);
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(rec.w[i], sb_eqe_word(&e, i)) << "word " << i;
        const u32 flash = 32 + (c.col ? 4 : 1);
        EXPECT_EQ(rec.off, pelorn_cmd_to_off(sb, flash, nullptr, &zone));
        EXPECT_EQ(rec.flash_blk, get_flash_block_from_pelorn_cmd(sb->cmd[flash].q2, &dev));
        EXPECT_FALSE(sch3_card_frozen(&dev));
    }
}

/* A chain's submission flags are its head's: a probe's later member keeps
 * only erased pages and counts its log-page errors apart. */
TEST_F(EqDrain, MembersTakeTheirHeadsSubmissionFlags)
{
    const u32 a0 = zone.du[2].col[0].abs_sch;
    superbuf *head = chain(1), *member = submitted_read();
    member->hctx->head = head;
    head->hctx->submit_flags = 1u << 22;
    post(eqe(3, a0, 0x40000000, 0, 1, 1, member->sb_no));
    post(eqe(3, a0, 0x41000000, 0, 1, 1, member->sb_no));
    ASSERT_EQ(drain(), 0);
    ASSERT_EQ(member->hctx->nerr, 1u);
    EXPECT_EQ(get_block_status(member, 3, &sb_err_list(member)[0], nullptr), (u32)BLK_ERASEDB);
    EXPECT_EQ(card(38), 1u);
    EXPECT_EQ(card(36), 0u);
}

/* Entries the card could not have written for the host's work freeze the
 * card: the entry is taken, nothing is kept, the drain gives -EIO and stops
 * for good, and the host runs on. */
TEST_F(EqDrain, EntriesTheCardCouldNotHaveWrittenFreezeIt)
{
    const u32 a0 = zone.du[2].col[0].abs_sch;
    struct Case {
        const char *name;
        std::function<sb_eqe(superbuf *)> entry;
        std::function<std::string(superbuf *)> detail;
        std::function<void(superbuf *)> prepare;
    };
    auto sbn = [](superbuf *sb) { return std::to_string(sb->sb_no); };
    const Case cases[] = {
        {"superbuffer not with the card",
         [&](superbuf *sb) { return eqe(3, a0, 0x40000000, 0, 1, 1, sb->sb_no); },
         [&](superbuf *sb) { return "EQE for sb " + sbn(sb) + " not submitted"; },
         [](superbuf *sb) { sb->sb_state &= ~SB_STATE_SUBMITTED; }},
        {"index at the group's count",
         [&](superbuf *sb) { return eqe(3, a0, 0x40000000, 0, 1, 6, sb->sb_no); },
         [&](superbuf *sb) { return "EQE cmd idx 38 beyond group 1 count 6 of sb " + sbn(sb); }, nullptr},
        {"index in an empty group",
         [&](superbuf *sb) { return eqe(3, a0, 0x40000000, 0, 3, 0xFFF, sb->sb_no); },
         [&](superbuf *sb) { return "EQE cmd idx 4543 beyond group 3 count 0 of sb " + sbn(sb); }, nullptr},
        {"481st entry",
         [&](superbuf *sb) { return eqe(3, a0, 0x40000000, 0, 1, 1, sb->sb_no); },
         [&](superbuf *sb) { return "EQE overflow on sb " + sbn(sb); },
         [](superbuf *sb) { sb->hctx->nerr = SB_SLOTS; }},
        {"subchannel no column holds",
         [&](superbuf *sb) { return eqe(3, 0xF3, 0x40000000, 0, 1, 1, sb->sb_no); },
         [](superbuf *) { return std::string("EQE for unknown abs_sch 243"); }, nullptr},
        {"invalid kind",
         [&](superbuf *sb) { return eqe(1, a0, 0x40000000, 0, 1, 1, sb->sb_no); },
         [](superbuf *) { return std::string("invalid EQE"); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dev.frozen = 0;
        (st->primary_fc ? st->primary_fc : &st->fc[0])->freeze = 0;
        superbuf *sb = submitted_read();
        if (c.prepare)
            c.prepare(sb);
        const u32 nerr = sb->hctx->nerr;
        const u32 head = (u32)ctl->eq_head;
        post(c.entry(sb));
        post(eqe(3, a0, 0x40000000, 0, 1, 1, sb->sb_no));
        plat_dmesg_clear();
        EXPECT_EQ(drain(), -EIO);
        EXPECT_TRUE(sch3_card_frozen(&dev));
        EXPECT_EQ(READ_ONCE((st->primary_fc ? st->primary_fc : &st->fc[0])->freeze), 1u) << "the port knows";
        EXPECT_TRUE(plat_dmesg_has(frozen_line(c.detail(sb)))) << testing::PrintToString(plat_dmesg_lines());
        EXPECT_EQ(sb->hctx->nerr, nerr);
        EXPECT_EQ(ctl->eq_head, (head + 1) % kEqEntries) << "the bad entry is taken, the next one is not";
        EXPECT_EQ(reg(hw_gen3_eq_head), ctl->eq_head);
        /* Frozen: no further entry is taken. */
        EXPECT_EQ(drain(), -EIO);
        EXPECT_EQ(ctl->eq_head, (head + 1) % kEqEntries);
        ((sb_eqe *)ctl->errq)[ctl->eq_head] = sb_eqe{};
        tail = (u32)ctl->eq_head;
    }
    EXPECT_TRUE(plat_dmesg_has("SN HALCARD: CRITICAL. get_block_status: Pelorn Err 1 INVALID"));
}

/* The superbuffer whose attention entry the ring drain handles has left the
 * card already; its own entries are still expected. A split DW-Write's go to
 * the write it was split from. */
TEST_F(EqDrain, EntriesOfTheAttentionsSuperbufferAndOfASplitCopy)
{
    const u32 a0 = zone.du[2].col[0].abs_sch;
    superbuf *sb = submitted_read();
    sb->sb_state &= ~SB_STATE_SUBMITTED;
    post(eqe(3, a0, 0x40000000, 0, 1, 1, sb->sb_no));
    EXPECT_EQ(drain(sb), 0);
    EXPECT_EQ(sb->hctx->nerr, 1u);

    superbuf *parent = chain(1), *copy = submitted_read();
    copy->sb_type = SB_TYPE_DWWRITE;
    copy->hctx->parent = parent;
    post(eqe(3, a0, 0x40000000, 0, 1, 1, copy->sb_no));
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(copy->hctx->nerr, 0u);
    EXPECT_EQ(parent->hctx->nerr, 1u);
    EXPECT_FALSE(sch3_card_frozen(&dev));
}

/* The marking's reason by superbuffer kind and status, over the columns of
 * the mask; a kind without reasons and a refused marking. */
TEST_F(EqDrain, ToBeBadReasonsByKindAndStatus)
{
    struct Case {
        const char *name;
        u32 type, st, mask;
        int fail;
        int rc;
        u32 reason;                     /* 0: nothing marked */
        std::string line;
    };
    const std::string blk3 = std::to_string(3 * zone.du_size);
    const Case cases[] = {
        {"read, corrected", SB_TYPE_READ, BLK_CE, 0x1, 0, 0, 12, ""},
        {"read, uncorrectable", SB_TYPE_READ, BLK_STATUS_UE, 0x5, 0, 0, 3, ""},
        {"read, data protection", SB_TYPE_READ, BLK_DPP, 0x1, 0, 0, 0, ""},
        {"read, erased", SB_TYPE_READ, BLK_ERASEDB, 0x1, 0, 0, 0, ""},
        {"DW-Commit", SB_TYPE_DWCOMMIT, BLK_BB, 0x3, 0, 0, 9, ""},
        {"erase", SB_TYPE_ERASE, BLK_BB, 0x80, 0, 0, 10, ""},
        {"non-EWT write", SB_TYPE_NOEWT, BLK_BB, 0x1, 0, 0, 9, ""},
        {"Alt-Set", SB_TYPE_ALT_SET, BLK_IO, 0x1, 0, -EINVAL, 0,
         "SN HALCARD: CRITICAL. encountered unknown error type 7 "},
        {"manager refuses", SB_TYPE_ERASE, BLK_BB, 0x3, -ENOSPC, -ENOSPC, 0,
         "SN HALCARD: CRITICAL. off " + blk3 +
             " (slice=3/channel=0/subchannel=0/dp_eb_index=0) mark-tobe-bad failed, err -28"},
    };
    auto sb = std::make_unique<superbuf>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin_reset();
        plat_dmesg_clear();
        sb->sb_type = c.type;
        standin_fail_next_tobe(c.fail);
        /* Somewhere inside DU 3's erase block: the block is marked. */
        EXPECT_EQ(ndm_block_mark_tobe_bad(&zone, sb.get(), (s64)(3 * zone.du_size + zone.wb_row + 1536), c.st,
                                          c.mask),
                  c.rc);
        std::vector<standin_tobe> want;
        for (u32 col = 0; c.reason && col < 8; col++)
            if (c.mask & (1u << col))
                want.push_back({3, col % 4, col / 4, 0, c.reason});
        const auto &got = standin_tobe_marks();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].slice, want[i].slice);
            EXPECT_EQ(got[i].channel, want[i].channel);
            EXPECT_EQ(got[i].subchannel, want[i].subchannel);
            EXPECT_EQ(got[i].eb, want[i].eb);
            EXPECT_EQ(got[i].reason, want[i].reason);
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(plat_dmesg_has(c.line)) << testing::PrintToString(plat_dmesg_lines());
        }
    }
}

/* The release's bad-block step over what the drain kept: a two-plane
 * program failure marks both blocks of its column. */
TEST_F(EqDrain, ReleaseMarksWhatTheDrainKept)
{
    const u32 a0 = zone.du[2].col[0].abs_sch, a1 = zone.du[2].col[1].abs_sch;
    superbuf *rd = submitted_read();
    post(eqe(3, a0, 0x40000000, 0, 1, 1, rd->sb_no));
    post(eqe(3, a1, 0xC0000005, 0, 1, 4, rd->sb_no));
    post(eqe(3, a1, 0x41000000, 0, 1, 4, rd->sb_no));
    ASSERT_EQ(drain(), 0);
    ASSERT_EQ(rd->hctx->nerr, 3u);
    standin_reset();
    EXPECT_EQ(do_b2mu_processing(&zone, rd), 0);
    auto marks = standin_tobe_marks();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].reason, 3u);
    EXPECT_EQ(marks[0].channel, 0u);
    EXPECT_EQ(marks[1].reason, 12u);
    EXPECT_EQ(marks[1].channel, 1u);

    superbuf *wr = chain(1);
    const u16 masks[2] = {0x00, 0x40};
    ndm_gen_cmd_dwcommit(&zone, wr, off(2, 1, 0), masks, NDM_RQ_TWO_PLANE | NDM_RQ_PLANE_MASKS);
    wr->zone = &zone;
    wr->sb_state |= SB_STATE_SUBMITTED;
    post(eqe(3, a0, 0x20008000, 0, 0, 0, wr->sb_no));
    ASSERT_EQ(drain(), 0);
    standin_reset();
    EXPECT_EQ(do_b2mu_processing(&zone, wr), 0);
    marks = standin_tobe_marks();
    ASSERT_EQ(marks.size(), 2u);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(marks[i].slice, 2u);
        EXPECT_EQ(marks[i].channel, 0u);
        EXPECT_EQ(marks[i].eb, i) << "both planes' blocks";
        EXPECT_EQ(marks[i].reason, 9u);
    }
    EXPECT_EQ(supbuf_prev_cmd_grps_cmd_cnt(wr, SB_CG1), 8u);
    EXPECT_EQ(supbuf_prev_cmd_grps_cmd_cnt(wr, SB_CG2), 0u);
}

/* The P/E-count stand-in counts the erase commands of an erase superbuffer
 * on their own blocks, once per completion. */
TEST_F(EqDrain, StandInCountsErasesPerBlock)
{
    superbuf *sb = chain(1);
    ndm_gen_cmd_for_erase(&zone, sb, off(1, 0, 0), 0);
    sb->zone = &zone;
    pemu_update_pe_count(&zone, sb);
    pemu_update_pe_count(&zone, sb);
    for (u32 c = 0; c < 8; c++) {
        EXPECT_EQ(standin_pe_count(zone.du[1].col[c].abs_sch, 0), 2u) << c;
        EXPECT_EQ(standin_pe_count(zone.du[1].col[c].abs_sch, 1), 0u) << c;
        EXPECT_EQ(standin_pe_count(zone.du[2].col[c].abs_sch, 0), 0u) << c;
    }
}

/* An early attention entry is taken only for work that has one. */
TEST_F(EqDrain, EarlyEntriesOfWorkThatHasNoneFreezeTheCard)
{
    struct Case {
        const char *name;
        u32 type;
        u8 noewt;
        bool submitted, seen;
        int rc;
    };
    const Case cases[] = {
        {"DW-Commit", SB_TYPE_DWCOMMIT, 0, true, false, 0},
        {"non-EWT back end", SB_TYPE_NOEWT, 1, true, false, 0},
        {"second early entry", SB_TYPE_DWCOMMIT, 0, true, true, -EIO},
        {"not with the card", SB_TYPE_DWCOMMIT, 0, false, false, -EIO},
        {"non-EWT front end", SB_TYPE_NOEWT, 0, true, false, -EIO},
        {"read", SB_TYPE_READ, 0, true, false, -EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dev.frozen = 0;
        superbuf *sb = chain(1);
        sb->sb_type = c.type;
        sb->hctx->noewt = c.noewt;
        sb->hctx->early_seen = c.seen;
        if (c.submitted)
            sb->sb_state |= SB_STATE_SUBMITTED;
        plat_dmesg_clear();
        EXPECT_EQ(sb_check_early_entry(&dev, sb), c.rc);
        EXPECT_EQ(sch3_card_frozen(&dev), c.rc != 0);
        EXPECT_EQ(sb->hctx->early_seen, c.seen || !c.rc ? 1u : 0u);
        char detail[80];
        snprintf(detail, sizeof detail, "Early completion of invalid SBUF %p %d", (void *)sb, (int)sb->sb_no);
        EXPECT_EQ(plat_dmesg_has(frozen_line(detail)), c.rc != 0);
    }
}

std::atomic<u32> freeze_cb_calls;
void count_cb(superbuf *, int)
{
    freeze_cb_calls.fetch_add(1);
}

/* Tests that start the drive with both threads over the card's engine. */
class EqCard : public GenRead {
protected:
    void TearDown() override
    {
        stop_drive();
        if (dst)
            dbh_put_dma_addr(st, dst, 512, 0);
        GenRead::TearDown();
    }
    void card_eqe(const sb_eqe &e)
    {
        u32 w[8];
        for (u32 i = 0; i < 8; i++)
            w[i] = sb_eqe_word(&e, i);
        hw_sb_raw_eqe(card.pc.card, w);
    }
    /* The card posts it and raises its MSI, which reaches the drive. */
    void card_attn(u32 word)
    {
        u64 tail = reg(hw_gen3_aq_tail);
        hw_sb_raw_attn(card.pc.card, word | ctl->phase);
        ASSERT_TRUE(wait_for([&] { return reg(hw_gen3_aq_tail) == (tail + 1) % SB_ATTN_ENTRIES; }));
    }
    template <typename F> bool wait_for(F cond)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    dma_addr_t dst = 0;                 /* a sector the card writes */
};

/* The same entries reach the drain through the completion thread: the card
 * itself posts them (its raw-entry knobs, sb-eqe and sb-attn). The card
 * freezes with the entry's text, consumption stops with the next attention
 * entry still in the ring, no callback runs, and the drive still stops. */
TEST_F(EqCard, DeviceEntriesFreezeTheCardThroughTheCompletionThread)
{
    const u32 a0 = zone.du[2].col[0].abs_sch;
    struct Case {
        const char *name;
        bool early;                     /* an early attention entry, no error entry */
        std::function<sb_eqe(superbuf *sb, superbuf *other)> entry;
        std::function<std::string(superbuf *sb, superbuf *other)> detail;
    };
    auto no = [](superbuf *sb) { return std::to_string(sb->sb_no); };
    const Case cases[] = {
        {"entry for a superbuffer never submitted", false,
         [&](superbuf *, superbuf *o) { return eqe(3, a0, 0x40000000, 0, 1, 1, o->sb_no); },
         [&](superbuf *, superbuf *o) { return "EQE for sb " + no(o) + " not submitted"; }},
        {"index past the group", false,
         [&](superbuf *sb, superbuf *) { return eqe(3, a0, 0x40000000, 0, 1, 9, sb->sb_no); },
         [&](superbuf *sb, superbuf *) { return "EQE cmd idx 41 beyond group 1 count 6 of sb " + no(sb); }},
        {"subchannel of no column", false,
         [&](superbuf *sb, superbuf *) { return eqe(3, 0xB0, 0x40000000, 0, 1, 1, sb->sb_no); },
         [](superbuf *, superbuf *) { return std::string("EQE for unknown abs_sch 176"); }},
        {"kind 1", false,
         [&](superbuf *sb, superbuf *) { return eqe(1, a0, 0x40000000, 0, 1, 1, sb->sb_no); },
         [](superbuf *, superbuf *) { return std::string("invalid EQE"); }},
        {"early entry of a read", true, nullptr,
         [](superbuf *sb, superbuf *) {
             char t[80];
             snprintf(t, sizeof t, "Early completion of invalid SBUF %p %d", (void *)sb, (int)sb->sb_no);
             return std::string(t);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        /* Thawed before the threads start: a thread that sees the last
         * case's freeze parks for good. */
        dev.frozen = 0;
        (st->primary_fc ? st->primary_fc : &st->fc[0])->freeze = 0;
        start_drive(true);
        /* The card's engine holds the read's doorbell: only the raw entries
         * answer it. */
        hw_sb_pause(card.pc.card, true);
        freeze_cb_calls = 0;
        superbuf *other = chain(1);
        superbuf *sb = chain(1);
        sb->cb = count_cb;
        ASSERT_EQ(ndm_gen_cmd_read(&zone, host.data(), kDma, sb, off(2, 0, 0), 0x100, 1024, NDM_RQ_PI, 1, 0), 0);
        ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
        plat_dmesg_clear();
        const u64 head = ctl->attn_head;
        if (c.early) {
            card_attn(sb->sb_no << 4 | SB_ATTN_EARLY);
        } else {
            card_eqe(c.entry(sb, other));
            card_attn(sb->sb_no << 4 | 1u << 25);
        }
        ASSERT_TRUE(wait_for([&] { return plat_dmesg_has("Then, replace this card." + c.detail(sb, other)); }))
            << testing::PrintToString(plat_dmesg_lines());
        EXPECT_TRUE(sch3_card_frozen(&dev));
        EXPECT_EQ(READ_ONCE((st->primary_fc ? st->primary_fc : &st->fc[0])->freeze), 1u);
        EXPECT_EQ(reg(hw_gen3_eq_head), reg(hw_gen3_eq_tail)) << "the entry is taken";
        /* The card answers once more and interrupts: nothing more is taken. */
        card_attn(sb->sb_no << 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ctl->attn_head, (head + 1) % SB_ATTN_ENTRIES);
        EXPECT_EQ(reg(hw_gen3_aq_head), (head + 1) % SB_ATTN_ENTRIES);
        EXPECT_EQ(freeze_cb_calls.load(), 0u);
        stop_drive();
        /* The next case's drive starts past what this one left unconsumed. */
        ctl->attn_head = reg(hw_gen3_aq_tail);
        dbh_write_db_aq_head(st, 0, ctl->attn_head);
    }
}

/* Failures the card itself reports, from its fault knobs through the
 * drain to the callback and the release's bad-block step: per row the
 * status word, the block status and the to-be-bad reason, with the error
 * count, sb_state bit 3, the completion word, the last-error record and
 * the error queue's head register. */
std::atomic<int> card_cb_errors{-1};
void card_cb(superbuf *, int nerrors)
{
    card_cb_errors = nerrors;
}

TEST_F(EqCard, CardFailuresReachTheOwnerAndTheBadBlockStep)
{
    struct Case {
        const char *name;
        const char *knob;               /* on DU 1's column 0, row 0; null: none */
        std::vector<std::string> extra;
        bool erase;                     /* else a read of the column's first sector */
        u32 col;
        u32 status, st;
        int reason;                     /* -1: nothing marked */
    };
    const Case cases[] = {
        {"uncorrectable", "sb-ue", {"0"}, false, 0, 0x40000000, BLK_STATUS_UE, 3},
        {"erased", nullptr, {}, false, 1, 0x41000000, BLK_ERASEDB, -1},
        {"corrected, 5 bits", "sb-ce", {"0", "bits=5"}, false, 0, 0xC0000005, BLK_CE, 12},
        {"read I/O failure", "sb-io", {"0"}, false, 0, 0x20004000, BLK_IO, -1},
        {"erase failure", "sb-erase-fail", {}, true, 0, 0x20004000, BLK_BB, 10},
    };
    start_drive(true);
    const ndm_scb_col &k0 = dus[1].col[0];
    std::vector<u8> page(part->page_size + 1024, 0xFF);
    memset(page.data(), 0x5A, 512);
    ASSERT_EQ(hw_pages_program(card.pc.card, hw_page_die{0, k0.slice, k0.channel, k0.subchannel}, 0, page.data(),
                               (u32)page.size()),
              0);
    u8 *buf = (u8 *)(((uintptr_t)host.data() + 127) & ~(uintptr_t)127);
    dst = dbh_get_dma_addr(st, buf, 512, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ndm_scb_col &k = dus[1].col[c.col];
        std::string err;
        std::vector<std::string> args = {std::to_string(k.slice), std::to_string(k.channel),
                                         std::to_string(k.subchannel), "0"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (c.knob) {
            ASSERT_EQ(hw_knob_set(card.pc.card, c.knob, args, &err), 0) << err;
        }
        standin_reset();
        card_cb_errors = -1;
        memset(&dev.last_err[k.abs_sch], 0, sizeof(ndm_last_err));
        superbuf *sb = chain(1);
        sb->cb = card_cb;
        if (c.erase) {
            ndm_gen_cmd_for_erase(&zone, sb, off(1, 0, 0), 0);
        } else {
            ASSERT_EQ(ndm_gen_cmd_read(&zone, buf, dst, sb, off(1, 0, c.col), 0, 512, 0, 0, 0), 0);
        }
        const u64 eq_head = ctl->eq_head;
        ASSERT_EQ(ndm_submit_sb(sb, &zone, 0), 0);
        ASSERT_TRUE(wait_for([&] { return card_cb_errors.load() >= 0; }));
        EXPECT_EQ(card_cb_errors.load(), 1);
        EXPECT_TRUE(sb->sb_state & SB_STATE_ERROR);
        EXPECT_EQ(sb->comp_word, (u32)(sb->sb_no << 4 | 1u << 25 | (sb->comp_word & 1))) << std::hex << sb->comp_word;
        ASSERT_EQ(sb->hctx->nerr, 1u);
        const sb_eqe &e = sb_err_list(sb)[0];
        EXPECT_EQ(sb_eqe_status(&e), c.status) << std::hex << sb_eqe_status(&e);
        EXPECT_EQ(sb_eqe_abs_sch(&e), k.abs_sch);
        EXPECT_EQ(get_block_status(sb, sb_eqe_kind(&e), &e, nullptr), c.st);
        const ndm_last_err &rec = dev.last_err[k.abs_sch];
        EXPECT_EQ(rec.flag, 1u);
        EXPECT_EQ(rec.w[1], c.status);
        EXPECT_EQ(rec.w[7] & 0x00FFFFFF, sb_eqe_word(&e, 7) & 0x00FFFFFF);
        EXPECT_EQ(ctl->eq_head, (eq_head + 1) % kEqEntries);
        EXPECT_EQ(reg(hw_gen3_eq_head), ctl->eq_head);
        const auto &marks = standin_tobe_marks();
        if (c.reason < 0) {
            EXPECT_TRUE(marks.empty());
        } else {
            ASSERT_EQ(marks.size(), 1u);
            EXPECT_EQ(marks[0].reason, (u32)c.reason);
            EXPECT_EQ(marks[0].slice, k.slice);
            EXPECT_EQ(marks[0].channel, k.channel);
            EXPECT_EQ(marks[0].subchannel, k.subchannel);
            EXPECT_EQ(marks[0].eb, 0u);
        }
        if (c.knob) {
            ASSERT_EQ(hw_knob_set(card.pc.card, c.knob, {"off"}, &err), 0) << err;
        }
        EXPECT_FALSE(sch3_card_frozen(&dev));
    }
}

} // namespace
