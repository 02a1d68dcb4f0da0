/* The basic start-up and its shutdown on the model card: a failing step
 * undoes exactly the steps before it, refused geometry and rebuild states,
 * clean and unclean starts, and the word-line context types of flash
 * type 5. */
#include <algorithm>
#include <vector>

#include "ftl/fixture/init_fixture.h"
#include "ftl/src/core/btu_ns.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/seg/btu_seg.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "ndm/wlc.h"

namespace {

/* What the hook saw, and the step it fails. */
struct hook_rec {
    u32 fail_step = 0;
    int fail_rc = 0;
    std::vector<u32> steps, undos;
};
hook_rec *the_hook;

int record_hook(struct btu_device *, u32 what)
{
    if (what & BTU_INIT_UNDO) {
        the_hook->undos.push_back(what & ~BTU_INIT_UNDO);
        return 0;
    }
    the_hook->steps.push_back(what);
    return what == the_hook->fail_step ? the_hook->fail_rc : 0;
}

/* The undo rows each step leaves done (before its successors run). */
std::vector<u32> rows_done_by(u32 step, bool wlc, bool raid)
{
    switch (step) {
    case 3:
        return {BTU_UNDO_OBJECT};
    case 5:
        return {BTU_UNDO_RAID};
    case 6:
        return {BTU_UNDO_REBUILD};
    case 8:
        return wlc ? std::vector<u32>{BTU_UNDO_WLC_TYPES, BTU_UNDO_WLC_CTX} : std::vector<u32>{};
    case 9:
        return {BTU_UNDO_SUPER};
    case 10:
        return wlc ? std::vector<u32>{BTU_UNDO_WLFIX, BTU_UNDO_WLFIX_START} : std::vector<u32>{};
    case 11:
        return {BTU_UNDO_LAYOUT};
    case 13:
        return raid ? std::vector<u32>{BTU_UNDO_CAP} : std::vector<u32>{};
    case 16:
        return {BTU_UNDO_ASEG};
    case 17:
        return {BTU_UNDO_SEGH};
    case 18:
        return {BTU_UNDO_ALT};          /* the model's zone has alternates */
    case 19:
        return {BTU_UNDO_NS};
    case 20:
        return {BTU_UNDO_TRANS};
    case 21:
        return {BTU_UNDO_RMAP};
    case 22:
        return {BTU_UNDO_MTLOG};
    case 23:
        return {BTU_UNDO_BBH};
    case 24:
        return wlc ? std::vector<u32>{BTU_UNDO_WLC_INFO} : std::vector<u32>{};
    }
    return {};
}

class BasicStart : public InitTest {
protected:
    void SetUp() override
    {
        InitTest::SetUp();
        the_hook = &rec;
        btu_init_basic_hook = record_hook;
    }
    void TearDown() override
    {
        InitTest::TearDown();
        the_hook = nullptr;
    }
    /* A start that fails at step (with rc) and what it left. */
    void start_failing(u32 step, int rc)
    {
        rec = {};
        rec.fail_step = step;
        rec.fail_rc = rc;
        EXPECT_EQ(basic_up(), nullptr) << "step " << step;
        rec.fail_step = 0;
    }
    std::vector<u32> want_undos(u32 step, bool wlc, bool raid)
    {
        std::vector<u32> w;
        for (u32 s = 1; s < step; s++)
            for (u32 r : rows_done_by(s, wlc, raid))
                w.push_back(r);
        std::sort(w.begin(), w.end());
        return w;
    }
    void set_meta_bounds(u64 start, u64 end)
    {
        u8 b[16];
        memcpy(b, &start, 8);
        memcpy(b + 8, &end, 8);
        ASSERT_EQ(ndm_write_meta_area(zn, b, 0, 16), 0);
    }
    void meta_bounds(u64 *start, u64 *end)
    {
        u8 b[16];
        ASSERT_EQ(ndm_read_meta_area(zn, b, 0, 16), 0);
        memcpy(start, b, 8);
        memcpy(end, b + 8, 8);
    }

    void failing_steps(bool type5, u32 raid);

    hook_rec rec;
};

/* Each step failing in turn: the error comes out, no out-parameter is
 * written, the undo rows of the steps done run in the table's order, the
 * word-line records are gone and the capability mask of step 13 is back
 * to 0; a start afterwards still succeeds (and the sanitizers see no leak). */
void BasicStart::failing_steps(bool type5, u32 raid)
{
    {
        const struct {
            bool type5;
            u32 raid;
        } f = {type5, raid};
        ASSERT_NO_FATAL_FAILURE(card_up(f.type5));
        struct qftl_format_param fp = {};
        fp.ftl_block = 4096;
        fp.ftl_sector = 512;
        fp.raid = f.raid;
        ASSERT_EQ(format(&fp), 0);
        for (u32 step = 2; step <= 25; step++) {
            if (!f.type5 && (step == 8 || step == 10 || step == 24))
                continue;
            zn->user_cap_mask = 0x80;
            const int code = -1000 - (int)step;
            start_failing(step, code);
            EXPECT_EQ(out.err, code) << step;
            EXPECT_EQ(out.ftl_block, ~0ull) << step;
            EXPECT_EQ(out.lsize, ~0ull) << step;
            EXPECT_EQ(rec.undos, want_undos(step, f.type5, f.raid)) << "step " << step;
            EXPECT_EQ(rec.steps.back(), step);
            const u32 want_cap = step <= 9 ? 0x80 : step <= 13 ? 1 : 0;
            EXPECT_EQ(zn->user_cap_mask, want_cap) << step;
            EXPECT_EQ(zn->wl_ctx_alloced, 0u) << step;
            EXPECT_EQ(zn->nwl_ctx_types, 0u) << step;
        }
        /* A pool waiting for its rebuild on a RAID instance: the rebuild
         * flags, and the warning. */
        if (f.raid) {
            zp.du[0].recon_mask = 1;
            btu_rebuild_least.init_rc = 1;
        }
        const int warned = ring_count("Data Rebuild: single-DB replaced. Trying rebuild.");
        const int unclean = dmesg_count("Trying to do a rebuild post unclean shutdown. This is not recommended.");
        rec = {};
        ASSERT_NE(basic_up(), nullptr) << out.err;
        EXPECT_EQ(out.err, 0);
        EXPECT_EQ(out.raid5, f.raid);
        EXPECT_EQ(zn->user_cap_mask, f.raid ? 5u : 0u) << "RAID with attribute type 2";
        EXPECT_EQ(dev->btu_state_flags & (BTU_ST_REBUILD | BTU_ST_REBUILD_INIT),
                  f.raid ? (u32)(BTU_ST_REBUILD | BTU_ST_REBUILD_INIT) : 0u);
        EXPECT_EQ(ring_count("Data Rebuild: single-DB replaced. Trying rebuild."), warned + (f.raid ? 1 : 0));
        EXPECT_EQ(dmesg_count("Trying to do a rebuild post unclean shutdown. This is not recommended."),
                  unclean + (f.raid ? 1 : 0))
            << "a fresh format starts dirty";
        EXPECT_EQ(out.data_attr_type, f.raid ? 2u : 0u);
        EXPECT_EQ(out.ecc_blocks, 0u) << "the model's write blocks carry no ECC read blocks";
        EXPECT_TRUE(rec.undos.empty());
        basic_down(1);
        EXPECT_EQ(zn->user_cap_mask, 0u) << "the shutdown clears the RAID mask";
        btu_rebuild_least = {};
    }
}

TEST_F(BasicStart, EachFailingStepUndoesExactlyTheStepsBeforeRaid) { failing_steps(false, 1); }
TEST_F(BasicStart, EachFailingStepUndoesExactlyTheStepsBeforeType5) { failing_steps(true, 0); }

/* Geometry, meta area and rebuild states the start refuses, each with its
 * error, its line and nothing left; the write block is refused before
 * anything is allocated. */
TEST_F(BasicStart, RefusedStartsLeaveNothing)
{
    ASSERT_NO_FATAL_FAILURE(card_up());
    ASSERT_EQ(format(), 0);
    u64 ms = 0, me = 0;
    ASSERT_NO_FATAL_FAILURE(meta_bounds(&ms, &me));
    const u64 size = zp.size;
    const struct {
        const char *what;
        u64 wb;
        u64 meta_start, meta_end;   /* 0, 0: as formatted */
        u16 recon;
        int rebuild_rc;
        u32 multi;
        int err;
        const char *line;
        std::vector<u32> undos;
    } cases[] = {
        {"write block 3000", 3000, 0, 0, 0, 0, 0, -EINVAL, "unsupported write block size 3000", {}},
        {"meta start = end", 0, 4096, 4096, 0, 0, 0, -EIO, nullptr,
         {BTU_UNDO_REBUILD, BTU_UNDO_RAID, BTU_UNDO_OBJECT}},
        {"meta start > end", 0, 8192, 4096, 0, 0, 0, -EIO, nullptr,
         {BTU_UNDO_REBUILD, BTU_UNDO_RAID, BTU_UNDO_OBJECT}},
        {"meta end = flash size", 0, 4096, size, 0, 0, 0, -EIO, nullptr,
         {BTU_UNDO_REBUILD, BTU_UNDO_RAID, BTU_UNDO_OBJECT}},
        {"rebuild without RAID", 0, 0, 0, 1, 1, 0, -EIO,
         "Rebuild: Cannot recover data post DB replacement: device not raided. Please run ztc-config on ztc",
         {BTU_UNDO_LAYOUT, BTU_UNDO_REBUILD, BTU_UNDO_RAID, BTU_UNDO_OBJECT, BTU_UNDO_SUPER}},
        {"two replaced slices", 0, 0, 0, 1, 1, 1, -EIO, "Data rebuild: multiple DBs replaced/bad. Unable to rebuild.",
         {BTU_UNDO_RAID, BTU_UNDO_OBJECT}},
        {"rebuilder error", 0, 0, 0, 1, -EBUSY, 0, -EBUSY, "Rebuild: error initing; retval -16.",
         {BTU_UNDO_RAID, BTU_UNDO_OBJECT}},
    };
    const struct ndm_zone_params good = zp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zp = good;
        if (c.wb)
            zp.write_block_size = c.wb;
        zp.du[3].recon_mask = c.recon;
        btu_rebuild_least = {c.rebuild_rc, c.multi};
        if (c.meta_start || c.meta_end) {
            ASSERT_NO_FATAL_FAILURE(set_meta_bounds(c.meta_start, c.meta_end));
        }
        const int lines = c.line ? dmesg_count(c.line) : 0;
        rec = {};
        EXPECT_EQ(basic_up(), nullptr);
        EXPECT_EQ(out.err, c.err);
        EXPECT_EQ(out.ftl_block, ~0ull);
        if (c.line) {
            EXPECT_EQ(dmesg_count(c.line), lines + 1) << c.line;
        }
        std::vector<u32> want = c.undos;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rec.undos, want);
        if (c.wb) {
            EXPECT_EQ(rec.steps, std::vector<u32>{2}) << "nothing allocated";
        }
        if (c.multi) {
            EXPECT_EQ(dmesg_count("Rebuild: error initing; retval -5."), 1) << "after the multiple-slices line";
        }
        ASSERT_NO_FATAL_FAILURE(set_meta_bounds(ms, me));
    }
    /* A pool marked for rebuild that the rebuilder does not take starts. */
    zp = good;
    zp.du[0].recon_mask = 0x3;
    btu_rebuild_least = {};
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_EQ(dev->rebuild_pools, 1u);
    EXPECT_EQ(dev->btu_state_flags & (BTU_ST_REBUILD | BTU_ST_REBUILD_INIT), 0u);
}

/* Dirty mode and the validation notice follow how the instance before
 * stopped: an end marker reaches flash at a stop with the write flag, or
 * any stop of a clean instance, and not at a cut. The reverse map's end
 * markers the stop recorded are what the next start reads. A type-4
 * instance has no word-line records. */
TEST_F(InitTest, CleanAndUncleanStarts)
{
    ASSERT_NO_FATAL_FAILURE(card_up());
    ASSERT_EQ(format(), 0);
    const char *notice = "INFO. System validation in progress. This may take a little while.";
    enum stop { FIRST, STOP1, STOP0, CUT };
    const struct {
        stop how;
        bool dirty;
    } seq[] = {{FIRST, true}, {STOP0, true}, {STOP1, false}, {STOP0, false}, {CUT, true}, {CUT, true},
               {STOP1, false}, {STOP1, false}};
    u64 rmap[2] = {};
    for (const auto &s : seq) {
        SCOPED_TRACE(s.how);
        if (s.how != FIRST) {
            rmap_read_end_marker(dev, &rmap[0], &rmap[1]);
            if (s.how == CUT)
                crash();
            else
                basic_down(s.how == STOP1 ? 1 : 0);
            ASSERT_NO_FATAL_FAILURE(restart());
        }
        const int before = dmesg_count(notice);
        ASSERT_NE(basic_up(), nullptr) << out.err;
        EXPECT_EQ(dirty(), s.dirty);
        EXPECT_EQ(dmesg_count(notice), before + (s.dirty ? 1 : 0));
        if (!s.dirty) {
            u64 r[2];
            rmap_read_end_marker(dev, &r[0], &r[1]);
            EXPECT_EQ(r[0], rmap[0]);
            EXPECT_EQ(r[1], rmap[1]);
        }
        EXPECT_EQ(dev->wlc_types, nullptr);
        EXPECT_EQ(dev->wlfix, nullptr);
        EXPECT_EQ(dev->wlc_reg.ctrl, nullptr);
        EXPECT_EQ(zn->nwl_ctx_types, 0u);
        EXPECT_EQ(out.ftl_block, 4096u);
        EXPECT_EQ(out.ftl_sector, 512u);
        EXPECT_EQ(out.lsize, dev->lsize);
        EXPECT_NE(out.lsize, 0u);
        EXPECT_EQ(out.raid5, 0u);
    }
}

/* A full instance stopped through the shutdown's three calls writes the
 * log's end markers, and the next start reads them instead of validating;
 * after a cut it validates again. */
/* A small dense map keeps the full stage's recount short. */
int small_map_hook(struct btu_device *dev, u32 what)
{
    if (what == 20)
        dev->dense_cap = 8192ull * 4096;
    return 0;
}

TEST_F(InitTest, FullInstanceStopsCleanAndRestartsWithoutValidation)
{
    btu_init_basic_hook = small_map_hook;
    ASSERT_NO_FATAL_FAILURE(card_up());
    ASSERT_EQ(format(), 0);
    const char *notice = "INFO. System validation in progress. This may take a little while.";
    const struct {
        bool cut;
        bool dirty;
    } seq[] = {{false, true}, {false, false}, {true, true}, {false, false}};
    bool first = true;
    for (const auto &s : seq) {
        if (!first) {
            const int written = ring_count("Writing metalog end markers");
            if (s.cut) {
                crash();
            } else {
                full_down();
                basic_down(1);
                EXPECT_EQ(ring_count("Writing metalog end markers"), written + 1);
            }
            ASSERT_NO_FATAL_FAILURE(restart());
        }
        first = false;
        const int notices = dmesg_count(notice), read = ring_count("Reading metalog end markers");
        ASSERT_NE(basic_up(), nullptr) << out.err;
        EXPECT_EQ(dirty(), s.dirty);
        EXPECT_EQ(dmesg_count(notice), notices + (s.dirty ? 1 : 0));
        EXPECT_EQ(ring_count("Reading metalog end markers"), read + (s.dirty ? 0 : 1));
        ASSERT_EQ(full_up(), 0);
    }
}

/* Flash type 5: the 13 types with their flag words, each template its
 * owner's filler (id 8 the log's, then the sector segments' records over
 * the write block's end), "wlc_info", and a clean stop that stabilises
 * the open word lines while the contexts still exist. */
TEST_F(InitTest, Type5WordLineTypes)
{
    ASSERT_NO_FATAL_FAILURE(card_up(true));
    ASSERT_EQ(format(), 0);
    ASSERT_NE(basic_up(), nullptr) << out.err;
    ASSERT_NE(dev->wlc_types, nullptr);
    ASSERT_NE(dev->wlfix, nullptr);
    EXPECT_EQ(zn->nwl_ctx_types, (u32)BTU_WLC_TYPES);
    const u32 dp2 = dev->planes > 1 ? 1 : 0;
    const u32 flags[BTU_WLC_TYPES][4] = {
        {0, 1, 0, dp2}, {1, 1, 0, dp2}, {0, 1, 0, dp2}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0},
        {1, 0, 0, 0},   {1, 0, 0, 0},   {1, 0, 0, 0},   {0, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 1, 0},
    };
    for (u32 i = 0; i < BTU_WLC_TYPES; i++) {
        const struct wl_ctx_type *t = dev->wlc_types[i].type;
        EXPECT_EQ(t, &zn->wl_ctx_types[i]);
        EXPECT_EQ(t->id, i);
        EXPECT_EQ((std::vector<u32>{t->scanner, t->cache_rt, t->erase, t->dp}),
                  (std::vector<u32>{flags[i][0], flags[i][1], flags[i][2], flags[i][3]}))
            << "type " << i;
    }
    EXPECT_EQ(dev->wlc_types[8].fill, nullptr);

    const u32 len = (u32)zn->wl_ctx_types[0].template_size;
    auto tmpl = [&](u32 id) {
        const u8 *p = (const u8 *)zn->wl_ctx_types[id].template_buf;
        return std::vector<u8>(p, p + len);
    };
    auto filled = [&](auto fn) {
        std::vector<u8> b(len, 0xEE);
        fn(b.data());
        return b;
    };
    EXPECT_EQ(tmpl(0), filled([&](u8 *b) { wl_ctx_fill_template_data(dev, b, len, 1); }));
    EXPECT_EQ(tmpl(2), filled([&](u8 *b) { wl_ctx_fill_template_gc(dev, b, len, 1); }));
    EXPECT_EQ(tmpl(3), filled([&](u8 *b) { wl_ctx_fill_template_mtlog(dev, b, len); }));
    EXPECT_EQ(tmpl(6), filled([&](u8 *b) { wl_ctx_fill_template_segh(dev, b, len); }));
    EXPECT_EQ(tmpl(9), std::vector<u8>(len, 0)) << "namespaces zero-fill";
    EXPECT_EQ(tmpl(10), tmpl(1));
    EXPECT_EQ(tmpl(11), tmpl(6));
    EXPECT_EQ(tmpl(1), filled([&](u8 *b) { wl_ctx_fill_template_usb(dev, b, len, 1); }));
    struct usb_geom g;
    usb_geom_of(dev, &g);
    ASSERT_GT(g.meta_start, 0u);
    ASSERT_LT(g.meta_start, len);
    const std::vector<u8> t3 = tmpl(3), t8 = tmpl(8), t1 = tmpl(1);
    EXPECT_TRUE(std::equal(t8.begin(), t8.begin() + g.meta_start, t3.begin())) << "the log's filler first";
    EXPECT_TRUE(std::equal(t8.begin() + g.meta_start, t8.begin() + g.payload, t1.begin() + g.meta_start))
        << "then the sector records over the write block's end";
    EXPECT_NE(t8, t3);
    EXPECT_EQ(memcmp(t8.data(), t3.data(), 4096), 0);
    const std::vector<u8> t7 = tmpl(7), t12 = tmpl(12);
    EXPECT_EQ(memcmp(t7.data(), t12.data(), 8), 0) << "both superblock templates carry the template magic";

    const std::string w = reg("wlc_info");
    EXPECT_EQ(w.rfind("\nInit-time EU-stabilization completed : 0\n\n", 0), 0u) << w;

    const int stabs = ring_count("Shutdown stabilization Cache");
    basic_down(1);
    EXPECT_GT(ring_count("Shutdown stabilization Cache"), stabs) << "the header area's last write made stable";
    EXPECT_EQ(zn->wl_ctx_alloced, 0u);
    EXPECT_EQ(zn->nwl_ctx_types, 0u);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NE(basic_up(), nullptr) << out.err;
    EXPECT_FALSE(dirty());
}

} // namespace
