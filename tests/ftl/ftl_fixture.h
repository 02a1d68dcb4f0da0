/* A model card brought up by the scheduler's per-card initialisation with
 * an FTL stand-in that keeps its zone, and the FTL object of that zone made
 * as the mount makes it: the FTL's steps are called directly. */
#pragma once

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ndm_wflow_fixture.h"
#include "frame/hw_card.h"
#include "gen2/hw_rings.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/btu_params.h"
#include "ftl/src/init/btu_prepare.h"
#include "ftl/src/super/btu_raid1.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/super/btu_super.h"
#include "ndm/lbn2pbn.h"
#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/random.h"

/* Doubles of the later layers the space layer calls (ftl_doubles.cpp). */
extern u32 ftl_failing_slice[BTU_MAX_POOLS];

namespace {

/* The spare of the fixtures' default formats. A large one keeps the dense
 * map, which a mount allocates whole, at a fifth of the zone's: a test
 * process stays near 200 MB instead of 450. */
constexpr u32 fixture_spare_pct = 80;

class FtlTest : public WCardTest {
protected:
    void SetUp() override
    {
        WCardTest::SetUp();
        for (auto &s : ftl_failing_slice)
            s = 255;
    }
    void TearDown() override
    {
        drop_dev();
        plat_random_fix(false, 0);
        down();
        eb_per_schan = 0;
        ndm_registry_reset();
        dma_mode = saved_dma;
        NdmTest::TearDown();
    }
    /* A card of card_ebs erase blocks per subchannel, the scheduler's zone
     * size parameter set to zone_ebs (0: the whole card), and the zone's
     * FTL object as a mount makes it. */
    void up(u32 card_ebs = 16, u32 zone_ebs = 0)
    {
        ndm_card_opts o = small_card();
        o.eb_per_schan = card_ebs;
        eb_per_schan = zone_ebs;
        start(true, o);
        if (HasFatalFailure())
            return;
        make_dev();
    }
    void make_dev()
    {
        ASSERT_EQ(btu_device_create(zn->ctrl, zn->ctrl, zn, &dev), 0);
    }
    void drop_dev()
    {
        if (dev) {
            btu_super_deinit(dev);
            btu_device_free(dev);
        }
        dev = nullptr;
    }
    /* The driver shut down; the card stays plugged. */
    void down()
    {
        if (cd) {
            if (card() && hw_card_powered(card())) {
                EXPECT_TRUE(hw_rings_wait_idle(card(), 10000));
            }
            EXPECT_EQ(ndm_shutdown(st->gw_id), 0);
            cd = nullptr;
        }
        ndm_unregister_init_callback(ftl_zone_init);
        ndm_unregister_init_comp_callback(ftl_init_comp);
    }
    /* The driver down and up again over the same card: what flash and NOR
     * kept is all a new object finds. */
    void restart()
    {
        drop_dev();
        down();
        start(false, nopts);
        if (!HasFatalFailure())
            make_dev();
    }
    /* What a format request of the defaults gives: block 4096, sector 512. */
    void make_format_dev(u32 spare = 0)
    {
        drop_dev();
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.gc_spare_pct = spare;
        ASSERT_EQ(btu_device_create_format(zn->ctrl, zn->ctrl, zn, &fp, &dev), 0);
    }

    u64 eb(u64 k) const { return k * dev->eb_size; }
    u32 wb_data() const { return dev->wb_size - dev->meta_size; }

    /* Lines of the zone's "dbuf" ring holding text. */
    int ring_count(const std::string &text)
    {
        const struct pxmdebug_dbuf *d = zn->ctrl->dbufs[zn->dbuf];
        if (zn->dbuf < 0 || !d)
            return 0;
        int n = 0;
        for (s32 p = 0; p < d->npages; p++)
            for (s32 o = 0; o + d->line_size <= PXMDEBUG_DBUF_PAGE_SIZE; o += d->line_size) {
                const char *l = d->pages[p].page + o;
                n += std::string(l, strnlen(l, (size_t)d->line_size)).find(text) != std::string::npos;
            }
        return n;
    }
    static int dmesg_count(const std::string &text)
    {
        int n = 0;
        for (const auto &l : plat_dmesg_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    /* Slice h of column c of the read block at off, as the model names it. */
    hw_exec_page page_of(u64 off, u32 c, u32 h)
    {
        struct ndm_pbn pa = {};
        EXPECT_EQ(lbn2pbn(zn, (s64)off, &pa), 0);
        struct ndm_du *d = &zn->dus[pa.du];
        const struct mdb_col &mc = d->sch->cols[c];
        const auto &m = cd->params->meta_slices[mc.mslice];
        const unsigned sl = h ? m.second : m.first;
        const unsigned ctl = d->mscb->ctrl_idx;
        return {ctl, sl, mc.chan, hw_exec_row(card(), ctl, sl, mc.schan, pa.blk)};
    }
    /* A fault on lane l (column l / 2, slice l % 2) over the write buffer at off. */
    void lane_fault(hw_exec_fault kind, u64 off, u32 lane)
    {
        hw_exec_page a = page_of(off, lane / 2, lane % 2);
        hw_exec_page b = page_of(off + wb_data() - dev->rb_size, lane / 2, lane % 2);
        hw_exec_set_fault(card(), kind, a.ctrl, a.slice, a.row, b.row, (int)a.chan);
    }

    /* One synchronous unit of op over buf at off; the submission's result
     * and the unit's status. */
    int raw_io(u32 op, u64 off, u8 *buf, u32 len, u32 *status = nullptr, u32 nio_flags = 0)
    {
        struct early_iorp rp = {};
        rp.op = op;
        rp.num_iounits = 1;
        rp.num_bufs = buf ? 1 : 0;
        struct nio *io = nullptr;
        int rc = ndm_get_early_io(zn, &rp, &io);
        if (rc)
            return rc;
        io->op = op;
        io->cnt = 1;
        io->flags = nio_flags;
        io->bytes = len;
        io->iou[0].offset = off;
        io->iou[0].len = (s32)len;
        if (buf) {
            io->iodesc[0].addr = (u64)(uintptr_t)buf;
            io->iodesc[0].len = (s32)len;
            io->iou[0].iodesc = &io->iodesc[0];
        }
        rc = ndm_submit_io(io, 1);
        if (status)
            *status = io->iou[0].p0_status;
        ndm_put_early_io(io);
        return rc;
    }
    /* The read blocks of the write buffer's data part at off. */
    std::vector<u8> raw_read_wb(u64 off, int *rc = nullptr)
    {
        std::vector<u8> out(wb_data());
        int r = 0;
        for (u32 o = 0; o < wb_data() && !r; o += dev->rb_size)
            r = raw_io(NIO_OP_READ, off + o, out.data() + o, dev->rb_size);
        if (rc)
            *rc = r;
        return out;
    }

    /* Asynchronous completions reach the FTL through the zone's drain: it
     * runs until pred holds; false after 15 s. */
    bool drain_until(const std::function<bool()> &pred)
    {
        struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
        if (!zp || ndm_get_zone_params(zn, zp)) {
            kfree(zp);
            return false;
        }
        ndm_dfc_fn_t dfc = zp->dfc_fn;
        kfree(zp);
        return wcomp::until([&] {
            dfc(zn, 16);
            return pred();
        });
    }

    static std::vector<u8> pattern(size_t n, u32 seed)
    {
        std::mt19937 g(seed);
        std::vector<u8> v(n);
        for (auto &b : v)
            b = (u8)g();
        return v;
    }

    struct btu_device *dev = nullptr;
};

} // namespace
