/* The segment-header layer over a formatted and mounted zone: the records'
 * bytes, the template unit, and (as they land) the writer, the switch copy,
 * the mount scan and the register files, all through the card model. */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <tuple>

#include "ftl/fixture/ftl_fixture.h"
#include "ftl/fixture/ftl_steps.h"
#include "ftl/src/seg/btu_segh.h"
#include "ftl/src/seg/btu_segh_io.h"
#include "kplat/seq.h"
#include "port/src/module/nemi_util.h"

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
    /* A full write of every header into half h, erased first, with the
     * switch count sc; tweak changes the records for this write only. */
    void write_half(u32 h, u32 sc, const std::function<void()> &tweak = nullptr)
    {
        struct segh_ctx *c = &dev->segh;
        std::vector<u8> keep((size_t)dev->total_segs * SEGH_UNIT_SIZE);
        for (u32 i = 0; i < dev->total_segs; i++) {
            seg(i)->switch_count = sc - 1;
            memcpy(keep.data() + (size_t)i * SEGH_UNIT_SIZE, (const void *)seg(i), SEGH_UNIT_SIZE);
        }
        c->blk_flags[h] = 0;
        ASSERT_EQ(bs_blk_erase(dev, h), 0);
        if (tweak)
            tweak();
        c->active_blk = h;
        c->woff = segh_half_start(dev, h);
        c->ebh.index = 0xFFFFFFFF;
        ASSERT_EQ(write_all_segh(dev), 0);
        for (u32 i = 0; i < dev->total_segs; i++)
            memcpy((void *)seg(i), keep.data() + (size_t)i * SEGH_UNIT_SIZE, SEGH_UNIT_SIZE);
    }
    /* One header WB (with its erase-block header at a boundary) holding
     * segment i's record, at the write offset. */
    void write_one(u32 i)
    {
        struct segh_ctx *c = &dev->segh;
        memset(c->wbuf, 0, c->bytes_per_copy);
        for (u32 k = 0; k < c->units_per_copy; k++) {
            memcpy(c->wbuf + k * SEGH_UNIT_SIZE, (const void *)seg(i), SEGH_UNIT_SIZE);
            const u32 crc = bs_crc32(c->wbuf + k * SEGH_UNIT_SIZE);
            memcpy(c->wbuf + k * SEGH_UNIT_SIZE + 60, &crc, 4);
        }
        ASSERT_EQ(write_segh_unit(dev), 0);
    }
    void next_eb()
    {
        struct segh_ctx *c = &dev->segh;
        c->woff = c->woff - c->woff % dev->eb_size + dev->eb_size;
    }
    /* A new object over what flash holds, nothing written on the way. */
    int remount()
    {
        drop_dev();
        return mount();
    }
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
    /* Read between two readings of the time of day, so that a thread kept
     * from running between them cannot move it outside. */
    struct plat_timeval before, after;
    do_gettimeofday(&before);
    const u32 t0 = btu_instance_time(dev);
    do_gettimeofday(&after);
    EXPECT_LE((s64)t0, after.tv_sec - (s64)dev->create_time + 1);
    EXPECT_GE((s64)t0, before.tv_sec - (s64)dev->create_time - 1);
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

/* The mount scan over halves written by the FTL's own writer: which half it
 * picks, which copy of a header wins, what it refuses. */

class SeghScan : public Segh, public ::testing::WithParamInterface<int> {
public:
    struct scan_case {
        const char *what;
        std::function<void(SeghScan *)> setup;
        int rc;
        int active;                 /* the half written by the mount; -1: no check */
        std::function<void(SeghScan *)> check;
    };
    static std::vector<scan_case> cases();
    /* Segment 17 is not in this write: its slot says 18. */
    static void hide17(SeghScan *t) { t->seg(17)->sf_no = 18; }
    void run(const scan_case &k)
    {
        fresh();
        ASSERT_NO_FATAL_FAILURE(k.setup(this));
        EXPECT_EQ(remount(), k.rc);
        if (!k.rc && k.active >= 0) {
            EXPECT_EQ(dev->segh.active_blk, (u32)k.active);
        }
        if (k.check)
            k.check(this);
    }
};

std::vector<SeghScan::scan_case> SeghScan::cases()
{
    return {
        {"switch counts 7 and 8: half 1 read, rewritten into half 0",
         [](SeghScan *t) {
             t->write_half(0, 7);
             t->write_half(1, 8);
         },
         0, 0,
         [](SeghScan *t) {
             EXPECT_EQ(t->ring_count("BLOCK0/BLOCK1 contain headers b0gc 7, b1gc 8"), 1);
             EXPECT_EQ(t->seg(0)->switch_count, 9u);
         }},
        {"equal counts: half 0",
         [](SeghScan *t) {
             t->write_half(0, 8);
             t->write_half(1, 8);
         },
         0, 1, nullptr},
        {"a half with only an erase-block header: the other",
         [](SeghScan *t) {
             t->write_half(1, 3);
             struct segh_ctx *c = &t->dev->segh;
             c->blk_flags[0] = 0;
             ASSERT_EQ(bs_blk_erase(t->dev, 0), 0);
             c->active_blk = 0;
             c->woff = segh_half_start(t->dev, 0);
             c->ebh.index = 0xFFFFFFFF;
             ASSERT_EQ(write_ebh(t->dev), 0);
         },
         0, 0, nullptr},
        {"sequences 6 then 5 of one segment: 6 wins wherever it lies",
         [](SeghScan *t) {
             t->seg(30)->sf_seq_no = 5;
             ASSERT_EQ(btu_seg_write(t->dev, t->seg(30), SEGH_W_SYNC), 0);
             t->seg(30)->sf_seq_no = 4;
             ASSERT_EQ(btu_seg_write(t->dev, t->seg(30), SEGH_W_SYNC), 0);
         },
         0, -1, [](SeghScan *t) { EXPECT_EQ(t->seg(30)->sf_seq_no, 6u); }},
        {"segment 17 missing from the newer half: the other read on top",
         [](SeghScan *t) {
             t->write_half(0, 7);
             t->seg(20)->sf_seq_no += 5;
             t->write_half(1, 8, [t] { hide17(t); });
             t->seg(20)->sf_seq_no -= 5;
         },
         0, 1,
         [](SeghScan *t) {
             EXPECT_EQ(t->ring_count("Incorrect seg values"), 1);
             EXPECT_EQ(t->seg(17)->sf_no, 17u);
             EXPECT_EQ(t->seg(20)->sf_seq_no, 6u);
         }},
        {"an end marker in an erase block's third WB: dirty mode off, what follows it unread",
         [](SeghScan *t) {
             struct segh_ctx *c = &t->dev->segh;
             t->write_half(1, 8);
             t->next_eb();
             t->seg(30)->sf_seq_no += 1;
             t->write_one(30);
             c->sem.active_blk = 1;
             c->sem.meta_start = 9;
             c->sem.crc32 = segh_sem_crc(&c->sem);
             memset(c->wbuf, 0, c->bytes_per_copy);
             memcpy(c->wbuf, &c->sem, sizeof(c->sem));
             ASSERT_EQ(write_segh_unit(t->dev), 0);
             t->seg(31)->sf_seq_no += 1;
             t->write_one(31);
         },
         0, 0,
         [](SeghScan *t) {
             EXPECT_FALSE(t->dev->btu_state_flags & BTU_ST_DIRTY);
             EXPECT_EQ(t->seg(30)->sf_seq_no, 2u);
             EXPECT_EQ(t->seg(31)->sf_seq_no, 1u);
             u64 a = 0, b = 0;
             meta_read_end_marker(t->dev, &a, &b);
             EXPECT_EQ(a, 9u);
         }},
        {"an erase-block header index skipped: -22",
         [](SeghScan *t) {
             t->write_half(1, 8);
             t->next_eb();
             t->dev->segh.ebh.index++;
             t->write_one(30);
         },
         -EINVAL, -1,
         [](SeghScan *t) {
             EXPECT_EQ(t->ring_count("FTL partition is corrupt(rc -22). Please run ztc-config on ztc"), 1);
         }},
        {"a segment number beyond the zone: -74",
         [](SeghScan *t) { t->write_half(1, 8, [t] { t->seg(5)->sf_no = t->dev->total_segs + 5; }); }, -EBADMSG, -1,
         [](SeghScan *t) { EXPECT_EQ(t->ring_count("Segment contain invalid info"), 1); }},
        {"both halves without segment 17: -5",
         [](SeghScan *t) {
             t->write_half(0, 7, [t] { hide17(t); });
             t->write_half(1, 8, [t] { hide17(t); });
         },
         -EIO, -1, nullptr},
        {"a unit with a non-zero pad: counted and logged, kept",
         [](SeghScan *t) { t->write_half(1, 8, [t] { t->seg(8)->pad = 1; }); }, 0, 0,
         [](SeghScan *t) {
             EXPECT_EQ(t->dev->segh.inval_pads_init, 1u);
             EXPECT_EQ(t->ring_count("Non-zero padding [00000000 00000001] found in seg 8"), 1);
             EXPECT_EQ(t->ring_count("Unexpected non-zero in-flash seq-num/pad detected, total count 1"), 1);
             EXPECT_EQ(t->seg(8)->sf_no, 8u);
         }},
        {"init_drive 2: read-only, nothing written",
         [](SeghScan *) { init_drive = 2; }, 0, -1,
         [](SeghScan *t) {
             init_drive = 1;
             EXPECT_TRUE(qftl_is_ro(t->dev));
             EXPECT_EQ(t->ring_count("Segment header DU in degraded mode"), 1);
             int rc = 0;
             t->raw_read_wb(segh_half_start(t->dev, 0), &rc);
             EXPECT_EQ(rc, -ENODATA) << "half 0 stays erased";
         }},
    };
}

TEST_P(SeghScan, Case)
{
    const auto all = cases();
    const scan_case &k = all[(size_t)GetParam()];
    SCOPED_TRACE(k.what);
    run(k);
}
INSTANTIATE_TEST_SUITE_P(Table, SeghScan, ::testing::Range(0, 11));

/* A full write puts units-per-copy headers in each WB; a short last one is
 * filled with further copies of the last segment's header. */
TEST_F(Segh, FullWriteFillsTheLastWbWithTheLastHeader)
{
    fresh();
    struct segh_ctx *c = &dev->segh;
    const u32 u = c->units_per_copy, all = dev->total_segs;
    const u32 wbs_per_eb = dev->eb_size / dev->wb_size;
    for (u32 n : {20 * u, 20 * u + 10}) {
        SCOPED_TRACE(n);
        ASSERT_LE(n, all);
        dev->total_segs = n;
        c->blk_flags[0] = 0;
        ASSERT_EQ(bs_blk_erase(dev, 0), 0);
        c->active_blk = 0;
        c->woff = segh_half_start(dev, 0);
        c->ebh.index = 0xFFFFFFFF;
        ASSERT_EQ(write_all_segh(dev), 0);
        const u32 wbs = (n + u - 1) / u, ebhs = (wbs + wbs_per_eb - 2) / (wbs_per_eb - 1);
        EXPECT_EQ((c->woff - segh_half_start(dev, 0)) / dev->wb_size, (u64)(wbs + ebhs));
        const u32 last_full = n % u ? n % u : u;
        for (u32 k = 0; k < u; k++) {
            const struct btu_segh_unit *x = (const struct btu_segh_unit *)(c->wbuf + (u64)k * SEGH_UNIT_SIZE);
            ASSERT_EQ(x->sf_no, k < last_full ? n - last_full + k : n - 1) << k;
        }
        dev->total_segs = all;
    }
}

/* The whole-half erase: an erase block that cannot hold headers is passed
 * over, one failing in two columns fails, and the half counts as erased
 * once one erase block was. */
TEST_F(Segh, WholeHalfEraseOutcomes)
{
    struct ecase {
        const char *what;
        bool unusable;      /* every erase block marked bad */
        u32 failing;        /* erase blocks failing, from the first */
        u32 fails;          /* erases that failed */
        int rc;
    };
    fresh();
    const u32 n = segh_half_ebs(dev, 0);
    /* In turn on one half: what failed is marked bad and passed over by
     * the next case. */
    const ecase cases[] = {
        {"all but one failing", false, n - 1, n - 1, 0},
        {"the last usable one failing", false, n, 1, -ETIMEDOUT},
        {"all unusable", true, 0, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        struct segh_ctx *c = &dev->segh;
        const u64 start = segh_half_start(dev, 0);
        for (u32 i = 0; i < n; i++) {
            if (k.unusable) {
                ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)(start + (u64)i * dev->eb_size), dev->eb_size, 0xFF, 1,
                                                    NDM_BB_REASON_FTL),
                          0);
            }
            if (i < k.failing) {
                hw_exec_set_erase_fault(card(), page_of(start + (u64)i * dev->eb_size, 0, 0));
                hw_exec_set_erase_fault(card(), page_of(start + (u64)i * dev->eb_size, 1, 0));
            }
        }
        c->blk_flags[0] = 0;
        const u32 fails0 = dev->erase_fails;
        EXPECT_EQ(bs_blk_erase(dev, 0), k.rc);
        hw_exec_clear_faults(card());
        EXPECT_EQ(c->blk_flags[0], 0x000Au);
        EXPECT_EQ(dev->erase_fails - fails0, k.fails);
        EXPECT_EQ(c->erase_idle, 1u);
    }
}

/* A run-time switch leaves the old half to the delayed erase, one erase
 * block per WBs-per-EB / 8 header writes, the first after 4; a switch that
 * finds it unfinished erases that half whole first. */
TEST_F(Segh, DelayedEraseFollowsHeaderWrites)
{
    fresh();
    struct segh_ctx *c = &dev->segh;
    ASSERT_EQ(btu_segh_refresh(dev), 0);
    const u32 old = (c->active_blk + 1) % 2;
    EXPECT_EQ(c->blk_flags[old], 0x0004u);
    EXPECT_EQ(c->erase_pending, 1u);
    const u32 step = dev->wbs_per_eb / 8, n = segh_half_ebs(dev, old);
    const u32 first = (u32)(dev->segh1_end / dev->seg_size) + 1;
    u32 writes = 0;
    while (!(c->blk_flags[old] & SEGH_BLK_ERASED) && writes < 4 + (n + 1) * step) {
        ASSERT_EQ(btu_seg_write(dev, seg(first + writes % 100), SEGH_W_SYNC), 0);
        writes++;
        ASSERT_TRUE(drain_until([&] { return __atomic_load_n(&c->erase_idle, __ATOMIC_ACQUIRE) == 1; }));
        if (writes == 3) {     /* the refresh's own WB was the first of 4 */
            EXPECT_EQ(c->next_erase_eb, segh_half_start(dev, old) + dev->eb_size);
        }
    }
    EXPECT_EQ(writes, 3 + (n - 1) * step);
    EXPECT_EQ(c->blk_flags[old], 0x0002u);
    /* Switch, write a few, switch again while the erase runs. */
    ASSERT_EQ(btu_segh_refresh(dev), 0);
    for (u32 i = 0; i < 5; i++)
        ASSERT_EQ(btu_seg_write(dev, seg(first + i), SEGH_W_SYNC), 0);
    ASSERT_EQ(btu_segh_refresh(dev), 0);
    EXPECT_EQ(c->blk_flags[c->active_blk], 0x0008u) << "erased whole, then written";
    ASSERT_TRUE(drain_until([&] { return __atomic_load_n(&c->erase_idle, __ATOMIC_ACQUIRE) == 1; }));
    const u32 seq = seg(first)->sf_seq_no;
    CRASH_AND_MOUNT();
    EXPECT_EQ(seg(first)->sf_seq_no, seq);
}

/* "headers" and "qcache_headers" lines; the title only at position 0. */
TEST_F(Segh, HeaderLines)
{
    fresh();
    struct btu_segh *s = seg(3);
    s->inval_cnt = 12;
    s->pln_valid[0] = 3;
    s->pln_valid[1] = 4;
    s->qc[5] = 9;
    const std::string h = show(&dev->segh.reg_headers, 3, 4);
    EXPECT_EQ(h.find("SEG#NO"), std::string::npos);
    EXPECT_EQ(h.rfind("3\t0x80000000\t1\t", 0), 0u) << h;
    EXPECT_NE(h.find("\t12[3,4]\t"), std::string::npos) << h;
    const std::string q = show(&dev->segh.reg_qcache, 0, 4);
    EXPECT_EQ(q.rfind("SEG#NO\tTYPE\t\tINVAL\t\tIGNORE\tDIRTY\tREC_L\tREC_M\tREC_H\tREAD\n", 0), 0u);
    EXPECT_NE(q.find("\n3\t0x80000000\t12\t\t0\t0\t0\t0\t0\t9\n"), std::string::npos) << q;
}

/* The read-error handling's request (bits 8 and 2) queues the header, and a
 * type with the uncorrectable flag on a kind other than data is counted by
 * its kind and keeps the flag. */
TEST_F(Segh, UncorrectableFlagReachesFlashAndMounts)
{
    fresh();
    const u32 i = (u32)(dev->segh1_end / dev->seg_size) + 2;
    seg(i)->sf_seg_type = SEG_TYPE_DIRTY | SEG_TYPE_UE;
    ASSERT_EQ(btu_seg_write(dev, seg(i), SEGH_W_UE | SEGH_W_QUEUE), 0);
    EXPECT_EQ(dev->segh.pending_cnt, 1u);
    ASSERT_EQ(btu_seg_write(dev, seg(i + 1), SEGH_W_SYNC), 0);
    CRASH_AND_MOUNT();
    EXPECT_EQ(seg(i)->sf_seg_type, SEG_TYPE_DIRTY | SEG_TYPE_UE);
    EXPECT_EQ(ring_count("Unknown seg no"), 0);
}

/* The superblock rewrite: Reloc Count + 1 in every copy, segment 0's
 * erase counted and its header queued; a work group of 9 DUs makes the
 * instance read-only and the rewrite still happens. */
TEST_F(Segh, SuperRewrite)
{
    fresh();
    const u32 ec = seg(0)->sf_erase_count;
    ASSERT_EQ(btu_super_rewrite(dev), 0);
    EXPECT_EQ(seg(0)->sf_erase_count, ec + 1);
    EXPECT_TRUE(seg(0)->state & SEG_ST_QUEUED);
    EXPECT_EQ(dev->du_mask[BTU_DUM_SB][0] | dev->du_mask[BTU_DUM_SB][1], 0u);
    for (u32 d = 0; d <= 9; d++)
        btu_m128_set(dev->wg_mask[0], d);
    ASSERT_EQ(btu_super_rewrite(dev), -EROFS) << "the rewrite is done, the header write refused";
    EXPECT_EQ(ring_count("can not handle a work group which serves more than MAX DUs"), 1);
    EXPECT_EQ(seg(0)->sf_erase_count, ec + 2);
    memset(dev->wg_mask, 0, sizeof(dev->wg_mask));
    drop_dev();
    ASSERT_EQ(mount(), 0);
    EXPECT_EQ(dev->sb->reloc_count, 2u);
    EXPECT_EQ(dev->sb->crc, ftl_sb_crc(dev->sb));

    /* No region EB left to write: nothing erased, segment 0 untouched. */
    for (u64 off = dev->sb_first; off <= dev->sb_last; off += dev->eb_size)
        ASSERT_EQ(ndm_block_mark_bad_common(zn, (s64)off, dev->eb_size, 0xFF, 1, NDM_BB_REASON_FTL), 0);
    const u32 ec2 = seg(0)->sf_erase_count;
    EXPECT_EQ(btu_super_rewrite(dev), -ENOSPC);
    EXPECT_EQ(seg(0)->sf_erase_count, ec2);
    EXPECT_FALSE(seg(0)->state & SEG_ST_QUEUED);
    EXPECT_EQ(dev->du_mask[BTU_DUM_SB][0] | dev->du_mask[BTU_DUM_SB][1], 0u);
}

} // namespace
