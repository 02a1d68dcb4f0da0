/* The card's "info", "format" and "stats" register files on a card brought
 * up in process: what a fresh card shows, saving its configuration, the
 * refusal while the card is being reconfigured, and removal. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "kplat/host.h"
#include "kplat/lock.h"
#include "ndm_fixture.h"
#include "ndm/ndm_proc.h"
#include "ndm/ndm_registry.h"
#include "ndm/sch_svc.h"
#include "ndm/zone_svc.h"
#include "port/src/module/port_api.h"
#include "sch/card/ndm_dev.h"
#include "sch/card/vformat_cfg.h"

namespace {

// One announcement as the init callback received it; g_inits keeps them in the order of arrival.
struct announced {
    u32 gwid, phys_idx, changed;
};
std::vector<announced> g_inits;

int rec_init(struct ndm_zone *, u32 gwid, u32 phys_idx, void *, u32 changed)
{
    g_inits.push_back({gwid, phys_idx, changed});
    return 0;
}

// made and registered_cb note which steps of a test succeeded, so that TearDown undoes those and
// no others.
class ProcCard : public NdmTest {
protected:
    // Each step runs only if the one before returned 0, and the first failing code goes back to
    // the test. made is set only once the register files exist.
    int bring_up()
    {
        ndm_card_opts o;
        o.device = 0x43;
        o.controllers = 2;
        int rc = plug(o);
        if (!rc)
            rc = up();
        if (!rc)
            rc = proc_setup_proc_entries(dev);
        if (!rc)
            made = true;
        return rc;
    }
    // The callback goes first, then the files, which need dev. The base TearDown comes last for
    // that reason.
    void TearDown() override
    {
        if (registered_cb)
            ndm_unregister_init_callback(rec_init);
        if (made && dev)
            proc_cleanup_proc_entries(dev);
        NdmTest::TearDown();
    }
    std::string ctrl_name() { return std::string("ztcsch") + dev->ident.drive_name; }
    std::string file(const char *name) { return reg_text(ctrl_name(), name); }
    // Calls the register's write handler directly at offset 0, without the terminating NUL in the
    // size. The handler's result comes back unchanged: the number of bytes taken, such as 1 for
    // "*", or a negative errno.
    int write(u32 which, const std::string &text)
    {
        struct vreg *r = &dev->proc_regs[which];
        return r->write(r, 0, text.data(), text.size());
    }
    // Registering init can itself announce zones of cards already started, so the records are
    // cleared again afterwards and g_inits holds only what the test causes. If registration fails,
    // registered_cb stays false and TearDown leaves the callback slot alone.
    void listen()
    {
        g_inits.clear();
        ASSERT_EQ(ndm_register_init_callback(rec_init, nullptr), 0);
        registered_cb = true;
        g_inits.clear();
    }
    bool made = false;
    bool registered_cb = false;
};

TEST_F(ProcCard, FreshCardInfoShowsTheFailedFormatCheck)
{
    ASSERT_EQ(bring_up(), 0);
    std::string info = file("info");
    // Each expected text ends in a newline so that a longer number cannot match: "Num Zones = 1\n"
    // is not found in "Num Zones = 12\n". The mask 0xfff has twelve bits set, one for each of the
    // zone's 12 slices.
    for (const char *line : {"Device Format Check Pass = 0\n", "Num Zones = 1\n",
                             "Device Reconstruct Pending Slicemask = 0xfff\n", "Zone0 Name = a0\n",
                             "Zone0 physical Config Check Pass = 1\n", "Zone0 Meta Block Interleave = 4\n",
                             "Zone0 Number of Slices = 12\n", "Zone0 Need Reconstruct = 1\n",
                             "Zone0 Degraded DU list(DU(missing_lmask, user_missing_lmask)) = None\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    // rfind from position 0 can only match at the very start, so the uuid has to be the first line
    // of the file.
    EXPECT_EQ(info.rfind("NDM Instance uuid = ", 0), 0u) << info;
    EXPECT_EQ(file("format"), "0");
    EXPECT_NE(file("stats").find("Total Bytes Read = 0\n"), std::string::npos);
}

TEST_F(ProcCard, FormatSequenceSavesTheCardThenPartitions)
{
    ASSERT_EQ(bring_up(), 0);
    listen();
    std::vector<u8> before(64, 0xAA);
    ASSERT_EQ(nor_read(7, 0, before.data(), (u32)before.size()), 0);
    ASSERT_NE(before[VF_IMAGE_OFF], 0x01);    /* a fresh card stores no configuration */
    // The steps share one card and depend on their order: "1" is refused only while the card
    // itself is unformatted, and "0" is accepted because "*" came before it. An rc of 1 marks
    // success; a null msg means that no log line is checked.
    struct {
        const char *text;
        int rc;
        const char *msg;
    } steps[] = {
        {"1", -EINVAL, "ztcsave requested on partition 1 when device level format is pending on device a."},
        {"*", 1, nullptr},
        {"0", 1, nullptr},
        {"5", -EINVAL, "ztcsave request on device a partition 5 is invalid since it is a non-existent partition."},
        {"abc", -EINVAL, "ztcsave requested on invalid  partition -1."},
        {"*", 1, nullptr},
    };
    bool saved = false;
    for (auto &s : steps) {
        // Without this, a message logged by an earlier step would be counted again below.
        plat_dmesg_clear();
        int rc = write(NDM_PROC_FORMAT, s.text);
        EXPECT_EQ(rc, s.rc == 1 ? (int)strlen(s.text) : s.rc) << s.text;
        if (s.msg) {
            EXPECT_EQ(log_count(s.msg), 1) << s.text;
        }
        if (std::string(s.text) == "1") {
            EXPECT_EQ(file("format"), "0");
            EXPECT_TRUE(g_inits.empty());
        }
        // The details are checked at the first "*" only. The zone is announced with changed set to
        // 1 and its cfg_changed is then 0, so the flag is handed over once.
        if (std::string(s.text) == "*" && !saved) {
            saved = true;
            EXPECT_EQ(file("format"), "1");
            ASSERT_EQ(g_inits.size(), 1u);
            EXPECT_EQ(g_inits[0].phys_idx, 0u);
            EXPECT_EQ(g_inits[0].changed, 1u);
            EXPECT_EQ(zone(0)->cfg_changed, 0u);
            EXPECT_EQ(zone(0)->fmt_check, 1u);
            EXPECT_EQ(dev->cfg_valid, 1u);
            // The 0xAA fill differs from the wanted bytes, so these must really come from the
            // flash read.
            std::vector<u8> img(2048, 0xAA);
            ASSERT_EQ(nor_read(7, 0, img.data(), (u32)img.size()), 0);
            const u8 want[] = {0x01, 0x00, 0x09, 0x00};
            EXPECT_EQ(memcmp(img.data() + VF_IMAGE_OFF, want, sizeof(want)), 0);
            EXPECT_NE(file("info").find("Device Format Check Pass = 1\n"), std::string::npos);
        }
    }
    /* The zone was already announced: saving its partition or the card again
     * does not announce it again. */
    EXPECT_EQ(g_inits.size(), 1u);
}

/* Saving a fresh card's configuration rebuilds nothing: its slices, whose
 * stored ids match nothing, stay pending (the card's mask, the zone's flag,
 * every DU's lanes in the zone parameters) until the FTL reports the zone
 * rebuilt; the report stores the card's ids for those slices. */
TEST_F(ProcCard, FormatLeavesAFreshCardPendingUntilTheRebuildIsReported)
{
    ASSERT_EQ(bring_up(), 0);
    ASSERT_TRUE(dev->hw_cap_mask & NDM_CAP_SLICEID);
    listen();
    ASSERT_EQ(write(NDM_PROC_FORMAT, "*"), 1);
    ASSERT_EQ(g_inits.size(), 1u);
    struct ndm_zone *z = zone(0);
    ASSERT_NE(z, nullptr);
    ASSERT_NE(z->slice_mask, 0u);
    EXPECT_EQ(dev->recon_pending_smask, dev->slice_mask);
    EXPECT_EQ(z->need_recon.load(), 1u);
    std::string info = file("info");
    EXPECT_NE(info.find("Zone0 Need Reconstruct = 1\n"), std::string::npos) << info;

    // The vector keeps the parameter structure on the heap rather than on the stack.
    std::vector<struct ndm_zone_params> zp(1);
    // Reads the parameters afresh on each call, so the same check serves before and after the
    // report. A failed ASSERT leaves only the lambda, not the test.
    auto du_recon = [&](u16 want) {
        ASSERT_EQ(ndm_get_zone_params(z, zp.data()), 0);
        ASSERT_GT(zp[0].num_dus, 0u);
        for (u32 d = 0; d < zp[0].num_dus && d < NDM_ZP_MAX_DUS; d++)
            EXPECT_EQ(zp[0].du[d].recon_mask, want) << "DU " << d;
    };
    // There are two lanes per column, capped at 8. Two columns give 4 lanes and the mask 0xf; four
    // or more give 0xff.
    const u32 lanes = 2 * z->ncols < 8 ? 2 * z->ncols : 8;
    du_recon((u16)((1u << lanes) - 1));

    ASSERT_EQ(ndm_notify_reconstruct_done(z), 0);
    // Only this zone's slices leave the card's pending mask; bits of slices outside the zone would
    // stay.
    EXPECT_EQ(dev->recon_pending_smask, dev->slice_mask & ~z->slice_mask);
    EXPECT_EQ(z->need_recon.load(), 0u);
    EXPECT_NE(file("info").find("Zone0 Need Reconstruct = 0\n"), std::string::npos);
    du_recon(0);
    // Compares, for each slice of the zone, the id the flash reports with the one stored at its
    // place in the image, VF_SLICEID_LEN bytes per slice. The shift uses 1ull because slice
    // numbers may exceed 31.
    for (u32 sl = 0; sl < VF_MAX_SLICES; sl++) {
        if (!(z->slice_mask & (1ull << sl)))
            continue;
        u8 id[VF_SLICEID_LEN] = {}, stored[VF_SLICEID_LEN] = {};
        ASSERT_EQ(nemi_nand_get_id_for_slice(dev->port, sl, id), 0);
        ASSERT_EQ(nor_read(7, VF_IMAGE_OFF + VF_SLICEID_OFF + VF_SLICEID_LEN * sl, stored, VF_SLICEID_LEN), 0);
        EXPECT_EQ(memcmp(id, stored, VF_SLICEID_LEN), 0) << "slice " << sl;
    }
}

TEST_F(ProcCard, FormatIsRefusedWhileTheCardIsReconfigured)
{
    ASSERT_EQ(bring_up(), 0);
    // The test holds the card's configuration semaphore itself, so the write has to give up with
    // -EBUSY; waiting would hang this thread. The release is spelled ::up because plain up() here
    // is the fixture's method.
    down(&sch_config_sem[dev->card_no]);
    EXPECT_EQ(write(NDM_PROC_FORMAT, "*"), -EBUSY);
    ::up(&sch_config_sem[dev->card_no]);
    // The refused write must leave no trace, and the same write succeeds once the semaphore is
    // free.
    EXPECT_EQ(dev->fmt_check_pass, 0u);
    EXPECT_EQ(file("format"), "0");
    EXPECT_EQ(write(NDM_PROC_FORMAT, "*"), 1);
    EXPECT_EQ(file("format"), "1");
}

TEST_F(ProcCard, StatsWriteResetsCountersAndRenewsTheUuid)
{
    ASSERT_EQ(bring_up(), 0);
    u64 before = dev->stats_rec->uuid;
    // The counters are raised by hand, without any I/O. Only the allocation counter moves, hence
    // 3/0/0 in the text.
    mp_ctr_grp_add(&dev->stats_rec->ctrs, NDM_STAT_BYTES_READ, 4096);
    mp_ctr_grp_add(&dev->io_ctrs, NDM_IOCTR_ALLOC, 3);
    std::string st = file("stats");
    EXPECT_NE(st.find("Total Bytes Read = 4096\n"), std::string::npos) << st;
    EXPECT_NE(st.find("IO structure Allocation State(Alloced/Freed/Failed) = 3/0/0\n"), std::string::npos) << st;
    usleep(2000);
    EXPECT_EQ(write(NDM_PROC_STATS, "x"), 1);
    st = file("stats");
    EXPECT_NE(st.find("Total Bytes Read = 0\n"), std::string::npos) << st;
    EXPECT_NE(st.find("IO structure Allocation State(Alloced/Freed/Failed) = 0/0/0\n"), std::string::npos) << st;
    EXPECT_NE(dev->stats_rec->uuid, before);
}

TEST_F(ProcCard, CleanupRemovesTheThreeFiles)
{
    ASSERT_EQ(bring_up(), 0);
    for (const char *f : {"info", "format", "stats"})
        EXPECT_FALSE(file(f).empty()) << f;
    proc_cleanup_proc_entries(dev);
    // The files are already gone, so TearDown must not remove them a second time.
    made = false;
    for (const char *f : {"info", "format", "stats"})
        EXPECT_TRUE(file(f).empty()) << f;
    for (auto &r : dev->proc_regs)
        EXPECT_EQ(r.ctrl, nullptr);
}

} // namespace
