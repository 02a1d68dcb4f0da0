/* The segment-header layer over a formatted and mounted zone: the records'
 * bytes, the template unit, and (as they land) the writer, the switch copy,
 * the mount scan and the register files, all through the card model. */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "ftl_fixture.h"
#include "ftl_steps.h"
#include "ftl/src/btu_segh.h"
#include "ftl/src/btu_segh_io.h"
#include "kplat/seq.h"
#include "port/src/nemi_util.h"

namespace {

class Segh : public FtlTest {
protected:
    int prepare()
    {
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        return ftl_steps_prepare(zn->ctrl, zn, &fp);
    }
    int mount()
    {
        drop_dev();
        return ftl_steps_mount(zn->ctrl, zn, &dev);
    }
    void unmount(const struct ftl_unmount_opts *o = nullptr)
    {
        ftl_steps_unmount(dev, o);
        dev = nullptr;
    }
    /* A formatted and mounted zone of 1024 erase blocks per subchannel. */
    void fresh(u32 ebs = 1024)
    {
        up(ebs, ebs);
        ASSERT_EQ(prepare(), 0);
        ASSERT_EQ(mount(), 0);
    }
    std::string show(struct vreg *r, s64 from = 0, s64 to = 1)
    {
        std::vector<char> b(1 << 20);
        struct seq_file s;
        plat_seq_init(&s, b.data(), b.size());
        for (s64 p = from; p < to; p++) {
            s64 pos = p;
            EXPECT_EQ(r->seq_show(&s, r, &pos), 0);
        }
        return std::string(b.data(), s.count);
    }
    std::string stats() { return show(&dev->segh.reg_stats); }
    /* The value after a "header_stats" label. */
    std::string stat(const std::string &label)
    {
        const std::string t = stats();
        size_t p = t.find(label + " : ");
        if (p == std::string::npos)
            return "<none>";
        p += label.size() + 3;
        return t.substr(p, t.find('\n', p) - p);
    }
    struct btu_segh *seg(u32 i) { return &dev->segh.segs[i]; }
};

/* After a format and a mount: every segment has its header, the reserved
 * ones up to the header area's end, the mount's rewrite in half 1 and
 * half 0 erased whole. */
TEST_F(Segh, MountAfterFormatRewritesIntoTheOtherHalf)
{
    fresh();
    const u32 last_rsvd = (u32)(dev->segh1_end / dev->seg_size);
    const std::string h = show(&dev->segh.reg_headers, 0, dev->total_segs);
    EXPECT_EQ(h.rfind("SEG#NO\tTYPE\t\tSEQ#\tERS_CNT", 0), 0u);
    EXPECT_EQ((u32)std::count(h.begin(), h.end(), '\n'), dev->total_segs + 1);
    for (u32 i = 0; i < dev->total_segs; i++) {
        ASSERT_EQ(seg(i)->sf_no, i);
        ASSERT_EQ(seg(i)->sf_seg_type, i <= last_rsvd ? SEG_TYPE_RESERVED : SEG_TYPE_DIRTY) << i;
        ASSERT_EQ(seg(i)->sf_seq_no, 1u);
        ASSERT_EQ(seg(i)->switch_count, 2u);
    }
    EXPECT_NE(h.find("\n1\t0x80000000\t1\t"), std::string::npos);
    EXPECT_EQ(stat("active block"), "1 ");
    EXPECT_EQ(stat("BLOCK0 flags"), "[0x000a] ");
    EXPECT_EQ(stat("BLOCK1 flags"), "[0x0008] ");
    EXPECT_EQ(stat("current Switch Copy count"), "0");
    EXPECT_EQ(stat("total Switch copy count"), "2");
    EXPECT_EQ(stat("Generation number"), std::to_string(dev->gen_num));
    EXPECT_TRUE(dev->btu_state_flags & BTU_ST_DIRTY);
}

/* The three records as bytes: signature, fields at their offsets, CRC at 60
 * over 0..59 with each record's own seed. */
TEST(SeghRecords, BytesSignaturesAndSeeds)
{
    struct btu_ebh e = {};
    e.signature = SEGH_EBH_SIG;
    e.index = 3;
    e.seq = 0x1122334455667788ull;
    e.crc32 = segh_ebh_crc(&e);
    struct seg_end_marker m = {};
    m.signature = SEGH_SEM_SIG;
    m.active_blk = 1;
    m.rmap_start = 5;
    m.meta_end = 8;
    m.crc32 = segh_sem_crc(&m);
    struct btu_segh_unit u = {};
    u.sf_no = 17;
    u.sf_seq_no = 6;
    u.crc32 = bs_crc32(&u);
    struct rec {
        const char *what;
        const u8 *b;
        u8 sig[4];
        u32 seed;
        u32 off;            /* a field and the byte it must lie on */
        u8 at;
    } recs[] = {
        {"ebh", (const u8 *)&e, {0x45, 0x42, 0x48, 0x00}, 0x454842, 16, 0x88},
        {"sem", (const u8 *)&m, {0x53, 0x45, 0x4D, 0x00}, 0x534d45, 12, 5},
        {"unit", (const u8 *)&u, {17, 0, 0, 0}, 0x4c544651, 12, 6},
    };
    for (const auto &r : recs) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(memcmp(r.b, r.sig, 4), 0);
        EXPECT_EQ(r.b[r.off], r.at);
        u32 crc;
        memcpy(&crc, r.b + 60, 4);
        EXPECT_EQ(crc, nemi_crc32_le(r.seed, r.b, 60));
    }
    EXPECT_EQ(((const u8 *)&m)[36], 8);
    /* The record starts with the unit, byte for byte. */
    struct btu_segh s = {};
    memcpy((void *)&s, &u, sizeof(u));
    EXPECT_EQ(s.sf_no, 17u);
    EXPECT_EQ(s.sf_seq_no, 6u);
    EXPECT_EQ(s.crc32, u.crc32);
}

TEST(SeghRecords, PaddingRule)
{
    struct c {
        u32 sqnum, pad;
        u64 feat;
        bool bad;
    } cases[] = {
        {0, 0, 0, false}, {0, 1, 0, true}, {7, 0, 0, true}, {7, 0, 0x2, false}, {7, 0, 0x1000, false},
        {7, 3, 0x2, true},
    };
    for (const auto &k : cases) {
        struct btu_segh_unit u = {};
        u.sqnum_flash = k.sqnum;
        u.pad = k.pad;
        EXPECT_EQ(segh_unit_bad_pad(&u, k.feat), k.bad) << k.sqnum << " " << k.pad << " " << k.feat;
    }
}

/* Template units fill every chunk of RB / (S / 2) bytes; the test counts
 * only a unit of the instance on a word-line caching card. */
TEST_F(Segh, TemplateUnitFillsEachChunk)
{
    up(1024, 1024);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    ASSERT_EQ(dev->slices, 8u);
    const u32 chunk = dev->rb_size / 4, len = 2 * dev->rb_size;
    std::vector<u8> b(len, 0xAA);
    wl_ctx_fill_template_segh(dev, b.data(), len);
    struct btu_segh_unit t;
    segh_template_unit(dev, &t);
    EXPECT_EQ(t.sf_no, (u32)(2 * (dev->lsize / dev->seg_size)));
    EXPECT_EQ(t.sf_seq_no, 0xF0000000u);
    EXPECT_EQ(t.gen_num, dev->gen_num);
    EXPECT_EQ(t.crc32, bs_crc32(&t));
    for (u32 o = 0; o < len; o += 64)
        ASSERT_EQ(memcmp(b.data() + o, &t, 64), 0) << o;
    EXPECT_EQ(len % chunk, 0u);
    EXPECT_EQ(is_wl_template_record_segh(dev, &t), 0);  /* type 4: no caching */
    dev->flash_type = BTU_FLASH_TYPE_WLC;
    EXPECT_EQ(is_wl_template_record_segh(dev, &t), 1);
    t.gen_num++;
    EXPECT_EQ(is_wl_template_record_segh(dev, &t), 0);
    EXPECT_EQ(dev->wl_templates, 1u);
}

/* The instance time runs in seconds from the superblock's create time;
 * update_seg_erased stamps it. */
TEST_F(Segh, EraseStampsTheInstanceTime)
{
    up(1024, 1024);
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(mount(), 0);
    const u32 t0 = btu_instance_time(dev);
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    EXPECT_LE((s64)t0, tv.tv_sec - (s64)dev->create_time + 1);
    EXPECT_GE((s64)t0, tv.tv_sec - (s64)dev->create_time - 1);
    struct btu_segh s = {};
    spin_lock_init(&s.lock);
    s.sf_erase_count = 4;
    update_seg_erased(dev, &s, SEG_TYPE_RESERVED);
    EXPECT_EQ(s.sf_erase_count, 5u);
    EXPECT_EQ(s.sf_seg_type, SEG_TYPE_RESERVED);
    EXPECT_GE(s.sf_erase_time, t0);
}

/* The marker: a plain shutdown in dirty mode writes none, so the next mount
 * stays dirty; a forced one does, with the positions, and the mount after
 * it runs clean and returns them. Each full write adds one switch count. */
TEST_F(Segh, EndMarkerClearsDirtyModeAndCarriesThePositions)
{
    fresh();
    unmount();
    ASSERT_EQ(mount(), 0);
    EXPECT_TRUE(dev->btu_state_flags & BTU_ST_DIRTY);
    EXPECT_EQ(stat("total Switch copy count"), "4");
    u64 a = 1, b = 1;
    rmap_read_end_marker(dev, &a, &b);
    EXPECT_EQ(a + b, 0u);
    struct ftl_unmount_opts o = {1, 1, {5, 6}, {7, 8}};
    unmount(&o);
    ASSERT_EQ(mount(), 0);
    EXPECT_FALSE(dev->btu_state_flags & BTU_ST_DIRTY);
    EXPECT_EQ(stat("total Switch copy count"), "6");
    u64 m0 = 0, m1 = 0;
    rmap_read_end_marker(dev, &a, &b);
    meta_read_end_marker(dev, &m0, &m1);
    EXPECT_EQ(std::vector<u64>({a, b, m0, m1}), std::vector<u64>({5, 6, 7, 8}));
    for (u32 i = 0; i < dev->total_segs; i++)
        ASSERT_EQ(seg(i)->sf_no, i);
}

/* A crash: the object goes without a shutdown, the driver restarts, and a
 * new mount reads what reached flash. */
#define CRASH_AND_MOUNT()                                                                                        \
    do {                                                                                                       \
        restart();                                                                                             \
        ASSERT_FALSE(HasFatalFailure());                                                                       \
        ASSERT_EQ(mount(), 0);                                                                                 \
    } while (0)

/* Headers queued in batches of several sizes, each flushed by a synchronous
 * write of its last segment, one batch right at an erase-block boundary:
 * after a crash every acknowledged header reads back with its fields. */
TEST_F(Segh, AcknowledgedHeadersReadBackAfterACrash)
{
    fresh();
    struct segh_ctx *c = &dev->segh;
    const u32 u = c->units_per_copy;
    const u32 first = (u32)(dev->segh1_end / dev->seg_size) + 1;
    struct batch {
        u32 n;
        bool at_eb;
    } batches[] = {{1, false}, {5, false}, {u - 1, false}, {u, false}, {u + 1, false}, {3 * u + 2, false},
                   {7, true}};
    struct want {
        u32 seq, ec, uf;
    };
    std::vector<want> w(dev->total_segs);
    for (u32 i = 0; i < dev->total_segs; i++)
        w[i] = {seg(i)->sf_seq_no, seg(i)->sf_erase_count, seg(i)->uf_data0};
    u32 next = first, tag = 0x100;
    for (const auto &b : batches) {
        SCOPED_TRACE(b.n);
        if (b.at_eb) {
            while (c->woff % dev->eb_size)
                ASSERT_EQ(btu_seg_write(dev, seg(first), SEGH_W_SYNC), 0);
            w[first].seq = seg(first)->sf_seq_no;
        }
        const u64 wbs0 = c->wb_writes, pad0 = c->paddings, off0 = c->woff;
        for (u32 k = 0; k < b.n; k++, next++) {
            ASSERT_LT(next, dev->total_segs);
            struct btu_segh *s = seg(next);
            s->sf_erase_count = tag + k;
            s->uf_data0 = 0xA5000000u | k;
            ASSERT_EQ(btu_seg_write(dev, s, k + 1 == b.n ? SEGH_W_SYNC : SEGH_W_QUEUE), 0);
            w[next] = {s->sf_seq_no, s->sf_erase_count, s->uf_data0};
        }
        const u32 p = (b.n + u - 1) / u;
        EXPECT_EQ(c->wb_writes - wbs0, p);
        EXPECT_EQ(c->paddings - pad0, p * u - b.n);
        EXPECT_EQ(c->woff - off0, (u64)(p + (b.at_eb ? 1 : 0)) * dev->wb_size);
        tag += 0x100;
    }
    /* The boundary batch's first WB holds the erase-block header. */
    u64 eb_off = 0;
    for (u64 o = segh_half_start(dev, c->active_blk); o < c->woff; o += dev->eb_size)
        eb_off = o;
    std::vector<u8> raw = raw_read_wb(eb_off);
    EXPECT_EQ(memcmp(raw.data(), "EBH", 4), 0);
    CRASH_AND_MOUNT();
    for (u32 i = 0; i < dev->total_segs; i++) {
        ASSERT_EQ(seg(i)->sf_seq_no, w[i].seq) << i;
        if (seg(i)->sf_seg_type != SEG_TYPE_RESERVED) {     /* the mount's full write counts their erase */
            ASSERT_EQ(seg(i)->sf_erase_count, w[i].ec) << i;
        }
        ASSERT_EQ(seg(i)->uf_data0, w[i].uf) << i;
    }
}

/* Two queued requests for one segment: one entry, one sequence step, one
 * cache hit; the newest fields go out with the flush. A read-only instance
 * refuses. */
TEST_F(Segh, QueuedTwiceIsOneEntry)
{
    fresh();
    struct btu_segh *s = seg(40);
    const u32 seq = s->sf_seq_no;
    ASSERT_EQ(btu_seg_write(dev, s, SEGH_W_QUEUE), 0);
    s->sf_erase_count = 77;
    ASSERT_EQ(btu_seg_write(dev, s, SEGH_W_QUEUE), 0);
    EXPECT_EQ(dev->segh.pending_cnt, 1u);
    EXPECT_EQ(s->sf_seq_no, seq + 1);
    EXPECT_EQ(stat("Total cache hit count"), "1");
    EXPECT_EQ(stat("headers written (syn, asyn)"), "0 2 ");
    ASSERT_EQ(btu_seg_write(dev, seg(41), SEGH_W_SYNC), 0);
    EXPECT_EQ(dev->segh.pending_cnt, 0u);
    EXPECT_FALSE(s->state & SEG_ST_QUEUED);
    btu_set_ro(dev, "test\n");
    EXPECT_EQ(btu_seg_write(dev, s, SEGH_W_SYNC), -EROFS);
    dev->btu_state_flags &= ~BTU_ST_RO;
    CRASH_AND_MOUNT();
    EXPECT_EQ(seg(40)->sf_erase_count, 77u);
    EXPECT_EQ(seg(40)->sf_seq_no, seq + 1);
}

/* A full pending list flushes 64 WBs at once while a second writer waits
 * for room. */
TEST_F(Segh, FullListFlushesWhileASecondWriterWaits)
{
    fresh(4096);
    struct segh_ctx *c = &dev->segh;
    const u32 cap = c->units_per_copy * SEGH_PENDING_WBS;
    const u32 first = (u32)(dev->segh1_end / dev->seg_size) + 1;
    ASSERT_LT(first + cap + 1, dev->total_segs);
    for (u32 i = 0; i + 1 < cap; i++)
        ASSERT_EQ(btu_seg_write(dev, seg(first + i), SEGH_W_QUEUE), 0);
    const u32 wbs0 = c->wb_writes;
    ::down(&c->wsem);       /* the flusher is held until the second writer waits */
    std::thread filler([&] { EXPECT_EQ(btu_seg_write(dev, seg(first + cap - 1), SEGH_W_QUEUE), 0); });
    ASSERT_TRUE(wcomp::until([&] { return __atomic_load_n(&c->pending_cnt, __ATOMIC_ACQUIRE) == cap; }));
    std::thread second([&] { EXPECT_EQ(btu_seg_write(dev, seg(first + cap), SEGH_W_QUEUE), 0); });
    ASSERT_TRUE(wcomp::until([&] { return __atomic_load_n(&c->waits, __ATOMIC_ACQUIRE) > 0; }));
    ::up(&c->wsem);
    filler.join();
    second.join();
    EXPECT_EQ(c->wb_writes - wbs0, SEGH_PENDING_WBS);
    EXPECT_EQ(c->pending_cnt, 1u);
    EXPECT_NE(stat("Total wait count"), "0");
}

/* A program failure of lane 3 in a header WB: from version 138 the write
 * counts as done and the rest of the erase block skips that column; before
 * it the writer moves to the next erase block. Either way the erase block
 * is listed once, marked bad by the next switch copy, and a crash loses no
 * header. */
/* (version, switch copy before the crash) */
class SeghWerr : public Segh, public ::testing::WithParamInterface<std::tuple<u32, bool>> {};

TEST_P(SeghWerr, WriteErrorOnOneLane)
{
    const u32 version = std::get<0>(GetParam());
    const bool switch_first = std::get<1>(GetParam());
    const bool moves = version < 138;
    fresh();
    struct segh_ctx *c = &dev->segh;
    dev->sb->version = version;
    const u32 h = c->active_blk;
    const u64 off = c->woff, e = off - off % dev->eb_size;
    ASSERT_NE(off, e);
    ASSERT_EQ(hw_exec_set_program_fault(card(), HW_EXEC_PROG_PAGE, page_of(off, 1, 1)), 0);
    const u32 a = (u32)(dev->segh1_end / dev->seg_size) + 3, b = a + 1;
    ASSERT_EQ(btu_seg_write(dev, seg(a), SEGH_W_SYNC), 0);
    hw_exec_clear_faults(card());
    char line[128];
    snprintf(line, sizeof(line), "Write err off %llu mask 8 smask 0", (unsigned long long)off);
    EXPECT_EQ(ring_count(line), 1);
    EXPECT_EQ(c->bad_eb_cnt[h], 1u);
    EXPECT_EQ(c->bad_ebs[h][0], e);
    if (moves) {
        snprintf(line, sizeof(line), "Seg write mark bad off %llu blk %u", (unsigned long long)e, h);
        EXPECT_EQ(ring_count(line), 1);
        EXPECT_EQ(c->woff, e + dev->eb_size + 2 * dev->wb_size);
    } else {
        EXPECT_EQ(c->cur_eb_mask, 0x000Cu);
        EXPECT_EQ(c->woff, off + dev->wb_size);
    }
    ASSERT_EQ(btu_seg_write(dev, seg(b), SEGH_W_SYNC), 0);
    if (!moves) {
        EXPECT_EQ(c->eb_masks[h][(e - segh_half_start(dev, h)) / dev->eb_size], 0x000Cu);
    }
    struct ndm_bb_result res = {};
    EXPECT_EQ(ndm_block_is_bad(zn, (s64)e, dev->eb_size, &res), 0) << "listed, not yet marked";
    if (switch_first) {
        ASSERT_EQ(btu_segh_refresh(dev), 0);
        EXPECT_EQ(ndm_block_is_bad(zn, (s64)e, dev->eb_size, &res), 1);
        EXPECT_EQ(c->bad_eb_cnt[h], 0u);
    }
    const u32 sa = seg(a)->sf_seq_no, sb = seg(b)->sf_seq_no;
    CRASH_AND_MOUNT();
    EXPECT_EQ(seg(a)->sf_seq_no, sa);
    EXPECT_EQ(seg(b)->sf_seq_no, sb);
}
INSTANTIATE_TEST_SUITE_P(Versions, SeghWerr,
                         ::testing::Combine(::testing::Values(142u, 137u), ::testing::Values(false, true)));

} // namespace
