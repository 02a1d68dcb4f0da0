/* A delayed write of a word-line caching context whose commit the card
 * terminates early on every column (ALT1): the home erase block did not
 * take the page and takes it next, so the write order and the context's
 * record go back to the page before it, and the stabilisation of the EB,
 * at an EB switch or at shutdown, programs from that page on as the card
 * accepts it. The one-plane card of the word-line cache (0x43). */
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "gen2/hw_exec.h"

namespace {

enum class stab_at { shutdown, eb_switch };
struct ewt_case {
    const char *name;
    u32 page;           /* the page the terminated commit wrote; pages before it written at home */
    stab_at when;
};
void PrintTo(const ewt_case &c, std::ostream *os) { *os << c.name; }

class WlcEwt : public WlcTest, public testing::WithParamInterface<ewt_case> {
protected:
    wlc_wr make_dw(u32 type, u64 offset, u8 fill)
    {
        wlc_wr w = make_wb(type, offset, fill,
                           IOU_FLAG_DW_START | IOU_FLAG_DW_WRITE | IOU_FLAG_DW_COMMIT | IOU_FLAG_NO_NONEWT);
        if (w.io)
            w.io->z.nio.op = NIO_OP_DW;
        return w;
    }
    /* The card's next page of the EB at off, per slice. */
    std::vector<u64> next_pages(u64 off)
    {
        std::vector<u64> v;
        for (u32 c = 0; c < zn->ncols; c++)
            for (u32 h = 0; h < 2; h++)
                v.push_back(hw_exec_next_page(card(), slice_page(c, h, off)));
        return v;
    }
    /* The FTL's word-line shutdown, given a few seconds: a stabilisation
     * write the card refuses freezes it, and the shutdown then waits for
     * good. */
    void shutdown_in_time()
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            stop_wlc();
            done = true;
        });
        if (!wcomp::until([&] { return done.load(); }, 5000)) {
            t.detach();
            ADD_FAILURE() << "the shutdown stabilisation never ended";
            std::_Exit(1);
        }
        t.join();
    }
};

TEST_P(WlcEwt, StabilisationStartsAtTheTerminatedPage)
{
    const ewt_case &tc = GetParam();
    wlc_opts w;
    w.device = 0x43;
    up_logged(w);
    ASSERT_EQ(md->plane_mult, 1u);
    const u32 T = WLC_CTX_USER_DATA, k = tc.page;
    const u64 home = pg_off(2, 0), alt1 = pg_off(6, 0);
    const u32 e = eb_of(home);
    ASSERT_EQ(set_alts(alt1, pg_off(8, 0)), 0);
    for (u32 p = 0; p < k; p++)
        ASSERT_EQ(submit_wb(make_dw(T, pg_off(2, p), (u8)(0x10 + p))), 0) << "page " << p;

    for (u32 c = 0; c < zn->ncols; c++)
        hw_exec_force_ewt(card(), col_of(c));
    plat_dmesg_clear();
    ASSERT_EQ(submit_wb(make_dw(T, pg_off(2, k), 0x5A)), 0) << "the commit completes";
    EXPECT_EQ(count_lines("Alt1 Used: op=3(DW-Commit)"), (int)(2 * zn->ncols)) << "every slice terminated";
    ASSERT_EQ(next_pages(home), std::vector<u64>(2 * zn->ncols, k)) << "the home EB did not take the page";
    for (u32 c = 0; c < zn->ncols; c++)
        EXPECT_EQ(ic->cols[c].eb_last_wr[e], (s32)k - 1) << "column " << c << ": the page comes next";
    /* What was acknowledged: the page on ALT1, the ones before it at home. */
    const u32 len = (u32)zn->wr_data_sz;
    EXPECT_EQ(read_range(alt1 + (u64)k * zn->wr_blk_sz, len, NIO_FLAG_NO_WLC_STATE), std::vector<u8>(len, 0x5A));
    for (u32 p = 0; p < k; p++)
        EXPECT_EQ(read_range(pg_off(2, p), len), std::vector<u8>(len, (u8)(0x10 + p))) << "page " << p;

    if (tc.when == stab_at::eb_switch) {
        /* No delayed write before a new Alt-Set: the next EB's first page
         * as a Non-DW-WR. */
        ASSERT_EQ(write_wb(T, pg_off(3, 0), 0x33), 0);
        ASSERT_TRUE(batch_ended(T));
        EXPECT_EQ(ctx(0, T)->planes[0].eb, eb_of(pg_off(3, 0)));
    } else {
        ASSERT_NO_FATAL_FAILURE(shutdown_in_time());
    }
    EXPECT_EQ(cd->frozen, 0);
    /* Page 0 is stable once page 11 is programmed; an EB the card holds
     * nothing of is left alone. */
    EXPECT_EQ(next_pages(home), std::vector<u64>(2 * zn->ncols, k ? 12 : 0));
    for (u32 p = 0; p < k; p++)
        EXPECT_EQ(read_range(pg_off(2, p), len, NIO_FLAG_NO_WLC_STATE), std::vector<u8>(len, (u8)(0x10 + p)))
            << "page " << p;
}

const ewt_case ewt_cases[] = {
    {"FirstPageShutdown", 0, stab_at::shutdown},
    {"FirstPageEbSwitch", 0, stab_at::eb_switch},
    {"SecondPageShutdown", 1, stab_at::shutdown},
    {"SecondPageEbSwitch", 1, stab_at::eb_switch},
};
INSTANTIATE_TEST_SUITE_P(Cases, WlcEwt, testing::ValuesIn(ewt_cases),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
