/* A zone of a model card attached by the block front end in process: the
 * scheduler's init callback makes the device, prepare through its
 * management node brings the FTL up (the device READY), and the
 * scheduler's completions are pumped as the device's own would be. Bios
 * over the base module's memory go in through the FTL's own entry and are
 * awaited.
 *   attach(type5, ebs)  the card up, its zone's device NOT_READY, node open
 *   prepare(fp)      the format request through the node; 0 or its error
 *   init_done()      the disk's path claimed in the host's midlayer
 *   detach_all()     every device detached, the card left up
 *   grow_bad_column(l, pick)  lanes l of the erase blocks pick chooses (by
 *                    index in the segment) lost in every free segment,
 *                    recorded as an erase pass records them: their write
 *                    buffers get the replacement layout
 *   raw_read_wb(off, buf)  a write buffer read raw
 *   bbr_pieces_hold(pbn, want)  block pbn of a replacement write buffer
 *                    holds want around the bad column, with its parity
 *   disk_bio(...)    a bio of the given element sector counts over the data
 *                    run from byte offset first; run(bio) submits it and
 *                    waits for its end, giving its error */
#pragma once

#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bdev_bios.h"
#include "diagnostic/nemi_malloc.h"
#include "ftl/fixture/init_fixture.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/bdev/ns/qns.h"
#include "ftl/bdev/attr/raid_parity.h"
#include "ftl/src/alloc/btu_layout.h"
#include "ftl/src/core/btu_raid_ops.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ndm/ndm_bb.h"
#include "ftl/src/rl/rate_limit.h"
#include "kplat/vmk.h"
#include "test_util.h"

namespace {

#define IOC_PREPARE 0x4038A603u
#define IOC_INIT_DONE 0x0000A60Eu
#define IOC_RAWOP 0xC038A606u

/* The management node's raw-operation record. */
struct raw_op {
    u32 op, plane_mask;
    u64 offset, buf;
    u32 length, nio_flags, iou_flags, reserved;
    u32 out[4];
};
static_assert(sizeof(raw_op) == 56);

class BdevDisk : public InitTest {
protected:
    static constexpr u32 DATA_PAGES = 192;

    /* Lines of the device's "dbuf" ring holding text. */
    int dev_ring_count(const std::string &text)
    {
        const struct pxmdebug_dbuf *d = bd->dbuf >= 0 ? bd->dbg->dbufs[bd->dbuf] : nullptr;
        int n = 0;
        for (s32 p = 0; d && p < d->npages; p++)
            for (s32 o = 0; o + d->line_size <= PXMDEBUG_DBUF_PAGE_SIZE; o += d->line_size) {
                const char *l = d->pages[p].page + o;
                n += std::string(l, strnlen(l, (size_t)d->line_size)).find(text) != std::string::npos;
            }
        return n;
    }

    void SetUp() override
    {
        InitTest::SetUp();
        for (auto &d : ftl_gs.devices)
            d = nullptr;
        spin_lock_init(&ftl_gs.lock);
        init_bd();
        bdev_blk_init();
        ASSERT_EQ(rate_limit_module_init(), 0);
        ASSERT_EQ(qns_module_init(), 0);
        front_up = true;
        if (!nemi_pool_created) {
            ASSERT_EQ(nemi_malloc_setup_vmkp(), 0);
        }
    }
    void TearDown() override
    {
        detach_all();
        if (data_ma)
            vmk_MemPoolFree(nemi_pool, data_ma, DATA_PAGES);
        InitTest::TearDown();
    }
    /* The card up and its zone announced as a format leaves it: the
     * device NOT_READY, its node open. A default card has ebs erase blocks
     * per sub-channel. */
    void attach(bool type5 = false, u32 ebs = 1024)
    {
        if (type5) {
            /* A small one-plane card of flash type 5, as mkcard --device 0x43 makes. */
            card_opts = small_card();
            card_opts.eb_per_schan = 256;
            card_opts.device = 0x43;
            eb_per_schan = 256;
            ASSERT_NO_FATAL_FAILURE(start(true, card_opts));
            ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(card_up(false, ebs, ebs));
        }
        card = zp.gateway_id;
        EXPECT_EQ(add_one_device(zn, card, 0, &ftl_gs, 1), -EINVAL);
        bd = ftl_gs.devices[bdev_slot(card, 0)];
        ASSERT_NE(bd, nullptr);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_NOT_READY);
        ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
    }
    long ioctl(unsigned cmd, void *arg) { return plat_dev_ioctl(node, cmd, (unsigned long)(uintptr_t)arg); }
    /* Prepare through the node, with the completions pumped as the block
     * device's own would be. */
    long prepare(struct qftl_format_param *fp)
    {
        pump_start();
        return ioctl(IOC_PREPARE, fp);
    }
    long prepare(u32 spare = 0)
    {
        struct qftl_format_param fp = {};
        fp.gc_spare_pct = spare;
        return prepare(&fp);
    }
    /* The init-done request: the disk's path "ztca:C0:T0:L0" in the
     * host's midlayer. */
    long init_done() { return ioctl(IOC_INIT_DONE, nullptr); }
    void close_node()
    {
        if (node)
            plat_dev_close(node);
        node = nullptr;
    }
    /* Every device detached and the front end's modules down; the card and
     * its scheduler stay up. */
    void detach_all()
    {
        close_node();
        if (front_up) {
            pump_start();
            remove_all_devices(&ftl_gs);
            pump_stop();
            EXPECT_EQ(bdev_devices_left(), 0u);
            qns_module_exit();
            rate_limit_module_exit();
            front_up = false;
        }
        bd = nullptr;
    }

    /* ---- Bios ------------------------------------------------------------------ */
    /* The data run: DATA_PAGES pages of the base module's memory. */
    u8 *data(u64 off = 0)
    {
        if (!data_ma) {
            EXPECT_EQ(vmk_MemPoolAlloc(nemi_pool, DATA_PAGES, &data_ma), VMK_OK);
            vmk_VA va = 0;
            EXPECT_EQ(vmk_MA2VA(data_ma, (u64)DATA_PAGES * PAGE_SIZE, &va), VMK_OK);
            data_va = (u8 *)va;
        }
        return data_va + off;
    }
    struct bio *disk_bio(bool write, u64 sector, std::vector<u32> elems, u64 first = 0)
    {
        u64 end = first;
        for (u32 e : elems)
            end += (u64)e * 512;
        EXPECT_LE(end, (u64)DATA_PAGES * PAGE_SIZE);
        data();
        return made.make(data_ma, write, sector, elems, first);
    }
    static struct ended *end_of(struct bio *b) { return test_bios::end_of(b); }
    /* Submitted through the FTL's own entry; its error once it ended. */
    int run(struct bio *b)
    {
        EXPECT_EQ(pxm_bdev_make_request(bd->queue, b), 0);
        EXPECT_TRUE(ztc_wait_for([&] { return end_of(b)->calls.load() != 0; }, 30000));
        EXPECT_EQ(end_of(b)->calls.load(), 1);
        return end_of(b)->err.load();
    }
    void grow_bad_column(u32 lanes, const std::function<bool(u32)> &pick)
    {
        struct btu_device *dev = bd->ftl;
        const u32 e = (u32)(dev->seg_size / dev->eb_size);
        for (u32 s = 0; s < dev->acct->nsegs; s++) {
            struct btu_segh *g = fseg_seg(dev, s);
            if (g->sf_seg_type != SEG_TYPE_FREE)
                continue;
            for (u32 i = 0; i < e; i++) {
                if (!pick(i))
                    continue;
                const u64 off = (u64)s * dev->seg_size + (u64)i * dev->eb_size;
                ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)off, (s64)dev->eb_size, lanes, 1, 0), 0);
                spin_lock(&g->lock);
                fseg_set_nibble(g, i, 2);
                g->bad_eb_count++;
                spin_unlock(&g->lock);
            }
        }
    }
    /* The write buffer at byte offset first, raw, into buf; the
     * request's result. */
    long raw_read_wb(u64 first, u8 *buf, u32 nio_flags = 0)
    {
        raw_op r = {};
        r.op = 0x01;
        r.offset = first;
        r.buf = (u64)(uintptr_t)buf;
        r.length = (u32)bd->params.write_block_size;
        r.nio_flags = nio_flags;
        return ioctl(IOC_RAWOP, &r);
    }
    /* The pieces of block pbn of a replacement write buffer on flash hold
     * want, and with RAID rows its duplicate tail and the parity computed
     * over it. */
    void bbr_pieces_hold(u32 pbn, const u8 *want)
    {
        struct btu_device *dev = bd->ftl;
        const u64 wbs = dev->wb_size, first = (u64)pbn * dev->blk_size / wbs * wbs;
        std::vector<u8> wb(wbs);
        ASSERT_EQ(raw_read_wb(first, wb.data(), NIO_FLAG_RD_CONSOLIDATE), 0);   /* the bad column left out */
        struct btu_layout_object *o = btu_layout_get_object(dev, pbn);
        ASSERT_EQ(o->type, (u32)BTU_LAYOUT_BBR);
        struct layout_offsets d = {}, p = {};
        u32 pf = 0;
        o->get_offsets(dev, pbn, &d, &p, &pf);
        const u32 bs = dev->blk_size, col = 2 * dev->slice_row_size;
        alignas(16) static u8 blk[65536], par[65536];
        ASSERT_LE(bs, sizeof(blk));
        u32 at = 0;
        for (u32 k = 0; k < d.count; k++) {
            memcpy(blk + at, wb.data() + (d.offset[k] - first), d.len[k]);
            at += d.len[k];
        }
        ASSERT_EQ(at, bs);
        EXPECT_EQ(memcmp(blk, want, bs), 0) << "the data pieces";
        if (!dev->raid_rows)
            return;
        ASSERT_EQ(p.count, 2u);
        EXPECT_EQ(memcmp(wb.data() + (p.offset[0] - first), want + bs - col, col), 0) << "the duplicate tail";
        const struct raid_geom rg = {dev->slice_row_size, dev->slices, dev->wb_size / dev->slices, 0, 0};
        struct iodesc sd = {(u64)(uintptr_t)blk, (s32)bs, 0, 0};
        struct iounit su = {};
        su.iodesc = &sd;
        su.len = (s32)bs;
        raid_15_gen_parity_bb(&rg, &su, 1, qftl_get_raid_stacks(dev), par, 0);
        EXPECT_EQ(memcmp(wb.data() + (p.offset[1] - first), par, col), 0) << "the block's parity";
    }
    u64 word(u32 w) const { return bd->stats.w[w].load(); }
    /* Every nio the paths took is back (the count of freed ones may lag
     * the request's end by a moment). */
    bool nios_balance()
    {
        return ztc_wait_for([&] { return word(BST_NIO_ALLOC) == word(BST_NIO_FREED); }, 30000);
    }

    bool front_up = false;
    u32 card = 0;
    struct pxm_bdev *bd = nullptr;
    struct plat_dev_file *node = nullptr;
    vmk_MA data_ma = 0;
    u8 *data_va = nullptr;
    test_bios made;
};

} // namespace
