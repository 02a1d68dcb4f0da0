/* Controller operations: the word encodings of both controller forms, the
 * per-column chain, the port's command words and row widths, and the
 * hand-over to the port when the ring's commit lock is taken elsewhere. */
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "gen2/hw_exec.h"
#include "kplat/sched.h"
#include "port/src/regs/imem.h"
#include "port/src/module/port_api.h"
#include "port/src/io/queues.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_issue.h"

namespace {

/* A card record with only what the encodings read. */
struct fake_card {
    std::unique_ptr<nemi_nand_params> p{new nemi_nand_params()};
    std::unique_ptr<ndm_dev> dev{new ndm_dev()};
    fake_card(bool is_4x, u8 row_bits)
    {
        p->ctrl_4x = is_4x;
        for (u8 &b : p->ms_row_bits)
            b = row_bits;
        p->cmd_words[UCODE_INSTR_READ] = 0x80030000;
        dev->params = p.get();
    }
};

TEST(CtlopWords, ChannelCode)
{
    const u64 want[] = {0, 0x8000000000ull, 0x10000000000ull, 0x18000000000ull, 0x3FF00000000ull,
                        0x3FF00000000ull};
    for (u32 c = 0; c < 6; c++)
        EXPECT_EQ(ctlop_chan_code(c), want[c]) << c;
}

TEST(CtlopWords, PageAndSramFormsOfBothControllers)
{
    struct {
        bool is_4x;
        int two_plane;
        u32 schan, block, sram_blk, cmd;
        u64 kind;
        u64 w1;
    } const cases[] = {
        /* R = (schan << (L - 2)) | block with L = 20 */
        {true, 0, 1, 0x123, 5, 0x80030000, 0, ((0x80000000ull | (1u << 18) | 0x123) << 32) | 0x80030005},
        {true, 1, 3, 7, 0, 0x80020000, 0x40000000, ((0x80000000ull | (3u << 18) | 7) << 32) | 0xC0020000},
        /* 0x31: A at bits 57-62, R's low 25 bits beside it, R bits 25-26 at 28-29 */
        {false, 0, 2, 0x10, 3, 0x810FFFFF, 0,
         ((0x80000000ull | (3ull << 25) | (2u << 18) | 0x10) << 32) | 0x810FFFFF},
        /* a two-plane column keeps the 0x4x form on a 0x31 controller */
        {false, 1, 2, 0x10, 3, 0x810FFFFF, 0, ((0x80000000ull | (2u << 18) | 0x10) << 32) | 3 | 0x810FFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.is_4x << "/" << c.two_plane << "/" << c.block);
        fake_card fc(c.is_4x, 20);
        mdb_col col = {2, 1, 0, c.schan, 0};
        EXPECT_EQ(ctlop_page_word1(fc.dev.get(), &col, c.block, c.sram_blk, c.cmd, c.kind, c.two_plane), c.w1);
    }

    /* R above 25 bits on a 0x31 controller: bits 25 and 26 move to 28 and 29 */
    fake_card f31(false, 28);
    mdb_col col = {0, 0, 0, 3, 0};
    u64 r = (3ull << 26) | 0x5;
    EXPECT_EQ(ctlop_page_word1(f31.dev.get(), &col, 0x5, 0, 0, 0, 0),
              ((0x80000000ull | (r & 0x1FFFFFF)) << 32) | ((r << 3) & 0x30000000));

    fake_card f4(true, 20), f3(false, 20);
    /* 0x4x: addr >> 2 at 32-45, channel at 46-47, bit 48 */
    EXPECT_EQ(ctlop_sram_field(f4.dev.get(), 0x1200, 3), (0x480ull | (3ull << 14) | (1ull << 16)) << 32);
    EXPECT_EQ(ctlop_sram_field(f4.dev.get(), 0x1FFFF, 1), (0x3FFFull | (1ull << 14) | (1ull << 16)) << 32);
    /* 0x31: 13 address bits, channel at 45-46, bits 48 and 49 */
    EXPECT_EQ(ctlop_sram_field(f3.dev.get(), 0x1200, 2), (0x480ull | (2ull << 13) | (3ull << 16)) << 32);
    EXPECT_EQ(ctlop_sram_field(f3.dev.get(), 0xFFFF, 7), (0x1FFFull | (3ull << 13) | (3ull << 16)) << 32);
    EXPECT_EQ(ctlop_cmd_word(f4.dev.get(), UCODE_INSTR_READ), 0x80030000u);
    EXPECT_EQ(ctlop_cmd_word(f4.dev.get(), 99), 0u);
}

TEST(CtlopWords, Chain)
{
    struct {
        u16 tag, chain;
        u8 kind;
        u64 want;
    } const cases[] = {
        {0x21, 0x21, 1, 0},                                 /* same tag: no dependency */
        {0x21, 0x21, 2, 0},
        {0x21, 0x21, 7, 0},                                 /* never looked at */
        {0x22, 0x19, 0, 0x19ull << 16},                     /* named, no bit */
        {0x22, 0x19, 1, (0x19ull << 16) | CTLOP_D1},
        {0x22, 0xFFF, 2, (0xFFFull << 16) | CTLOP_D2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ctlop_chain(nullptr, c.tag, c.chain, c.kind), c.want) << c.tag << "/" << c.chain << "/" << (int)c.kind;
}

/* ---- On a card ---- */

class Ctlop : public NdmTest {
protected:
    struct nand_fc *fc() { return dev->params->controllers[0].ctrl; }

    size_t ops_run(u64 w0)
    {
        size_t n = 0;
        for (const auto &e : hw_exec_log_of(card(), HW_EXEC_OP, 0))
            n += e.w0 == w0;
        return n;
    }

    bool wait_ops_run(u64 w0, size_t n)
    {
        for (int i = 0; i < 2000; i++) {
            if (ops_run(w0) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    /* An erase of column 0's first block of DU 0, with a tag of its own. */
    struct ctl_op erase_op(u16 tag)
    {
        const struct mdb_col *col = &zone(0)->dus[0].sch->cols[0];
        struct ctl_op op;
        op.w0 = CTLOP_ERASE | ((u64)col->lmslice << 60) | ((u64)col->chan << 58) | ((u64)col->schan << 56) |
                ctlop_chan_code(col->chan) | (1ull << CTLOP_COUNT_SHIFT) | tag;
        op.w1 = ctlop_page_word1(dev, col, 0, 0, ctlop_cmd_word(dev, UCODE_INSTR_ERASE), 0, 0);
        return op;
    }
};

TEST_F(Ctlop, PortHandsOutTheFormRowWidthsAndCommandWords)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(up(), 0);
    const struct nemi_nand_params *p = dev->params;
    EXPECT_EQ(p->ctrl_4x, 1u);
    for (u32 instr : {0u, 0x11u, 2u, 8u, 5u, 0x10u}) {
        u32 off = imem_get_instr_offset(fc(), instr);
        ASSERT_NE(off, 0xFFFFFFFFu) << instr;
        EXPECT_EQ(p->cmd_words[instr], 0x80000000u | (off << 16)) << instr;
    }
    EXPECT_EQ(p->cmd_words[1], 0u);
    EXPECT_EQ(p->cmd_words[0xB], 0u);
    /* Each meta slice's width is the one its slices address rows with. */
    const struct nemi_nand_ctrl_params *c = &p->controllers[0];
    for (u32 m = 0; m < c->num_meta_slices; m++) {
        if (!(c->abs_meta_mask >> m & 1))
            continue;
        EXPECT_EQ(p->ms_row_bits[m], hw_exec_lba_width(card(), 0, fc()->ms2sl[m].first)) << m;
        EXPECT_EQ(p->ms_row_bits[m], hw_exec_lba_width(card(), 0, fc()->ms2sl[m].second)) << m;
    }
}

/* With the ring's commit lock held elsewhere the ops wait in the ring, and
 * the caller's thread decides who is asked to commit them. */
TEST_F(Ctlop, DeferredCommitFlagsTheCallersWorker)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(up(), 0);
    struct nand_fc *f = fc();
    std::unique_ptr<sch_dev_state> sds(new sch_dev_state());
    struct task_struct *other = dev->sds->worker.thread;   /* some thread that is not this one */
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other, current);

    enum { SCHED, COMP, OTHER };
    for (int who : {SCHED, COMP, OTHER}) {
        SCOPED_TRACE(who);
        sds->ev.w = 0;
        sds->comp.force_issue_pending = 0;
        sds->force_from_others.store(0);
        sds->force_issue_pending.store(0);
        sds->worker_started = sds->comp.worker_started = 1;
        sds->worker.thread = who == SCHED ? current : other;
        sds->comp.worker.thread = who == COMP ? current : other;

        struct ctl_op op = erase_op((u16)(0x100 + 8 * who));
        u64 slot = f->opq->sw_tail.load();
        u64 commits = f->opq->commits.load();
        spin_lock(&f->opq->lock);
        issue_op_to_hw(f, sds.get(), &op, sizeof(op));
        spin_unlock(&f->opq->lock);

        /* In the ring, not published. */
        EXPECT_EQ(memcmp(f->req_ring + (slot * 16) % QUEUE_RING_BYTES, &op, 16), 0);
        EXPECT_EQ(f->opq->commits.load(), commits);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ops_run(op.w0), 0u);

        EXPECT_EQ(sds->ev.b[SCH_EV_FORCE_ISSUE], who == SCHED ? 1 : 0);
        EXPECT_EQ(sds->comp.force_issue_pending, who == COMP ? 1u : 0u);
        EXPECT_EQ(sds->force_from_others.load(), who == OTHER ? 1u : 0u);
        EXPECT_EQ(sds->force_issue_pending.load(), who == OTHER ? 1u : 0u);
        EXPECT_EQ(sds->ev.w & ~(0xFFull << (8 * SCH_EV_FORCE_ISSUE)), 0u);

        /* The force commit publishes them once. */
        EXPECT_EQ(nemi_nand_force_issue_ops(f), 0);
        EXPECT_EQ(f->opq->commits.load(), commits + 1);
        EXPECT_TRUE(wait_ops_run(op.w0, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ops_run(op.w0), 1u);
    }
    /* A commit that goes through asks nobody. */
    sds->ev.w = 0;
    sds->force_issue_pending.store(0);
    sds->worker.thread = sds->comp.worker.thread = other;
    struct ctl_op op = erase_op(0x140);
    issue_op_to_hw(f, sds.get(), &op, sizeof(op));
    EXPECT_TRUE(wait_ops_run(op.w0, 1));
    EXPECT_EQ(sds->ev.w, 0u);
    EXPECT_EQ(sds->force_issue_pending.load(), 0u);
    sds->worker.thread = sds->comp.worker.thread = nullptr;
}

} // namespace
