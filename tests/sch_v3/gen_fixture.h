/* The builders' tests: the fixture's zone with the card's superbuffers,
 * chains as the scheduler API hands them out, and the expected commands. */
#pragma once

#include <vector>

#include "gen/gen_common.h"
#include "port_v3/src/port_sched.h"
#include "sb/sb_mgmt.h"
#include "sch3_fixture.h"
#include "sch3_standins.h"

constexpr dma_addr_t kDma = 0x7000000;

class GenRead : public Sch3Test {
protected:
    void SetUp() override
    {
        Sch3Test::SetUp();
        build_zone();
        standin_reset();
        ctl = init_common_sb(&dev);
        ASSERT_NE(ctl, nullptr);
        host.assign(1 << 20, 0);
    }
    void TearDown() override
    {
        for (superbuf *sb : taken)
            put_early_sb(ctl, sb);
        taken.clear();
        deinit_common_sb(&dev, ctl);
        standin_reset();
        Sch3Test::TearDown();
    }
    /* A chain of n superbuffers, as the scheduler API hands one out. */
    superbuf *chain(u32 n, int user = 0)
    {
        std::vector<superbuf *> sbs(n);
        EXPECT_EQ(get_early_sb(ctl, user, n, sbs.data(), 0, 1), 0);
        superbuf *head = sbs[0];
        for (u32 i = 0; i < n; i++) {
            head->hctx->member[i] = sbs[i];
            sbs[i]->hctx->head = head;
            taken.push_back(sbs[i]);
        }
        head->hctx->chain_len = (u8)n;
        return head;
    }
    u64 off(u32 du, u32 wb, u32 li, u32 byte = 0)
    {
        return du * zone.du_size + wb * zone.wb_row + li * 512ull + byte;
    }
    u32 row(u32 subch, u32 r) { return sb_row_word(28, subch, r); }
    void expect_cmds(superbuf *sb, const std::vector<superbuf_cmd> &want, const std::vector<u64> &hosts = {})
    {
        ASSERT_EQ(sb->cmd_cnt[SB_CG1], want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(sb->cmd[32 + i].q1, want[i].q1) << "slot " << 32 + i << std::hex << " got " << sb->cmd[32 + i].q1;
            EXPECT_EQ(sb->cmd[32 + i].q2, want[i].q2) << "slot " << 32 + i << std::hex << " got " << sb->cmd[32 + i].q2;
            if (i < hosts.size()) {
                EXPECT_EQ(sb->hctx->slot[32 + i].host, hosts[i]) << "slot " << 32 + i;
            }
        }
        EXPECT_TRUE(sbc_empty(&sb->cmd[32 + want.size()]));
    }
    u64 h(size_t at) { return (u64)(uintptr_t)(host.data() + at); }

    superbuf_ctl *ctl = nullptr;
    std::vector<superbuf *> taken;
    std::vector<u8> host;
};

/* DU d, column c: slice d mod 12, channel c mod 4, subchannel c / 4 (d < 12). */
inline u32 abs_of(u32 d, u32 c)
{
    return sb_abs_sch(d % 12, c % 4, c / 4);
}

namespace sch3_test {

/* An error-queue entry as the card writes it. */
inline sb_eqe eqe(u32 kind, u32 abs_sch, u32 w1, u32 w5, u32 group, u32 idx, u32 sb_no, u32 valid = SB_EQE_VALID)
{
    sb_eqe e{};
    sb_eqe_set_word(&e, 0, kind << 21 | abs_sch << 24);
    sb_eqe_set_word(&e, 1, w1);
    sb_eqe_set_word(&e, 5, w5);
    sb_eqe_set_word(&e, 7, idx | sb_no << 12 | group << 22 | valid << 24);
    return e;
}

} // namespace sch3_test
