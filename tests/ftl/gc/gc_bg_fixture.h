/* The GC test disk with what the idle and retention tests add: blocks of a
 * pattern that names their lbn and version, written in runs and read back,
 * and the instance's clock moved by hand. */
#pragma once

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "gc_fixture.h"
#include "ftl/src/alloc/btu_aseg.h"
#include "ftl/src/core/btu_wg.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/host.h"

namespace {

class GcBgDisk : public GcDisk {
protected:
    static constexpr u32 RUN = 16;      /* blocks one bio carries (64 KiB) */

    static void pattern(u8 *p, u64 lbn, u32 v)
    {
        u64 *w = (u64 *)p;
        for (u32 i = 0; i < 512; i++)
            w[i] = (lbn << 24) ^ ((u64)v << 8) ^ i;
    }
    /* Blocks lbn .. lbn + n - 1 (n <= RUN) written with version v. */
    int write_run(u64 lbn, u32 n, u32 v)
    {
        for (u32 i = 0; i < n; i++)
            pattern(data((u64)i * 4096), lbn + i, v);
        const int rc = run(disk_bio(true, lbn * 8, std::vector<u32>(n, 8)));
        if (!rc)
            for (u32 i = 0; i < n; i++)
                ver[lbn + i] = v;
        return rc;
    }
    /* Every block written so far reads its last version: the lbns that do
     * not. */
    std::vector<u64> mismatches()
    {
        std::vector<u64> bad;
        std::vector<u8> want(4096);
        for (auto it = ver.begin(); it != ver.end();) {
            const u64 l0 = it->first;
            u32 n = 0;
            while (it != ver.end() && it->first == l0 + n && n < RUN) {
                ++it;
                n++;
            }
            if (run(disk_bio(false, l0 * 8, std::vector<u32>(n, 8)))) {
                for (u32 i = 0; i < n; i++)
                    bad.push_back(l0 + i);
                continue;
            }
            for (u32 i = 0; i < n; i++) {
                pattern(want.data(), l0 + i, ver[l0 + i]);
                if (memcmp(data((u64)i * 4096), want.data(), 4096))
                    bad.push_back(l0 + i);
            }
        }
        return bad;
    }
    /* Segments are 64 MiB here: a round writes runs of fresh lbns into
     * every pool's open segment, then closes those segments as retention
     * would (deactivated, their delayed writes committed), so that the next
     * round's writes leave them passive with few valid blocks. */
    void write_rounds(u32 rounds, u32 runs = 64)
    {
        for (u32 r = 0; r < rounds; r++) {
            for (u32 i = 0; i < runs; i++, next_lbn += RUN)
                ASSERT_EQ(write_run(next_lbn, RUN, 1), 0);
            close_open_segments();
        }
        /* One more run per pool replaces the closed segments. */
        for (u32 i = 0; i < runs; i++, next_lbn += RUN)
            ASSERT_EQ(write_run(next_lbn, RUN, 1), 0);
    }
    u32 pbn_of(u64 lbn)
    {
        u32 cls = 0, pbn = 0, seq = 0, refs = 0, dattr = 0;
        EXPECT_EQ(qftl_btu_get_map(dev, 0, lbn, 0, &cls, &pbn, &seq, &refs, 0, &dattr), 0);
        return pbn;
    }
    /* The clock jumps ahead by hand: every wait due meanwhile ends. */
    static void advance_s(u64 s) { plat_clock_advance_ms(s * 1000); }
    /* The timer service counts one 5-second tick per wake-up: the clock
     * moves a tick at a time, the service given time to serve each. */
    static void advance_ticks_s(u64 s)
    {
        for (u64 t = 0; t < s; t += 5) {
            plat_clock_advance_ms(5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    /* Tick by tick until done holds: a loaded machine may not serve a tick
     * within its pause, and the service then counts two jumps as one. */
    template <typename Done> static bool ticks_until(Done done)
    {
        return ztc_wait_for(
            [&] {
                if (done())
                    return true;
                advance_ticks_s(5);
                return done();
            },
            30000);
    }
    /* A line's value in a register file text. */
    static u64 value(const std::string &text, const std::string &label)
    {
        const size_t p = text.find(label);
        if (p == std::string::npos)
            return ~0ull;
        const size_t c = text.find(':', p + label.size());
        return std::stoull(text.substr(c + 1));
    }

    std::map<u64, u32> ver;
    u64 next_lbn = 0;
};

} // namespace
