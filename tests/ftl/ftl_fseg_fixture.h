/* A formatted and mounted zone with its segment records as the header
 * scan leaves them (reserved segments up to the header area's end, the
 * rest dirty with their erase counts from the card), and a recorder in
 * place of the segment-header writer unless a test asks for the real one:
 * a queued write stays queued (state 0x80) until a synchronous one brings
 * all of them to flash. */
#pragma once

#include <mutex>
#include <vector>

#include "ftl_doubles.h"
#include "ftl_fixture.h"
#include "ftl_steps.h"
#include "ftl_steps_full.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/pool/btu_rdwl.h"

namespace {

struct hdr_rec {
    std::mutex mu;
    std::vector<std::pair<u32, u32>> calls;     /* segment, mode */
    std::vector<struct btu_segh *> queued;
    int fail = 0;                               /* answer of the next writes */
    u32 queued_cap = 0;                         /* a flush after this many queued; 0 never */

    void flush_locked()
    {
        for (auto *s : queued)
            __atomic_and_fetch(&s->state, ~SEG_ST_QUEUED, __ATOMIC_RELAXED);
        queued.clear();
    }
    int write(struct btu_segh *seg, u32 mode)
    {
        std::lock_guard<std::mutex> lk(mu);
        calls.emplace_back(seg->sf_no, mode);
        if (fail)
            return fail;
        if (mode & SEGH_W_SYNC) {
            queued.push_back(seg);
            flush_locked();
            return 0;
        }
        if (!(seg->state & SEG_ST_QUEUED)) {
            __atomic_or_fetch(&seg->state, SEG_ST_QUEUED, __ATOMIC_RELAXED);
            queued.push_back(seg);
        }
        if (queued_cap && queued.size() >= queued_cap)
            flush_locked();
        return 0;
    }
    size_t count(u32 seg, u32 mode)
    {
        std::lock_guard<std::mutex> lk(mu);
        size_t n = 0;
        for (auto &c : calls)
            n += c.first == seg && c.second == mode;
        return n;
    }
    size_t total()
    {
        std::lock_guard<std::mutex> lk(mu);
        return calls.size();
    }
};
hdr_rec *the_hdr;

int hdr_write(struct btu_device *, struct btu_segh *seg, u32 mode) { return the_hdr->write(seg, mode); }

class FsegTest : public FtlTest {
protected:
    void SetUp() override
    {
        FtlTest::SetUp();
        ftl_doubles_reset();
        the_hdr = &hdr;
        btu_fseg_hdr_writer = hdr_write;
    }
    /* Headers go to flash through the segment-header writer. */
    void real_writer() { btu_fseg_hdr_writer = nullptr; }
    void TearDown() override
    {
        btu_fseg_hdr_writer = nullptr;
        if (dev)
            unmount();
        the_hdr = nullptr;
        rdwl_disable = 0;
        FtlTest::TearDown();
    }
    /* Format and mount on a card of card_ebs erase blocks per subchannel. */
    void mounted(u32 card_ebs = 1024, u32 zone_ebs = 1024, u32 spare_pct = fixture_spare_pct)
    {
        up(card_ebs, zone_ebs);
        if (HasFatalFailure())
            return;
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.gc_spare_pct = spare_pct;
        ASSERT_EQ(ftl_steps_prepare(zn->ctrl, zn, &fp), 0);
        drop_dev();
        ASSERT_EQ(ftl_steps_mount(zn->ctrl, zn, &dev), 0);
        nsegs = (u32)(dev->zone_size / dev->seg_size);
        spp = (u32)(dev->du_size / dev->seg_size);
        ebs = dev->seg_size / dev->eb_size;
        ASSERT_NE(dev->segh.segs, nullptr);
        first_pool_seg = (u32)(dev->segh1_end / dev->seg_size) + 1;
        for (u32 s = 0; s < nsegs; s++)
            ASSERT_EQ(seg(s)->sf_seg_type, s < first_pool_seg ? SEG_TYPE_RESERVED : SEG_TYPE_DIRTY) << s;
    }
    /* The pools' shutdown, then the header area's: the object is gone. */
    void unmount()
    {
        ftl_steps_full_down(dev);
        ftl_steps_unmount(dev);
        dev = nullptr;
    }
    /* A new mount over what flash kept. */
    void remount()
    {
        unmount();
        ASSERT_EQ(ftl_steps_mount(zn->ctrl, zn, &dev), 0);
    }
    /* The pools, the passive counts and the read-disturb counters, as the
     * full start-up builds them. */
    void full()
    {
        struct ndm_zone_params zp = {};
        ASSERT_EQ(ndm_get_zone_params(zn, &zp), 0);
        ASSERT_EQ(ftl_steps_full(dev, &zp), 0);
    }
    struct btu_segh *seg(u32 s) { return &dev->segh.segs[s]; }
    struct btu_pool *pool(u32 p) { return fseg_pool(dev, p); }
    struct btu_seg_acct *acct() { return dev->acct; }
    std::string reg(const char *file) { return reg_text(zn->ctrl->name, file); }
    /* Segment numbers of a tree in order. */
    std::vector<u32> tree(u32 p, u32 t)
    {
        std::vector<u32> v;
        for (struct btu_segh *g = seg_tree_first(&pool(p)->t[t]); g; g = seg_tree_next(g))
            v.push_back(g->sf_no);
        return v;
    }

    hdr_rec hdr;
    u32 nsegs = 0, spp = 0, ebs = 0, first_pool_seg = 0;
};

} // namespace
