/* The word-line cache of flash type 5 end to end: a 0x41 card (512 write
 * blocks per erase block) formatted whole, ztcv2_ftlstub writing pages of a
 * context type, reading, erasing and asking for fixups through "ctl", the
 * zone's "wl_cache" file and "dbuf_wl_cache" ring, and the model's page
 * states and counts. A page here is a write block of an erase block (EB),
 * 0..511; pages are written whole with the stand-in's pattern. */
#include "e2e/fixture/ftlstub_host.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

/* What slice h of a column holds of the column's bytes of one read block:
 * of every 32 bytes the first 16 are the first slice's. */
std::vector<uint8_t> slice_share(const uint8_t *col, size_t bpc, unsigned h)
{
    std::vector<uint8_t> s;
    for (size_t i = 0; i < bpc; i++)
        if (((i / 16) & 1) == h)
            s.push_back(col[i]);
    return s;
}

/* The stand-in's template of context type t, n bytes (one WB of one plane):
 * "WLFILLER", t and n little endian, then (u8)(13 i + 53 t + 0x5A). */
std::vector<uint8_t> template_of(unsigned t, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = i < 8 ? (uint8_t)"WLFILLER"[i]
               : i < 12 ? (uint8_t)(t >> (8 * (i - 8)))
               : i < 16 ? (uint8_t)((uint32_t)n >> (8 * (i - 12)))
                        : (uint8_t)(13 * i + 53 * t + 0x5A);
    return v;
}

/* The context types the stand-in registers. */
constexpr unsigned T_USER = 0, T_USB = 1, T_GC = 2, T_MTLOG = 3, T_RMAPL0 = 4, T_DATA_ERASE = 10;
const char *const type_name[] = {"user_data", "usb_data",   "gc_ftl",     "mtlog",   "rmapl0", "rmapl1",  "segh",
                                 "sb",        "mtlog_usb", "",           "data erase", "segh erase", "sb erase"};

constexpr unsigned long long IOU_STAB_BEFORE_ERASE = 0x2000000;
constexpr unsigned NIO_CHECK_WRITTEN = 0x40000;

std::string u(unsigned long long v) { return std::to_string(v); }
std::string two(long long a, long long b)
{
    char t[48];
    snprintf(t, sizeof t, "%02d, %02d", (int)a, (int)b);
    return t;
}

} // namespace

class WlcHost : public FtlStubHost {
protected:
    void SetUp() override
    {
        FtlStubHost::SetUp();
        card_device = "0x41";
    }

    /* The host on a type-5 card (fresh: made and formatted) and its geometry. */
    void start(bool fresh = true)
    {
        ASSERT_NO_FATAL_FAILURE(start_stub(fresh));
        ASSERT_NO_FATAL_FAILURE(read_geometry());
        ASSERT_EQ(ncols, 4u);
        ASSERT_EQ(er_blk / wr_blk, 512u) << "512 write blocks per erase block";
        ASSERT_EQ(wr_data % rd_blk, 0u);
        ASSERT_GE(du_size, 32 * er_blk);
        ndus = 1;
        while (ndus < 64 && stub("where 0 " + u(ndus * du_size)).rc() == 0)
            ndus++;
        places.clear();
    }

    unsigned long long off(unsigned du, unsigned eb, unsigned page)
    {
        return du * du_size + eb * er_blk + page * wr_blk;
    }
    size_t bpc() const { return rd_blk / ncols; }

    /* Whole pages first..last of an EB written with context type t. */
    void write_pages(unsigned du, unsigned eb, unsigned first, unsigned last, unsigned t, unsigned seed)
    {
        for (unsigned p = first; p <= last; p++) {
            stub_answer w = stub("write 0 " + u(off(du, eb, p)) + " " + u(wr_data) + " " + u(seed) + " wlc=" + u(t));
            ASSERT_EQ(w.rc(), 0) << "DU " << du << " EB " << eb << " page " << p << ": " << w.line;
            ASSERT_EQ(w.at("hash"), fnv1a(pattern(off(du, eb, p), seed, wr_data))) << w.line;
        }
    }
    stub_answer check_page(unsigned du, unsigned eb, unsigned p, unsigned seed)
    {
        return stub("check 0 " + u(off(du, eb, p)) + " " + u(wr_data) + " " + u(seed));
    }
    /* The page reads back as written (rc 0 and byte-equal), or fails with rc. */
    void expect_read(unsigned du, unsigned eb, unsigned p, unsigned seed, int rc = 0)
    {
        stub_answer r = check_page(du, eb, p, seed);
        EXPECT_EQ(r.rc(), rc) << "DU " << du << " EB " << eb << " page " << p << ": " << r.line;
        if (rc == 0) {
            EXPECT_EQ(r.at("mismatches"), 0u) << "DU " << du << " EB " << eb << " page " << p << ": " << r.line;
        }
    }

    /* The model's listing of every slice must carry the counts. */
    ::testing::AssertionResult listed(const std::vector<nand_page> &v)
    {
        for (const nand_page &n : v)
            if (!n.ok)
                return ::testing::AssertionFailure()
                       << "the model's exec-read listing lacks \"STATE, N bytes, crc 0x.., first 0x.. "
                          "programs N reads M\": "
                       << n.line;
        return ::testing::AssertionSuccess();
    }
    unsigned long long reads_of(const std::vector<nand_page> &v)
    {
        unsigned long long s = 0;
        for (const nand_page &n : v)
            s += n.reads;
        return s;
    }

    /* Page p holds the template of type t on every slice (or, with skip,
     * on the columns not in skip, whose data then comes from the template
     * packed over the written columns), each programmed `programs` times
     * since the card started (~0: not checked). */
    void expect_template(unsigned du, unsigned eb, unsigned p, unsigned t, unsigned long long programs,
                         unsigned skip_cols = 0, bool through_driver = true)
    {
        SCOPED_TRACE("template of type " + u(t) + " on DU " + u(du) + " EB " + u(eb) + " page " + u(p));
        const std::vector<uint8_t> tpl = template_of(t, wr_data);
        const unsigned long long o = off(du, eb, p);
        std::vector<nand_page> v = nand_pages(o);
        ASSERT_TRUE(listed(v));
        const std::vector<slice_at> &sl = slices(o);
        for (size_t i = 0; i < sl.size(); i++) {
            if (skip_cols & (1u << sl[i].col))
                continue;
            unsigned k = 0;         /* the column's place among the written ones */
            for (unsigned c = 0; c < sl[i].col; c++)
                k += !(skip_cols & (1u << c));
            std::vector<uint8_t> share = slice_share(tpl.data() + k * bpc(), bpc(), sl[i].half);
            EXPECT_EQ(v[i].state, "programmed") << v[i].line;
            EXPECT_EQ(v[i].crc, crc16(share.data(), share.size())) << "column " << sl[i].col << ": " << v[i].line;
            EXPECT_EQ(v[i].first, share[0]) << v[i].line;
            if (programs != ~0ull) {
                EXPECT_EQ(v[i].programs, programs) << v[i].line;
            }
        }
        if (through_driver && !skip_cols) {
            /* The whole page through the driver (the stand-in's templates
             * are the ones above: their hashes are checked). */
            stub_answer c = stub("check 0 " + u(o) + " " + u(wr_data) + " 0 tmpl=" + u(t));
            EXPECT_EQ(c.rc(), 0) << c.line;
            EXPECT_EQ(c.at("mismatches"), 0u) << c.line;
        }
    }
    /* Page p is erased on every slice, programmed `programs` times since the
     * card started (~0: not checked). */
    void expect_erased(unsigned du, unsigned eb, unsigned p, unsigned long long programs = ~0ull)
    {
        std::vector<nand_page> v = nand_pages(off(du, eb, p));
        ASSERT_TRUE(listed(v));
        for (const nand_page &n : v) {
            EXPECT_EQ(n.state, "erased") << "DU " << du << " EB " << eb << " page " << p << ": " << n.line;
            if (programs != ~0ull) {
                EXPECT_EQ(n.programs, programs) << "DU " << du << " EB " << eb << " page " << p << ": " << n.line;
            }
        }
    }
    void expect_programs(unsigned du, unsigned eb, unsigned p, unsigned long long programs)
    {
        std::vector<nand_page> v = nand_pages(off(du, eb, p));
        ASSERT_TRUE(listed(v));
        for (const nand_page &n : v)
            EXPECT_EQ(n.programs, programs) << "DU " << du << " EB " << eb << " page " << p << ": " << n.line;
    }

    std::vector<std::string> ls(const std::string &ctrl)
    {
        std::string out;
        run("pxmprobe", {"ls", ctrl}, &out);
        std::vector<std::string> l = split_lines(out);
        return l.size() > 3 ? std::vector<std::string>(l.begin() + 3, l.end()) : std::vector<std::string>{};
    }
    bool has_file(const std::string &ctrl, const std::string &file)
    {
        std::vector<std::string> l = ls(ctrl);
        return std::find(l.begin(), l.end(), file) != l.end();
    }
    std::string wl_cache() { return regfile_all("ztcscha0", "wl_cache"); }
    /* The cache's lines: each text in that many lines of the zone's ring
     * "dbuf_wl_cache" (read once for all of them). */
    ::testing::AssertionResult in_ring(const std::vector<std::pair<std::string, size_t>> &want)
    {
        std::vector<std::string> wl = split_lines(regfile_all("ztcscha0", "dbuf_wl_cache")), zl;
        ::testing::AssertionResult r = ::testing::AssertionFailure();
        bool bad = false;
        for (const auto &[text, n] : want) {
            size_t got = count_lines_with(wl, text);
            if (got == n)
                continue;
            if (!bad)
                zl = split_lines(regfile_all("ztcscha0", "dbuf"));
            bad = true;
            const size_t elsewhere = count_lines_with(zl, text);
            r << "\n" << got << " lines \"" << text << "\" in ztcscha0/dbuf_wl_cache, not " << n << " ("
              << elsewhere << " in the zone's \"dbuf\")";
            if (elsewhere == n)
                continue;
            /* Lines of the same kind, to show what was logged instead. */
            const std::string kind = text.substr(0, std::min<size_t>(text.find(' ', 1), 8));
            int shown = 0;
            for (const std::string &l : zl)
                if (l.find(kind) != std::string::npos && shown++ < 3)
                    r << "\n  dbuf: " << l;
        }
        return bad ? r : ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult in_ring(const std::string &text, size_t n) { return in_ring({{text, n}}); }

    /* The value of a "wl_cache" line: its label padded to 80, " : ", value. */
    static std::string wlc(const std::string &text, const std::string &label)
    {
        for (const std::string &l : split_lines(text))
            if (l.size() >= 83 && l.compare(0, label.size(), label) == 0 &&
                l.find_first_not_of(' ', label.size()) == 81 && l.compare(80, 3, " : ") == 0)
                return l.substr(83);
        return "<no line \"" + label + "\">";
    }
    static std::string du_label(unsigned du, unsigned t, const std::string &what)
    {
        char b[128];
        snprintf(b, sizeof b, "\tdu%02u %s %s", du, type_name[t], what.c_str());
        return b;
    }
    static std::string plane_label(unsigned du, unsigned p, unsigned t, const std::string &what)
    {
        char b[128];
        snprintf(b, sizeof b, "\tdu%02up%u %s %s", du, p, type_name[t], what.c_str());
        return b;
    }
    static std::string slot_label(unsigned du, unsigned p, unsigned g, unsigned t)
    {
        char b[128];
        snprintf(b, sizeof b, "\tdu%02up%u PG index %u %s cached wb num(eb, wb_in_eb)", du, p, g, type_name[t]);
        return b;
    }


    unsigned ndus = 0;
};

/* "wl_cache" of a fresh zone, then pages of rmapl0 cached until stable and
 * read from memory, an EB switch of rmapl0 and of the scanner mtlog
 * stabilising the old EB, and erases of EBs left at pages 5 and 20, on one
 * card. */
TEST_F(WlcHost, CachesUnstablePagesAndStabilizesOnEbSwitchAndErase)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(has_file("ztcscha0", "wl_cache")) << "the zone of a type-5 card registers \"wl_cache\"";
    ASSERT_TRUE(has_file("ztcscha0", "dbuf_wl_cache"));
    stub_answer ws = stub("wlstat 0");
    ASSERT_EQ(ws.rc(), 0) << ws.line;
    EXPECT_EQ(ws.at("ctx"), 1u) << ws.line;
    EXPECT_EQ(ws.at("types"), 13u) << ws.line;
    EXPECT_EQ(ws.at("planes"), 1u) << "a 0x41 card's DUs have one plane: " << ws.line;
    EXPECT_EQ(ws.at("wlc_bufs"), 9u * ndus) << "9 buffers per DU and plane: " << ws.line;
    /* The templates are what this test compares pages with. */
    unsigned ntypes = 0;
    for (const std::string &l : ws.rest) {
        unsigned t;
        unsigned long long size, hash;
        if (sscanf(l.c_str(), "type %u scanner %*u cache_rt %*u erase %*u dp %*u size %llu hash 0x%llx", &t, &size,
                   &hash) == 3) {
            ntypes++;
            EXPECT_EQ(size, wr_data) << l;
            EXPECT_EQ(hash, fnv1a(template_of(t, size))) << l;
        }
    }
    EXPECT_EQ(ntypes, 13u) << ws.line;

    /* 13 records per DU; record 14 is DU 1's usb_data, whose dp flag is 0
     * on this one-plane card. */
    {
        const std::string text = wl_cache();
        std::vector<size_t> rec;
        for (size_t at = text.find("\n==== ====\n"); at != std::string::npos; at = text.find("\n==== ====\n", at + 1))
            rec.push_back(at);
        EXPECT_EQ(rec.size(), 13u * ndus) << text.substr(0, 2000);
        EXPECT_EQ(rec.empty() ? std::string::npos : rec[0], 0u) << "the file starts with record 0";
        EXPECT_EQ(count_lines_with(split_lines(text), "\tdu00p1 "), 0u) << "one plane";
        if (ndus >= 2 && rec.size() > 14) {
            std::string label = "\n==== ====\n\tdu01 usb_data flags(scanner, cache_rt, erase, dp)";
            label.resize(80, ' ');
            const std::string want = label + " : 1, 1, 0, 0\n";
            EXPECT_EQ(text.substr(rec[14], want.size()), want);
        }
        for (unsigned g = 0; g < 9; g++)
            EXPECT_EQ(wlc(text, slot_label(0, 0, g, T_RMAPL0)), "-1, -1") << g;
        EXPECT_EQ(wlc(text, plane_label(0, 0, T_RMAPL0, "cache latest active wb scanned(eb, wb_in_eb)")), "-1, -1");
        EXPECT_EQ(regwrite("ztcscha0", "wl_cache", "0"), 1) << "a write is taken and ignored";
        EXPECT_EQ(wl_cache(), text);
    }

    /* Pages 0-11 of E1 with rmapl0: page 11 released 0, 1, 6 and 7; the
     * other typed pages stay cached. */
    const unsigned E1 = 3, E2 = 5, seed = 4;
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E1, 0, 11, T_RMAPL0, seed));
    {
        const std::string text = wl_cache();
        static const int cached[9] = {-1, 4, 8, -1, 5, 9, -1, 10, 11};
        for (unsigned g = 0; g < 9; g++)
            EXPECT_EQ(wlc(text, slot_label(0, 0, g, T_RMAPL0)), cached[g] < 0 ? "-1, -1" : two(E1, cached[g]))
                << "PG index " << g;
        EXPECT_EQ(wlc(text, plane_label(0, 0, T_RMAPL0, "cache latest active wb scanned(eb, wb_in_eb)")), two(E1, 11));
    }
    /* Cached pages come from memory, page 3 (never cached) from flash. */
    for (unsigned p : {4u, 5u, 8u, 9u, 10u, 3u}) {
        SCOPED_TRACE("page " + u(p));
        std::vector<nand_page> before = nand_pages(off(0, E1, p));
        ASSERT_TRUE(listed(before));
        expect_read(0, E1, p, seed);
        std::vector<nand_page> after = nand_pages(off(0, E1, p));
        ASSERT_TRUE(listed(after));
        for (size_t i = 0; i < after.size(); i++) {
            if (p == 3) {
                EXPECT_GT(after[i].reads, before[i].reads) << after[i].line;
            } else {
                EXPECT_EQ(after[i].reads, before[i].reads) << "a cached page is not read from flash: " << after[i].line;
            }
        }
    }

    /* rmapl0 leaves E1 at page 100 for E2: pages 101-111 of E1 get the
     * template first; reads that check for written pages stop there. */
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E1, 12, 100, T_RMAPL0, seed));
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E2, 0, 0, T_RMAPL0, seed));
    {
        char t[128];
        snprintf(t, sizeof t, "EB-switch stabilization Cache 4: LWB 100 LEB %u CWB 0 CEB %u ", E1, E2);
        EXPECT_TRUE(in_ring(t, 1));
        EXPECT_TRUE(in_ring(" DU 0 p 0 stabst 101 stabend 111 ", 1));
    }
    for (unsigned p = 101; p <= 111; p++)
        ASSERT_NO_FATAL_FAILURE(expect_template(0, E1, p, T_RMAPL0, 1));
    ASSERT_NO_FATAL_FAILURE(expect_erased(0, E1, 112, 0));
    expect_read(0, E1, 100, seed);
    expect_read(0, E2, 0, seed);
    {
        std::vector<nand_page> before = nand_pages(off(0, E1, 101));
        stub_answer r = stub("read 0 " + u(off(0, E1, 101)) + " " + u(rd_blk) + " sync " + u(NIO_CHECK_WRITTEN));
        EXPECT_EQ(r.rc(), -61) << r.line;
        std::vector<nand_page> after = nand_pages(off(0, E1, 101));
        ASSERT_TRUE(listed(after));
        for (size_t i = 0; i < after.size(); i++)
            EXPECT_EQ(after[i].reads, before[i].reads) << "never reached the card: " << after[i].line;
    }

    /* The scanner mtlog leaves E3 at page 103: pages 104-115. */
    const unsigned E3 = 7, E4 = 9;
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E3, 0, 103, T_MTLOG, seed));
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E4, 0, 0, T_MTLOG, seed));
    {
        char t[128];
        snprintf(t, sizeof t, "EB-switch stabilization Cache 3: LWB 103 LEB %u CWB 0 CEB %u ", E3, E4);
        EXPECT_TRUE(in_ring(t, 1));
    }
    for (unsigned p = 104; p <= 115; p++)
        ASSERT_NO_FATAL_FAILURE(expect_template(0, E3, p, T_MTLOG, 1, 0, false));
    ASSERT_NO_FATAL_FAILURE(expect_erased(0, E3, 116, 0));
    expect_read(0, E3, 103, seed);

    /* An erase of an EB last written at page 5 writes pages 6-11 first
     * (with the erase context's template), then erases the EB. The EBs are
     * even: "data erase" picks its plane by the offset's plane bit. */
    const unsigned E5 = 12, E6 = 14;
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E5, 0, 5, T_USER, seed));
    stub_answer ec0 = stub("ec 0 " + u(off(0, E5, 0)));
    stub_answer er = stub("erase 0 " + u(off(0, E5, 0)) + " " + u(er_blk) + " async");
    ASSERT_EQ(er.rc(), 0) << er.line;
    EXPECT_EQ(er.at("stable"), 1u) << er.line;
    EXPECT_EQ(stub("ec 0 " + u(off(0, E5, 0))).at("count"), ec0.at("count") + 1);
    for (unsigned p : {0u, 6u, 7u, 8u, 9u, 10u, 11u})
        ASSERT_NO_FATAL_FAILURE(expect_erased(0, E5, p, 1)) << "programmed once, then erased";
    ASSERT_NO_FATAL_FAILURE(expect_erased(0, E5, 12, 0));
    EXPECT_EQ(wlc(wl_cache(), du_label(0, T_DATA_ERASE, "eb stabs")), "0x0000000000000001");
    {
        char t[96];
        snprintf(t, sizeof t, "EB-FIXUP: DU 0 Plane  0 EB %u WB 5 ", E5);
        EXPECT_TRUE(in_ring(t, 1));
    }
    expect_read(0, E5, 0, seed, -61);

    /* An EB last written at page 20 is stable for erase: nothing more. */
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E6, 0, 20, T_GC, seed));
    er = stub("erase 0 " + u(off(0, E6, 0)) + " " + u(er_blk) + " async");
    ASSERT_EQ(er.rc(), 0) << er.line;
    EXPECT_EQ(er.at("stable"), 0u) << er.line;
    ASSERT_NO_FATAL_FAILURE(expect_erased(0, E6, 20, 1));
    ASSERT_NO_FATAL_FAILURE(expect_erased(0, E6, 21, 0));
    EXPECT_EQ(wlc(wl_cache(), du_label(0, T_DATA_ERASE, "eb stabs")), "0x0000000000000001");
    for (const std::string &l : dmesg())
        EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
}

/* A clean stop with rmapl0 open at page 103: the shutdown writes pages
 * 104-111, and after a new start every written page reads back. */
TEST_F(WlcHost, ShutdownStabilizesTheOpenEb)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const unsigned E = 3, seed = 6;
    ASSERT_NO_FATAL_FAILURE(write_pages(0, E, 0, 103, T_RMAPL0, seed));
    vm_result s = vm({"stop"});
    ASSERT_EQ(s.status, 0) << s.err;
    /* The cache's own "Shutdown stabilization" line is an information line,
     * kept only by the zone's ring, which goes with the host: the in-process
     * tests read it. Here the stand-in's shutdown ran, and the pages show it. */
    const std::vector<std::string> log = split_lines(read_file(run_ + "/dmesg"));
    EXPECT_EQ(count_lines_with(log, "ftlstub wl stop zone "), 1u);

    ASSERT_NO_FATAL_FAILURE(start(false));
    for (unsigned p = 104; p <= 111; p++)
        ASSERT_NO_FATAL_FAILURE(expect_template(0, E, p, T_RMAPL0, ~0ull));
    ASSERT_NO_FATAL_FAILURE(expect_erased(0, E, 112));
    for (unsigned p = 0; p <= 103; p++)
        expect_read(0, E, p, seed);
    for (const std::string &l : dmesg())
        EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
}

/* One power cut over four EBs of different contexts: A (rmapl0, DU 0) to
 * page 45, D (rmapl0, DU 1) to page 103, B and B2 to page 7, and C to page
 * 19 with the program of page 20 cut after its first column. After the
 * restart the unstable pages read UE, the fixups complete A's and C's word
 * lines with template writes on erased slices only, and A's pages read
 * back once their word lines are complete; C's page 20, cut inside its
 * program, stays UE. The stable query and the dirty-mode erase find B and
 * B2 written to page 7. */
TEST_F(WlcHost, PowerCutTearsUnstablePagesAndFixupsCompleteWordLines)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_GE(ndus, 2u) << "the zone needs two DUs";
    const unsigned A = 3, B = 6, B2 = 10, C = 7, D = 3, seed = 8;
    ASSERT_NO_FATAL_FAILURE(write_pages(0, A, 0, 45, T_RMAPL0, seed));
    ASSERT_NO_FATAL_FAILURE(write_pages(1, D, 0, 103, T_RMAPL0, seed));
    ASSERT_NO_FATAL_FAILURE(write_pages(0, B, 0, 7, T_USER, seed));
    ASSERT_NO_FATAL_FAILURE(write_pages(0, B2, 0, 7, T_USB, seed));
    ASSERT_NO_FATAL_FAILURE(write_pages(0, C, 0, 19, T_GC, seed));

    vm_result k = vm({"fault", "0", "cut-after", "1"});
    const bool torn = k.status == 0;
    EXPECT_TRUE(torn) << "the model has no `fault 0 cut-after COLS`: " << k.err;
    if (torn) {
        probe_proc p = spawn("pxmprobe", {"write", "ftlstub", "ctl",
                                          "write 0 " + u(off(0, C, 20)) + " " + u(wr_data) + " " + u(seed) + " wlc=2"});
        track(p);
        ASSERT_TRUE(eventually([&] { return !host_alive(); })) << "power was cut during the program of page 20";
        wait(p);
    } else {
        ASSERT_EQ(vm({"powercut"}).status, 0);
    }
    ASSERT_NO_FATAL_FAILURE(start(false));

    /* The pages not yet stable at the cut read UE, the others as written. */
    auto unstable = [](unsigned p, unsigned last) {
        unsigned s = p == 2 || p == 3 ? 11 : p % 4 == 0 ? p + 11 : p % 4 == 1 ? p + 10 : p % 4 == 2 ? p + 5 : p + 4;
        return (s > 507 ? 511 : s) > last;
    };
    for (unsigned p = 0; p <= 45; p++)
        expect_read(0, A, p, seed, unstable(p, 45) ? -5 : 0);
    for (unsigned p : {36u, 37u, 40u, 41u, 42u, 43u, 44u, 45u})
        EXPECT_TRUE(unstable(p, 45)) << p;
    for (unsigned p = 92; p <= 103; p++)
        expect_read(1, D, p, seed, p == 96 || p == 97 || p >= 100 ? -5 : 0);

    /* The fixup at A's page 40: the word lines of pages 40-51 need page 51;
     * 40-45 hold data (UE), 46-51 are erased and get the template. Then
     * 36, 37 and 40-43 are stable and read as written (the fixup's own read
     * of 40 too); 44 and 45 wait for page 55. */
    {
        stub_answer f = stub("fixup 0 " + u(off(0, A, 40)) + " " + u(T_RMAPL0));
        EXPECT_EQ(f.rc(), 0) << "the fixup, then the read of page 40, now stable: " << f.line;
        EXPECT_EQ(f.at("hash"), fnv1a(pattern(off(0, A, 40), seed, rd_blk))) << f.line;
        /* Read first: reads of unstable pages fill the ring with dumps. */
        std::vector<std::pair<std::string, size_t>> lines{{"WL-FIXUP : cid 4, ", 6}};
        for (unsigned p = 46; p <= 51; p++)
            lines.push_back({"WL-FIXUP : cid 4, base-off " + u(off(0, A, 40)) + ", base-eb " + u(A) +
                                 ", num-pgs 12, wb-num 40, wb-num-in-eb " + u(p) + ", pg-type 1, offset " +
                                 u(off(0, A, p)) + ", wm 00000000, sm 00000000 rc 0.",
                             1});
        EXPECT_TRUE(in_ring(lines));
        for (unsigned p = 40; p <= 45; p++)
            ASSERT_NO_FATAL_FAILURE(expect_programs(0, A, p, 0)) << "not programmed again";
        for (unsigned p = 46; p <= 51; p++)
            ASSERT_NO_FATAL_FAILURE(expect_template(0, A, p, T_RMAPL0, 1));
        ASSERT_NO_FATAL_FAILURE(expect_erased(0, A, 52, 0));
        EXPECT_EQ(wlc(wl_cache(), du_label(0, T_RMAPL0, "num wlfixup writes")), "0000000000000006");
        for (unsigned p : {36u, 37u, 40u, 41u, 42u, 43u, 44u, 45u})
            expect_read(0, A, p, seed, p >= 44 ? -5 : 0);
    }
    /* The fixup at 45: the template on 52-55, then 44 and 45 read back. */
    {
        stub_answer f = stub("fixup 0 " + u(off(0, A, 45)) + " " + u(T_RMAPL0));
        EXPECT_EQ(f.rc(), 0) << f.line;
        for (unsigned p = 52; p <= 55; p++)
            ASSERT_NO_FATAL_FAILURE(expect_template(0, A, p, T_RMAPL0, 1));
        ASSERT_NO_FATAL_FAILURE(expect_erased(0, A, 56, 0));
        for (unsigned p = 36; p <= 45; p++)
            expect_read(0, A, p, seed);
    }

    /* The torn page 20 of C: column 0 was programmed, 1-3 stayed erased; the
     * fixup programs the template on those and on pages 21-31. */
    if (torn) {
        std::vector<nand_page> col0 = nand_pages(off(0, C, 20));
        ASSERT_TRUE(listed(col0));
        const std::vector<slice_at> &sl = slices(off(0, C, 20));
        for (size_t i = 0; i < sl.size(); i++)
            EXPECT_EQ(col0[i].state == "erased", sl[i].col != 0) << "column " << sl[i].col << ": " << col0[i].line;
        stub_answer f = stub("fixup 0 " + u(off(0, C, 20)) + " " + u(T_GC));
        EXPECT_EQ(f.rc(), -5) << "the fixup, then the read of page 20, whose column 0 is UE: " << f.line;
        std::vector<std::pair<std::string, size_t>> lines{{"WL-FIXUP : cid 2, ", 12}};
        for (unsigned p = 20; p <= 31; p++)
            lines.push_back({"WL-FIXUP : cid 2, base-off " + u(off(0, C, 20)) + ", base-eb " + u(C) +
                                 ", num-pgs 12, wb-num 20, wb-num-in-eb " + u(p) + ", pg-type 2, offset " +
                                 u(off(0, C, p)) + (p == 20 ? ", wm 00000003," : ", wm 00000000,") +
                                 " sm 00000000 rc 0.",
                             1});
        EXPECT_TRUE(in_ring(lines));
        std::vector<nand_page> now = nand_pages(off(0, C, 20));
        ASSERT_TRUE(listed(now));
        for (size_t i = 0; i < sl.size(); i++)
            if (sl[i].col == 0) {
                EXPECT_EQ(now[i].programs, 0u) << "column 0 untouched: " << now[i].line;
                EXPECT_EQ(now[i].state, col0[i].state) << now[i].line;
                EXPECT_EQ(now[i].crc, col0[i].crc) << now[i].line;
            }
        ASSERT_NO_FATAL_FAILURE(expect_template(0, C, 20, T_GC, 1, 0x1));
        for (unsigned p = 21; p <= 31; p++)
            ASSERT_NO_FATAL_FAILURE(expect_template(0, C, p, T_GC, 1));
        ASSERT_NO_FATAL_FAILURE(expect_erased(0, C, 32, 0));
        EXPECT_EQ(wlc(wl_cache(), du_label(0, T_GC, "num wlfixup writes")), "0000000000000012");
    }

    /* B, written to page 7 by the lost run and known to no context: the
     * dirty-mode erase probes it, writes pages 8-11, then erases it. */
    {
        stub_answer d = stub("dirty 0 1");
        ASSERT_EQ(d.rc(), 0) << d.line;
        stub_answer ec0 = stub("ec 0 " + u(off(0, B, 0)));
        stub_answer er = stub("erase 0 " + u(off(0, B, 0)) + " " + u(er_blk) + " async");
        ASSERT_EQ(er.rc(), 0) << er.line;
        EXPECT_EQ(er.at("stable"), 1u) << er.line;
        EXPECT_EQ(er.at("iouf") & IOU_STAB_BEFORE_ERASE, IOU_STAB_BEFORE_ERASE) << er.line;
        EXPECT_EQ(stub("ec 0 " + u(off(0, B, 0))).at("count"), ec0.at("count") + 1);
        char t[96];
        snprintf(t, sizeof t, "EB-FIXUP: DU 0 Plane  0 EB %u WB 7 ", B);
        EXPECT_TRUE(in_ring(t, 1));
        for (unsigned p = 0; p <= 12; p++)
            ASSERT_NO_FATAL_FAILURE(expect_erased(0, B, p, p >= 8 && p <= 11 ? 1 : 0)) << "page " << p;
        EXPECT_EQ(wlc(wl_cache(), du_label(0, T_DATA_ERASE, "eb stabs")), "0x0000000000000001");
    }
    /* The stable query: B2 needs stabilization, the erased B does not. */
    {
        stub_answer s = stub("stable 0 " + u(off(0, B2, 0)) + " 1");
        EXPECT_EQ(s.rc(), 1) << s.line;
        EXPECT_EQ(s.at("iouf") & IOU_STAB_BEFORE_ERASE, IOU_STAB_BEFORE_ERASE) << s.line;
        s = stub("stable 0 " + u(off(0, B, 0)) + " 1");
        EXPECT_EQ(s.rc(), 0) << s.line;
        EXPECT_EQ(s.at("iouf") & IOU_STAB_BEFORE_ERASE, 0u) << s.line;
    }
    for (const std::string &l : dmesg())
        EXPECT_EQ(l.find("frozen state"), std::string::npos) << l;
}

/* A type-4 card has no word-line cache: no file, no ring. */
class Type4Host : public WlcHost {
protected:
    void SetUp() override { FtlStubHost::SetUp(); }
};

TEST_F(Type4Host, HasNoWordLineCache)
{
    ASSERT_NO_FATAL_FAILURE(start_stub());
    std::vector<std::string> files = ls("ztcscha0");
    ASSERT_FALSE(files.empty()) << "the zone's control";
    EXPECT_FALSE(has_file("ztcscha0", "wl_cache"));
    EXPECT_FALSE(has_file("ztcscha0", "dbuf_wl_cache"));
    EXPECT_FALSE(has_file("ztcscha", "wl_cache"));
    stub_answer ws = stub("wlstat 0");
    ASSERT_EQ(ws.rc(), 0) << ws.line;
    EXPECT_EQ(ws.at("ctx"), 0u) << "no contexts on flash type 4: " << ws.line;
}
