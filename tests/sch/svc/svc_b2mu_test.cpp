/* The bad-block manager over a modelled card: marks and commits down to the
 * NOR nibble, the subchannel limits and their timer, poisoned maps, the
 * record's layout version and the downgrade. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kplat/sched.h"
#include "port/enor/enor.h"
#include "port/src/io/nand.h"
#include "sch/svc/b2mu_main.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"
#include "svc_fixture.h"

namespace {

constexpr u32 BB_PART = 3;
constexpr u64 BB_IMG_OFF = 0x200000;   /* partition 3 in a V2 card's NOR image */
constexpr u64 VFORMAT_IMG_OFF = 0;
constexpr u64 VFORMAT_IMG_LEN = 0x10000;

// Works on the bad-block map as it lies in NOR: one 4-bit code per erase block, two to a byte,
// ordered by slice, channel, subchannel and block. The helpers read and seed that map and the
// layout-version field behind the manager's back, so the tests can compare NOR with what the
// manager reports.
class B2muTest : public SvcTest {
protected:
    u32 ebs() const { return dev->eb_per_schan; }
    u32 eb_per_chan() const { return ebs() * dev->schans_per_chan; }
    u32 eb_per_slice() const { return eb_per_chan() * dev->chans_per_slice; }
    // Bytes for 16 slices at two blocks a byte, whatever slices the card really has.
    u32 map_len() const { return eb_per_slice() * 16 / 2; }
    // With 1024 blocks per subchannel and four subchannels and channels, block (1, 2, 3, 5) is
    // 16384 + 8192 + 3072 + 5 = 27653.
    u32 idx(u32 sl, u32 ch, u32 sc, u32 eb) const
    {
        return sl * eb_per_slice() + ch * eb_per_chan() + sc * ebs() + eb;
    }
    std::string ctrl() const { return std::string("b2mu") + dev->ident.drive_name; }

    // NOR is read as an even-aligned pair of bytes. Index 7 lies in byte 3, so the read starts at
    // offset 2 and the code is the high half of w[1]. A failed read gives -1, which no code can
    // equal.
    int nor_nibble(u32 i)
    {
        u8 w[2] = {};
        if (nor_read(BB_PART, i / 2 / 2 * 2, w, 2))
            return -1;
        return (w[i / 2 % 2] >> (4 * (i % 2))) & 15;
    }
    std::vector<u8> nor_map()
    {
        std::vector<u8> m(map_len());
        EXPECT_EQ(nor_read(BB_PART, 0, m.data(), map_len()), 0);
        return m;
    }
    /* An erased partition 3 holding img from offset 0. */
    void seed_map(const std::vector<u8> &img)
    {
        struct enor_part *p = nullptr;
        struct enor_params pr = {};
        ASSERT_EQ(enor_open(st->gw_id, BB_PART, &p), 0);
        ASSERT_EQ(enor_getparams(p, &pr), 0);
        enor_close(p);
        // NOR programming can only clear bits, so each erase block the image touches is erased
        // first. The last one is erased whole even if the image ends inside it. The tests seed
        // before starting the manager, which loads its map at start.
        for (u64 off = 0; off < img.size(); off += pr.erase_size)
            ASSERT_EQ(nor_erase(BB_PART, off, (u32)pr.erase_size), 0);
        ASSERT_EQ(nor_write(BB_PART, 0, img.data(), (u32)img.size()), 0);
    }
    // Clears the nibble, then sets it, leaving its neighbour alone: code 9 put into a byte 0xFF
    // gives 0xF9 for an even index and 0x9F for an odd one. The code must fit in four bits.
    static void set_nib(std::vector<u8> &m, u32 i, u8 code)
    {
        u32 s = 4 * (i % 2);
        m[i / 2] = (u8)((m[i / 2] & ~(15u << s)) | ((u32)code << s));
    }
    /* Chunk i of the 64 trades places with the chunk whose index has bits 0
     * and 2 exchanged. */
    std::vector<u8> permuted(const std::vector<u8> &m) const
    {
        std::vector<u8> out(m);
        u32 chunk = eb_per_slice() / 2 / dev->chans_per_slice;
        for (u32 i = 0; i < 64; ++i) {
            u32 j = (i & ~5u) | ((i & 1) << 2) | ((i >> 2) & 1);
            memcpy(&out[(size_t)j * chunk], &m[(size_t)i * chunk], chunk);
        }
        return out;
    }
    /* A map whose every chunk starts with its own pair of codes (never 8). */
    std::vector<u8> chunk_pattern() const
    {
        static const u8 vals[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14};
        std::vector<u8> m(map_len(), 0xFF);
        u32 chunk = eb_per_slice() / 2 / dev->chans_per_slice;
        for (u32 i = 0; i < 64; ++i)
            m[(size_t)i * chunk] = (u8)(vals[i % 14] | vals[i / 14] << 4);
        return m;
    }
    static struct eb_col_list one_col(u32 sl, u32 ch, u32 sc)
    {
        struct eb_col_list l = {};
        l.ent[0] = {sl, ch, sc, 0};
        l.slice_mask = 1ull << sl;
        l.count = 1;
        return l;
    }
    // The DU is always 3, and the "du=3" in the expected log lines depends on it.
    static struct ndm_pbn pbn(u32 eb)
    {
        struct ndm_pbn pa = {};
        pa.du = 3;
        pa.blk = eb;
        return pa;
    }
    // Marking takes two steps: the block is first noted as to-be-bad with its reason, and then the
    // commit makes it bad. A refused note is returned without trying the commit.
    int mark_and_commit(u32 sl, u32 ch, u32 sc, u32 eb, u32 reason)
    {
        struct ndm_pbn pa = pbn(eb);
        struct eb_col_list l = one_col(sl, ch, sc);
        int rc = b2mu_mark_tobe_bad(dev->b2mu, sl, ch, sc, &pa, reason, 0);
        return rc ? rc : b2mu_mark_bad(dev->b2mu, &l, &pa, 0, 1);
    }
    // Returns the stored layout version, or the code from read_sdf() when the field was not found.
    int field6()
    {
        union sdf_value v;
        memset(&v, 0, sizeof(v));
        int rc = read_sdf(dev, SDF_FIELD_BB_LAYOUT, &v);
        return rc == SDF_FOUND ? (int)v.u16v : rc;
    }
    // Wipes all the records first, so the field is the only one left, or none is.
    void set_field6(int val)        /* -1 none, 2 corrupt (CRC fails), else the value */
    {
        ASSERT_EQ(erase_all_sdf(dev), 0);
        if (val < 0)
            return;
        union sdf_value v;
        memset(&v, 0, sizeof(v));
        v.u16v = (u16)(val == 2 ? 0 : val);
        ASSERT_EQ(add_modify_sdf(dev, SDF_FIELD_BB_LAYOUT, SDF_TYPE_U16, &v), 0);
        if (val == 2) {
            int found = 0;
            struct sdf *rec = find_sdf(dev, SDF_FIELD_BB_LAYOUT, &found);
            ASSERT_EQ(found, 1);
            // Flipped after the record has been built and before it is committed. The value was 0,
            // so a reader that ignored the CRC would take it for version 1.
            rec->value[0] ^= 1;
        }
        ASSERT_EQ(commit_sdf(dev), 0);
    }
    std::string stats_line(u32 slice)
    {
        std::string s = reg_text(ctrl(), "stats");
        std::string key = "s" + std::to_string(slice);
        // The name is padded to five characters and must be followed by a tab, so "s1" cannot
        // match the line of "s10". The newline in front ties it to the start of a line.
        key.resize(5, ' ');
        size_t p = s.find("\n" + key + "\t");
        return p == std::string::npos ? "" : s.substr(p + 1, s.find('\n', p + 1) - p - 1);
    }
    // Adjacent tabs give an empty string and the rest after the last tab is always added, so the
    // column numbers stay fixed even when a column is blank.
    static std::vector<std::string> tabs(const std::string &l)
    {
        std::vector<std::string> out;
        size_t a = 0;
        for (size_t b; (b = l.find('\t', a)) != std::string::npos; a = b + 1)
            out.push_back(l.substr(a, b - a));
        out.push_back(l.substr(a));
        return out;
    }
};

const char DUMP_HEADER[] = "pbn      re sl ch sc eb   \n";

TEST_F(B2muTest, MarkCommitPersistsNibbleAndReloads)
{
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF | SVC_B2MU), 0);
    ASSERT_TRUE(dev->slice_mask & 2) << "needs slice 1";
    ASSERT_EQ(dev->chans_per_slice, 4u);
    ASSERT_GE(dev->schans_per_chan, 4u);

    EXPECT_EQ(reg_text(ctrl(), "dump"), DUMP_HEADER);
    EXPECT_NE(reg_text(ctrl(), "stats").find("\nBB_Count = 0\n"), std::string::npos);

    const u32 e = 5, i = idx(1, 2, 3, e);
    ASSERT_EQ(mark_and_commit(1, 2, 3, e, BT_WE), 0);
    EXPECT_EQ(nor_nibble(i), BT_WE);
    // Flipping the lowest bit of the index gives the other block in the same byte, which a
    // careless read-modify-write would damage.
    EXPECT_EQ(nor_nibble(i ^ 1), BT_GOOD) << "the other nibble of the byte";
    struct ndm_pbn pa = pbn(e);
    u8 code = 0;
    EXPECT_EQ(b2mu_isbad_in_slice(dev->b2mu, 1, 2, 3, &pa, 0, &code), 1);
    EXPECT_EQ(code, BT_WE);

    // After the reload the manager has to rebuild its picture from NOR, so the dump and the counts
    // below prove what was persisted and not what was still in memory.
    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(start(SVC_SDF | SVC_B2MU), 0);
    char line[64];
    snprintf(line, sizeof(line), "%08u 09 01 02 03 %05u\n", i, e);
    EXPECT_EQ(reg_text(ctrl(), "dump"), std::string(DUMP_HEADER) + line);
    std::vector<std::string> f = tabs(stats_line(1));
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[2], "1") << "Bad";
    EXPECT_EQ(f[3], "1") << "GBB";
    EXPECT_EQ(f[4], "1") << "WE";
    EXPECT_NE(reg_text(ctrl(), "stats").find("\nBB_Count = 1\nGBB_Count = 1\n"), std::string::npos);

    struct eb_col_list l = one_col(1, 2, 3);
    EXPECT_TRUE(b2mu_isbad(dev->b2mu, &l, &pa, nullptr, nullptr, nullptr, 0));
}

TEST_F(B2muTest, MarkAndCommitRefusals)
{
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF | SVC_B2MU), 0);
    struct b2mu_state *b = dev->b2mu;

    /* No to-be-bad mark: nothing to commit. */
    struct ndm_pbn pa = pbn(7);
    struct eb_col_list l = one_col(1, 0, 0);
    EXPECT_EQ(b2mu_mark_bad(b, &l, &pa, 0, 1), -EINVAL);
    EXPECT_EQ(log_count("Mark Bad request failed on du=3 blkb=7."), 1);
    EXPECT_EQ(nor_nibble(idx(1, 0, 0, 7)), BT_GOOD);

    // Reason 15 is refused and must leave no to-be-bad mark behind.
    EXPECT_EQ(b2mu_mark_tobe_bad(b, 1, 0, 0, &pa, 15, 0), -EINVAL);
    EXPECT_EQ(b2mu_is_tobe_bad_unlocked(b, 1, 0, 0, &pa, 0), 0);

    /* CE may become UE; any other change is an error that keeps the code. */
    struct ndm_pbn pb = pbn(8);
    ASSERT_EQ(b2mu_mark_tobe_bad(b, 1, 0, 0, &pb, BT_CE, 0), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(b, 1, 0, 0, &pb, BT_UE, 0), 0);
    // This call returns 0 although the change is not accepted: the reason stays BT_UE and the
    // attempt shows up in tobe_bad_errors.
    ASSERT_EQ(b2mu_mark_tobe_bad(b, 1, 0, 0, &pb, BT_WE, 0), 0);
    l = one_col(1, 0, 0);
    ASSERT_EQ(b2mu_mark_bad(b, &l, &pb, 0, 1), 0);
    EXPECT_EQ(nor_nibble(idx(1, 0, 0, 8)), BT_UE);
    const struct b2mu_stats *s = b2mu_get_stats(b);
    EXPECT_EQ(s->tobe_bad_upgrades, 1u);
    EXPECT_EQ(s->tobe_bad_errors, 1u);

    /* A signalled commit waiting behind another one gives up before
     * touching anything. The first commit holds the semaphore through a
     * slowed NOR program. */
    struct ndm_pbn pd = pbn(10);
    ASSERT_EQ(b2mu_mark_tobe_bad(b, 1, 0, 0, &pd, BT_WE, 0), 0);
    struct enor_part *p3 = nullptr;
    ASSERT_EQ(enor_open(st->gw_id, BB_PART, &p3), 0);
    u32 writes = p3->stats.writes;
    ASSERT_EQ(knob({"nor-busy", "program", "1500"}), 0);
    int first_rc = -1;
    std::thread first([&] { first_rc = b2mu_mark_bad(b, &l, &pd, 0, 1); });
    // A rising write count shows that the first commit has reached its slowed NOR program and so
    // holds the semaphore. Without this wait the second commit could get in first, and nothing
    // would be interrupted.
    while (__atomic_load_n(&p3->stats.writes, __ATOMIC_RELAXED) == writes)
        usleep(1000);
    struct ndm_pbn pc2 = pbn(9);
    // Noting a block works while another commit is under way; only the commit has to wait.
    ASSERT_EQ(b2mu_mark_tobe_bad(b, 1, 0, 0, &pc2, BT_EE, 0), 0);
    // The signal is set on this thread alone and just around the commit, so neither the first
    // commit nor the later steps are affected.
    plat_task_set_signal(current, true);
    int rc = b2mu_mark_bad(b, &l, &pc2, 0, 1);
    plat_task_set_signal(current, false);
    // The thread uses l, pd and first_rc by reference, so it has to finish before they are read or
    // go out of scope.
    first.join();
    ASSERT_EQ(knob({"nor-busy", "off"}), 0);
    enor_close(p3);
    EXPECT_EQ(first_rc, 0);
    EXPECT_EQ(rc, -EINTR);
    EXPECT_EQ(log_count("Mark Bad request failed on du=3 blkb=9 due to a signal."), 1);
    EXPECT_EQ(nor_nibble(idx(1, 0, 0, 9)), BT_GOOD);
    // A to-be-bad note without a commit does not count as bad.
    EXPECT_EQ(b2mu_isbad_in_slice(b, 1, 0, 0, &pc2, 0, nullptr), 0);
}

TEST_F(B2muTest, NorWriteFailureIsReturnedAndMendedByNextCommit)
{
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF | SVC_B2MU), 0);
    const u32 e = 11, i = idx(1, 1, 1, e);
    // The offset of the even-aligned byte pair that holds the nibble. The knob takes an address in
    // the whole NOR image, hence the partition's start is added to it.
    const u64 off = i / 2 / 2 * 2;
    char a[32], n[8];
    snprintf(a, sizeof(a), "0x%llx", (unsigned long long)(BB_IMG_OFF + off));
    snprintf(n, sizeof(n), "%d", 2);

    ASSERT_EQ(knob({"nor-fail", "program", a, n, "1"}), 0);
    int rc = mark_and_commit(1, 1, 1, e, BT_WE);
    EXPECT_LT(rc, 0);
    char line[128];
    snprintf(line, sizeof(line), "Bad block info write failed on device %d at offset %lld. Error: %d.", (int)dev->card_no,
             (long long)off, rc);
    EXPECT_EQ(log_count(line), 1) << line;
    struct ndm_pbn pa = pbn(e);
    EXPECT_EQ(b2mu_isbad_in_slice(dev->b2mu, 1, 1, 1, &pa, 0, nullptr), 1) << "the in-memory mark stays";
    EXPECT_EQ(nor_nibble(i), BT_GOOD);

    /* The same commit again finds NOR behind memory and writes the nibble. */
    ASSERT_EQ(knob({"nor-fail", "off"}), 0);
    struct eb_col_list l = one_col(1, 1, 1);
    EXPECT_EQ(b2mu_mark_bad(dev->b2mu, &l, &pa, 0, 1), 0);
    EXPECT_EQ(nor_nibble(i), BT_WE);
    EXPECT_EQ(b2mu_get_stats(dev->b2mu)->mark_bad_repeats, 1u);

    /* Once NOR agrees a repeat does not write. */
    ASSERT_EQ(knob({"nor-fail", "program", a, n, "1"}), 0);
    // With the fault armed again on the same bytes, a result of 0 means that no program was
    // attempted there.
    EXPECT_EQ(b2mu_mark_bad(dev->b2mu, &l, &pa, 0, 1), 0);
    ASSERT_EQ(knob({"nor-fail", "off"}), 0);

}

TEST_F(B2muTest, SubchannelLimitMarksAndTimerReports)
{
    opts.eb_per_schan = 1024;
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    /* 57 code-0 blocks on plane 0 of (1,2,3) pass 10% of 512; 56 on (1,2,2) do not. */
    std::vector<u8> m(map_len(), 0xFF);
    // Even block numbers only, which puts them all on plane 0 with its 512 blocks. In whole
    // percent, 57 * 100 / 512 is 11 and 56 * 100 / 512 is 10, so 57 is the first count above a
    // limit of 10.
    for (u32 k = 0; k < 57; ++k)
        set_nib(m, idx(1, 2, 3, 2 * k), BT_OTHER);
    for (u32 k = 0; k < 56; ++k)
        set_nib(m, idx(1, 2, 2, 2 * k), BT_OTHER);
    // The map goes in while only the record service runs, so the manager meets the bad blocks in
    // its first scan and applies the limit at start.
    seed_map(m);
    ASSERT_EQ(start(SVC_B2MU), 0);

    EXPECT_EQ(log_count("Drive 'a': Marking sl=1, ch=2, sch=3 bad (type 0, limit 10%, reason other)."), 1);
    EXPECT_EQ(log_count("Drive 'a': Marking sl=1, ch=2, sch=2 bad"), 0);
    EXPECT_TRUE(b2mu_is_schan_bad(dev->b2mu, 1, 2, 3));
    EXPECT_FALSE(b2mu_is_schan_bad(dev->b2mu, 1, 2, 2));
    EXPECT_NE(reg_text(ctrl(), "stats").find("Bad subchannels = [1 2 3]\n"), std::string::npos);

    // Scripts the answer of the recovery callback; calls.schan_bad collects the subchannels it was
    // asked about.
    calls.schan_bad_rc = -EBUSY;
    u32 period = 0;
    b2mu_timer_handler(dev->b2mu, &period);
    EXPECT_EQ(period, 120u);
    ASSERT_EQ(calls.schan_bad.size(), 1u);
    EXPECT_EQ(calls.schan_bad[0], (std::array<u32, 3>{1, 2, 3}));
    EXPECT_NE(reg_text(ctrl(), "stats").find("CB EBUSY Errors  = 1\n"), std::string::npos);

    /* Busy is only counted: the next run asks again, and a hard error is logged. */
    calls.schan_bad_rc = -EIO;
    b2mu_timer_handler(dev->b2mu, &period);
    EXPECT_EQ(calls.schan_bad.size(), 2u);
    EXPECT_EQ(log_count("Drive 'a', sl=1, ch=2, sch=3 recovery could not be started. rc=-5"), 1);

    /* A committed 57th block on (1,2,2) tips it over. */
    ASSERT_EQ(mark_and_commit(1, 2, 2, 2 * 56, BT_OTHER), 0);
    EXPECT_TRUE(b2mu_is_schan_bad(dev->b2mu, 1, 2, 2));
    EXPECT_EQ(log_count("Drive 'a': Marking sl=1, ch=2, sch=2 bad (type 0, limit 10%, reason other)."), 1);
}

TEST_F(B2muTest, PoisonedBlocksFailStartAfterAllAreLogged)
{
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    std::vector<u8> m(map_len(), 0xFF);
    // Two poisoned blocks on different channels: both must be logged, so the scan may not stop at
    // the first one.
    set_nib(m, idx(1, 0, 0, 4), BT_POISON);
    set_nib(m, idx(1, 3, 1, 6), BT_POISON);
    seed_map(m);
    EXPECT_EQ(start(SVC_B2MU), -EINVAL);
    EXPECT_EQ(log_count("Error: Bad block scan encountered BT_POISON. sl=1, ch=0, sch=0, eb=4, drive 'a'."), 1);
    EXPECT_EQ(log_count("Error: Bad block scan encountered BT_POISON. sl=1, ch=3, sch=1, eb=6, drive 'a'."), 1);
    EXPECT_EQ(reg_text(ctrl(), "stats"), "") << "nothing left registered";
}

// One start of the manager: the card and the field it finds, then the result, the field and the
// map order expected afterwards. A null log skips the check for a message.
struct version_case {
    const char *what;
    u16 device;
    u64 eb_per_schan;
    int field;                      /* -1 none, 2 failing its CRC */
    int rc;
    int field_after;
    bool permuted;
    const char *log;
};

TEST_F(B2muTest, LayoutVersionCheck)
{
    // The data is reordered only when a valid v0 record meets a remapped card. With no field, or
    // one that fails its CRC, the image is left as it is and the field is written with the card's
    // own version. A v1 record on a plain card is refused, with nothing changed.
    const version_case cases[] = {
        {"plain card, no field", 0x40, 0, -1, 0, 0, false, nullptr},
        {"remapped card, v0 record", 0x43, 0, 0, 0, 1, true, "INFO. Starting B2MU migration from v0 to v1(detail: a)."},
        {"plain card, v1 record", 0x40, 0, 1, -EINVAL, 1, false, "INFO. B2MU Version not compatible (Expected 0, Got 1)."},
        {"remapped card, no field", 0x43, 0, -1, 0, 1, false, nullptr},
        {"remapped card, field failing CRC", 0x43, 0, 2, 0, 1, false, nullptr},
        {"plain card, field failing CRC", 0x40, 0, 2, 0, 0, false, nullptr},
        {"remapped card, v0 record over several NOR blocks", 0x43, 2048, 0, 0, 1, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        opts.device = c.device;
        opts.eb_per_schan = c.eb_per_schan;
        ASSERT_EQ(plug(opts), 0);
        ASSERT_EQ(dev->pin_remap != 0, c.device == 0x43);
        ASSERT_EQ(start(SVC_SDF), 0);
        set_field6(c.field);
        std::vector<u8> img = chunk_pattern();
        seed_map(img);
        // The log is not cleared between the cases, so a message is judged by its increase. For
        // the same reason the completion message is only required to appear at least once.
        int before = c.log ? log_count(c.log) : 0;

        EXPECT_EQ(start(SVC_B2MU), c.rc);
        EXPECT_EQ(field6(), c.field_after);
        std::vector<u8> want = c.permuted ? permuted(img) : img;
        EXPECT_TRUE(nor_map() == want);
        if (c.log) {
            EXPECT_EQ(log_count(c.log), before + 1);
        }
        if (c.permuted) {
            EXPECT_GE(log_count("INFO. B2MU migration completed successfully(detail: a)."), 1);
        }
        if (!c.rc) {
            EXPECT_EQ(b2mu_version(dev->b2mu), (u32)c.field_after);
            /* What the manager holds is what NOR holds. */
            bool same = true;
            // Compares every nibble; the map has two per byte.
            for (u32 i = 0; i < map_len() * 2 && same; ++i)
                same = b2mu_code_at(dev->b2mu, i) == ((want[i / 2] >> (4 * (i % 2))) & 15);
            EXPECT_TRUE(same);
        }
        /* The field is in NOR, whole. */
        ASSERT_EQ(reload(), 0);
        ASSERT_EQ(start(SVC_SDF), 0);
        EXPECT_EQ(field6(), c.field_after);
        unplug();
    }
}

TEST_F(B2muTest, FailedVersionWriteAfterMigrationRestoresTheImage)
{
    opts.device = 0x43;
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    set_field6(0);
    std::vector<u8> img = chunk_pattern();
    seed_map(img);

    char a[32], n[32];
    snprintf(a, sizeof(a), "0x%llx", (unsigned long long)VFORMAT_IMG_OFF);
    snprintf(n, sizeof(n), "0x%llx", (unsigned long long)VFORMAT_IMG_LEN);
    // Programs fail only in the first 0x10000 bytes of the image. The bad-block partition starts
    // at 0x200000, so the reordered map can be written, and then put back, while the version
    // record cannot.
    ASSERT_EQ(knob({"nor-fail", "program", a, n, "1000"}), 0);
    EXPECT_LT(start(SVC_B2MU), 0);
    ASSERT_EQ(knob({"nor-fail", "off"}), 0);
    EXPECT_TRUE(nor_map() == img) << "v0 data back under the v0 field";
    EXPECT_EQ(log_count("INFO. B2MU migration completed successfully"), 0);

    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    EXPECT_EQ(field6(), 0);
    ASSERT_EQ(start(SVC_B2MU), 0);
    EXPECT_EQ(field6(), 1);
    // The reordering undoes itself when repeated. Had the first attempt left the map reordered
    // under a v0 field, this second start would have turned it back to img and labelled it v1.
    EXPECT_TRUE(nor_map() == permuted(img)) << "permuted once, not twice";
}

TEST_F(B2muTest, MigrationRefusedWithoutFourChannels)
{
    opts.device = 0x43;
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    set_field6(0);
    std::vector<u8> img = chunk_pattern();
    seed_map(img);

    // The parameters are filled in by hand and passed to b2mu_init() directly, so that the manager
    // is told of two channels while the card has four.
    struct b2mu_init_params bp = {};
    bp.card_no = dev->card_no;
    snprintf(bp.drive_name, sizeof(bp.drive_name), "%s", dev->ident.drive_name);
    bp.slice_mask = dev->slice_mask;
    bp.eb_per_schan = dev->eb_per_schan;
    bp.schans_per_chan = dev->schans_per_chan;
    bp.chans_per_slice = 2;
    bp.ident = &dev->ident;
    bp.dev = dev;
    bp.schan_bad_cb = svc_cb_mark_schan_bad;
    struct b2mu_state *b = nullptr;
    EXPECT_EQ(b2mu_init(&bp, &b), -EINVAL);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(log_count("CRITICAL. B2MU migration failed(detail: a, -22)."), 1);
    EXPECT_EQ(field6(), 0);
    EXPECT_TRUE(nor_map() == img);

    // The channel count is valid again, which leaves the missing callback as the reason for the
    // refusal.
    bp.chans_per_slice = 4;
    bp.schan_bad_cb = nullptr;
    EXPECT_EQ(b2mu_init(&bp, &b), -EINVAL) << "no callback";
}

TEST_F(B2muTest, DowngradeWritesV0CopyAndStopsNorWrites)
{
    opts.device = 0x43;
    ASSERT_EQ(plug(opts), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    set_field6(0);
    std::vector<u8> img = chunk_pattern();
    seed_map(img);
    ASSERT_EQ(start(SVC_B2MU), 0);
    ASSERT_EQ(b2mu_version(dev->b2mu), 1u);

    /* A block committed in wiring order before the downgrade. */
    const u32 e = 3;
    // Block 3 sits in the second byte of its chunk, clear of the pattern in the first byte, so the
    // expected map is the reordered image with this one nibble changed.
    ASSERT_EQ(mark_and_commit(0, 1, 0, e, BT_WE), 0);
    std::vector<u8> live = permuted(img);
    set_nib(live, idx(0, 1, 0, e), BT_WE);
    ASSERT_TRUE(nor_map() == live);

    ASSERT_EQ(downgrade_b2mu_v1_v0(dev->b2mu), 0);
    EXPECT_TRUE(nor_map() == permuted(live)) << "NOR in v0 order";
    EXPECT_EQ(field6(), 0);
    EXPECT_EQ(log_count("INFO. Starting B2MU migration from v1 to v0(detail: a)."), 1);
    struct ndm_pbn pa = pbn(e);
    // The downgrade rewrites NOR alone; the map in memory keeps its order, so lookups and
    // b2mu_code_at() still match the map from before it.
    EXPECT_EQ(b2mu_isbad_in_slice(dev->b2mu, 0, 1, 0, &pa, 0, nullptr), 1) << "lookups still by wiring";
    bool same = true;
    for (u32 i = 0; i < map_len() * 2 && same; ++i)
        same = b2mu_code_at(dev->b2mu, i) == ((live[i / 2] >> (4 * (i % 2))) & 15);
    EXPECT_TRUE(same);

    /* Later commits change memory only: NOR stays a v0 record. */
    std::vector<u8> v0 = nor_map();
    // The commit succeeds and the block counts as bad, yet NOR must not change. In wiring order
    // the block lies in chunk 11 (slice 2, channel 3), whose v0 place is chunk 14, so a write by
    // the wiring index would land in another channel's chunk.
    ASSERT_EQ(mark_and_commit(2, 3, 1, 9, BT_EE), 0);
    struct ndm_pbn pb = pbn(9);
    EXPECT_EQ(b2mu_isbad_in_slice(dev->b2mu, 2, 3, 1, &pb, 0, nullptr), 1);
    EXPECT_TRUE(nor_map() == v0);

    // The first downgrade left version 0 behind, so a second one is refused. Reordering once more
    // would put v1 data under a v0 field.
    EXPECT_EQ(downgrade_b2mu_v1_v0(dev->b2mu), -EINVAL);
    EXPECT_EQ(log_count("CRITICAL. B2MU Downgrade failed - Version mismatch (Expected 1, Got 0)."), 1);
}

} // namespace
