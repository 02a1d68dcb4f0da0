/* A zone of a model card attached by the front end in process: the
 * scheduler's init callback makes the device, prepare through its
 * management node brings the FTL up, and the device's sector-write budget,
 * service nios and scheduler callbacks are checked on it; detach gives
 * everything back. */
#include <fcntl.h>
#include <string>

#include <gtest/gtest.h>

#include "bdev_disk_fixture.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/src/badsch/btu_badsch.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/rl/rate_limit.h"

namespace {

#define IOC_USER_NIO 0xC022A61Au
#define IOC_SET_ALT 0xC011A621u
#define IOC_SCAN_ALT 0xC05DA61Fu
#define IOC_CLEAR_ALT 0x0000A622u

/* The user-nio record and the caller's image of its request. */
struct __attribute__((packed)) user_nio_rec {
    u64 nio_addr, req_addr;
    u32 no_comp_work, first;
    s32 status;
    u32 count;
    u8 is_first, is_last;
};
static_assert(sizeof(user_nio_rec) == 34);
struct user_nio_image {
    u32 op, pad0[3], flags;
    s32 cnt;
    u32 pad1[6];
    u64 iou_addr, iodesc_addr, pad2[4];
};
static_assert(sizeof(user_nio_image) == 96);

struct __attribute__((packed)) alt_scan_rec {
    s64 alt1, alt2;
    u8 skip_mask;
    u64 offsets[8];
    u32 count;
    u8 status[8];
};
static_assert(sizeof(alt_scan_rec) == 93);

class BdevAttach : public BdevDisk {
protected:
};

/* The scheduler's report on a READY device reaches the FTL's bad
 * sub-channel processing; refusals come from the callback or the FTL. */
TEST_F(BdevAttach, MarkSubchannelBadReachesTheFtl)
{
    ASSERT_NO_FATAL_FAILURE(attach());
    u32 loc[2] = {1, 2};
    EXPECT_EQ(mark_schan_bad_in_zone(card, 0, loc), -ENODEV) << "NOT_READY";
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
    struct btu_device *ftl = bd->ftl;
    ASSERT_NE(ftl, nullptr);
    struct mcase {
        u32 du, bit;
        int rc;
        u32 lmask;  /* of the DU afterwards */
        const char *what;
    } const cases[] = {
        {1, 32, -EINVAL, 0, "a bit past the mask"},
        {ftl->num_dus, 2, -EINVAL, 0, "a DU the zone does not have"},
        {1, 2, 0, 1u << 2, "sub-channel 1, bit 2"},
        {1, 2, 0, 1u << 2, "the same again: the recovery is found under way"},
    };
    for (const mcase &c : cases) {
        SCOPED_TRACE(c.what);
        u32 l[2] = {c.du, c.bit};
        EXPECT_EQ(mark_schan_bad_in_zone(card, 0, l), c.rc);
        if (c.du < ftl->num_dus) {
            EXPECT_EQ(ftl->badsch->pool[c.du].lmask, c.lmask);
        }
    }
    EXPECT_EQ(qftl_btu_num_bad_pools(ftl), 1u);
    EXPECT_TRUE(ftl->du[1].missing_mask & (1u << 2)) << "the DU records the column";
    EXPECT_EQ(dev_ring_count("Started device"), 1);
    u32 other[2] = {1, 2};
    EXPECT_EQ(mark_schan_bad_in_zone(card, 1, other), -ENODEV) << "no device in zone 1";
}

/* Prepare's start-up takes the sector-write budget and the 64 service
 * nios; prepare again and detach give the nios back. */
TEST_F(BdevAttach, SectorWriteBudgetAndServiceNios)
{
    ASSERT_NO_FATAL_FAILURE(attach());
    EXPECT_EQ(bd->service_nios[0], nullptr) << "no FTL, no service nios";
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(prepare(), 0);
        struct btu_device *ftl = bd->ftl;
        ASSERT_NE(ftl, nullptr);
        u32 per_wrg[NDM_ZP_MAX_DUS] = {}, g = 1;
        for (u32 i = 0; i < bd->params.num_dus; i++)
            g = std::max(g, ++per_wrg[bd->params.du[i].user_wrg_idx]);
        EXPECT_EQ(ftl->max_wr_pools, bd->params.num_dus / g);
        u32 groups = 0, ctxs = 0;
        bdev_sector_write_budget(bd->params.num_dus, qftl_btu_num_erase_dus(ftl), g,
                                 qftl_btu_can_do_spl_dw_and_sync_wr(ftl), bd->dw_planes, &groups, &ctxs);
        EXPECT_EQ(bd->dw_groups, groups);
        EXPECT_EQ(bd->usb_ctx_count, ctxs);
        EXPECT_EQ(bd->service_nio_free.load(), ~0ull);
        for (struct nio *io : bd->service_nios) {
            ASSERT_NE(io, nullptr);
            EXPECT_EQ(io->op, (u32)NIO_OP_DW);
            EXPECT_EQ(((struct bd_nio_area *)io->priv)->bdev, bd);
            EXPECT_EQ(io->wlc_type, -1) << "no word-line cache on this flash";
        }
    }
    pump_start();
    close_node();
    EXPECT_EQ(remove_one_device(zn, card, 0), 0);
    EXPECT_EQ(ftl_gs.devices[bdev_slot(card, 0)], nullptr);
}

/* The budget's walk: the second group first when it fits, then up to four
 * contexts, one unit each. */
TEST(BdevSectorWriteBudget, GroupsAndContexts)
{
    struct bcase {
        u32 dus, erase, g;
        bool spl;
        u32 planes, groups, ctxs;
        const char *what;
    } const cases[] = {
        {16, 1, 1, false, 1, 2, 4, "16 pools one each: budget 5"},
        {16, 1, 1, true, 1, 2, 4, "the special reserve is 4 either way for g 1"},
        {10, 1, 1, false, 1, 1, 1, "budget below 0: the least"},
        {11, 1, 1, false, 1, 1, 1, "budget 0: the least"},
        {12, 1, 1, false, 1, 1, 2, "budget 1: a context, no group"},
        {13, 1, 1, false, 1, 2, 1, "budget 2: the group takes it all"},
        {14, 1, 1, false, 1, 2, 2, "budget 3: group, then one context"},
        {32, 1, 4, false, 1, 1, 1, "groups of 4: reserve 16, q 3, budget 0"},
        {32, 1, 4, true, 1, 2, 2, "groups of 4, special reserve: q 6, budget 3"},
        {64, 2, 1, false, 2, 2, 4, "two planes: the group costs 4"},
        {16, 1, 1, false, 2, 1, 4, "two planes, budget 3: no group, three contexts more"},
        {4, 1, 1, false, 1, 1, 1, "fewer pools than the reserve"},
    };
    for (const bcase &c : cases) {
        SCOPED_TRACE(c.what);
        u32 groups = 0, ctxs = 0;
        bdev_sector_write_budget(c.dus, c.erase, c.g, c.spl, c.planes, &groups, &ctxs);
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(ctxs, c.ctxs);
    }
}

/* A type-5 zone of a 0x43 card (one plane) attaches, refuses a write of both planes and
 * prepares; its service nios go to the sector segments' word-line type. */
TEST_F(BdevAttach, TypeFiveZoneAttachesAndPrepares)
{
    ASSERT_NO_FATAL_FAILURE(attach(true));
    ASSERT_EQ(bd->params.flash_type, 5u);
    ASSERT_FALSE(bd->params.capability_mask & 0x20) << "one plane";
    std::vector<u8> data(2 * bd->params.write_block_size, 0x5A);
    raw_op r = {};
    r.op = 0x02;
    r.buf = (u64)(uintptr_t)data.data();
    r.length = (u32)data.size();
    r.iou_flags = 0x2000;
    EXPECT_EQ(ioctl(IOC_RAWOP, &r), -EOPNOTSUPP);
    ASSERT_EQ(prepare(80), 0);
    EXPECT_EQ(bd->state.load(), QFTL_STATE_READY);
    EXPECT_EQ(bd->service_nios[0]->wlc_type, (s32)WLC_CTX_USB_DATA);
}

/* Caller-built writes of one write block through the user-nio command on
 * a zone before prepare: the data in descriptors split as the caller
 * likes, at the first and a later write block of an erase block, reads
 * back exactly; malformed requests are refused and write nothing. */
TEST_F(BdevAttach, UserNioWritesReadBack)
{
    ASSERT_NO_FATAL_FAILURE(attach());
    pump_start();
    const u32 wb = (u32)bd->params.write_block_size, eb = (u32)bd->params.erase_block_size;
    const u32 res = (u32)(bd->params.read_block_size * bd->params.reserved_read_blocks), len = wb - res;
    ASSERT_GT(len, 8192u);
    struct wcase {
        const char *what;
        u64 offset;
        std::vector<s32> descs;     /* lengths; their sum is the unit's data */
        s32 unit_len;
        long rc;
    } const cases[] = {
        {"one descriptor", 4ull * eb, {(s32)len}, (s32)len, 0},
        {"three descriptors of odd sizes", 5ull * eb, {512, (s32)len - 4608, 4096}, (s32)len, 0},
        {"the erase block's first write block", 6ull * eb, {(s32)len / 2, (s32)len / 2}, (s32)len, 0},
        {"then its second", 6ull * eb + wb, {(s32)len}, (s32)len, 0},
        {"descriptors short of the unit", 7ull * eb, {(s32)len - 512}, (s32)len, -EINVAL},
        {"more than the largest request", 7ull * eb, {(s32)wb, (s32)wb, 512}, (s32)(2 * wb + 512), -EINVAL},
    };
    for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); n++) {
        const wcase &c = cases[n];
        SCOPED_TRACE(c.what);
        const std::vector<u8> data = pattern((size_t)c.unit_len, (u32)n + 1);
        std::vector<std::vector<u8>> bufs;
        std::vector<struct iodesc> descs(c.descs.size());
        size_t at = 0;
        for (size_t d = 0; d < c.descs.size(); d++) {
            bufs.emplace_back(data.begin() + (long)at, data.begin() + (long)(at + (size_t)c.descs[d]));
            at += (size_t)c.descs[d];
            descs[d].addr = (u64)(uintptr_t)bufs.back().data();
            descs[d].len = c.descs[d];
        }
        struct iounit u = {};
        u.offset = c.offset;
        u.len = c.unit_len;
        u.flags = IOU_FLAG_NO_WR_ORDER_CHECK;
        u.iodesc = (struct iodesc *)descs.data();
        user_nio_image img = {};
        img.op = NIO_OP_WRITE;
        img.flags = NIO_FLAG_NO_DIRECT_DMA;
        img.cnt = 1;
        img.iou_addr = (u64)(uintptr_t)&u;
        img.iodesc_addr = (u64)(uintptr_t)descs.data();
        struct early_iorp rp = {};
        rp.op = NIO_OP_WRITE;
        rp.num_iounits = 1;
        rp.num_bufs = (s32)descs.size();
        user_nio_rec rec = {(u64)(uintptr_t)&img, (u64)(uintptr_t)&rp, 0, 0, 77, 1, 1, 1};
        ASSERT_EQ(ioctl(IOC_USER_NIO, &rec), c.rc);
        std::vector<u8> back(wb, 0);
        raw_op r = {};
        r.op = 0x01;
        r.offset = c.offset;
        r.buf = (u64)(uintptr_t)back.data();
        r.length = wb;
        const long rd = ioctl(IOC_RAWOP, &r);
        if (c.rc) {
            EXPECT_EQ(rec.status, 77) << "a refused request copies nothing back";
            EXPECT_EQ(rd, -ENODATA) << "nothing was written";
            continue;
        }
        EXPECT_EQ(rec.status, 77) << "a request that ends 0 leaves the record as it was";
        EXPECT_EQ(u.p0_status, 0);
        ASSERT_EQ(rd, 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << "the written bytes";
        EXPECT_TRUE(std::all_of(back.begin() + len, back.end(), [](u8 b) { return b == 0xFF; })) << "reserved tail";
    }
}

/* Alternate write locations through the commands, in order on DU 0: a
 * scan with nothing parked finds nothing, refusals change nothing, a set
 * is taken once until the zone's delayed-write state is cleared, and a
 * scan is refused while alternates are set. */
TEST_F(BdevAttach, AlternateSetAndScan)
{
    ASSERT_NO_FATAL_FAILURE(attach());
    pump_start();
    const s64 wb = (s64)bd->params.write_block_size, size = (s64)bd->params.size;
    const s64 a1 = wb, a2 = 2 * wb;
    struct acase {
        const char *what;
        unsigned cmd;
        s64 alt1, alt2;
        long rc;
    } const cases[] = {
        {"scan: nothing parked", IOC_SCAN_ALT, a1, a2, 0},
        {"scan past the zone", IOC_SCAN_ALT, a1, size, -EINVAL},
        {"set the same block twice", IOC_SET_ALT, a1, a1, -EINVAL},
        {"set a misaligned second", IOC_SET_ALT, a1, a2 + 512, -EINVAL},
        {"set past the zone", IOC_SET_ALT, a1, size, -EINVAL},
        {"set two write blocks of DU 0", IOC_SET_ALT, a1, a2, 0},
        {"set again while they are set", IOC_SET_ALT, a1, a2, -EBUSY},
        {"scan while they are set", IOC_SCAN_ALT, a1, a2, -EBUSY},
        {"clear the zone's delayed-write state", IOC_CLEAR_ALT, 0, 0, 0},
        {"set after the clear", IOC_SET_ALT, a2, a1, 0},
    };
    for (const acase &c : cases) {
        SCOPED_TRACE(c.what);
        alt_scan_rec r;
        memset((void *)&r, 0x5A, sizeof(r));
        r.alt1 = c.alt1;
        r.alt2 = c.alt2;
        r.skip_mask = 0;
        ASSERT_EQ(ioctl(c.cmd, c.cmd == IOC_CLEAR_ALT ? nullptr : &r), c.rc);
        if (c.cmd != IOC_SCAN_ALT) {
            const u64 o = r.offsets[0];
            EXPECT_EQ(o, 0x5A5A5A5A5A5A5A5Aull) << "only a scan copies its record back";
            continue;
        }
        /* A scan that finds nothing, or looks at nothing, reports no offsets. */
        if (c.rc != -EBUSY) {
            EXPECT_EQ(r.count, 0u);
            EXPECT_EQ(r.status[0], 0);
            for (int i = 0; i < 8; i++) {
                const u64 o = r.offsets[i];
                EXPECT_EQ(o, ~0ull) << i;
            }
        }
    }
}

} // namespace
