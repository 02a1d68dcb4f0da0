/* Built-in microcode: the records' and images' form, record selection and
 * loading, and IMEM loads on modelled controllers with their read-back
 * failures. */
#include <gtest/gtest.h>

#include <memory>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "fc_fixture.h"
#include "kplat/host.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/imem.h"
#include "port/src/regs/nand_regs.h"
#include "port_test_util.h"

namespace {

// Copies the four bytes out because the offsets used here give no promise of alignment within a
// byte image; the value comes back in host byte order.
u32 get32(const u8 *p) { u32 v; memcpy(&v, p, 4); return v; }

// Views the header in place without copying, so the result lives only as long as the image bytes
// behind it.
const ucode_hdr *hdr_of(const u8 *img) { return reinterpret_cast<const ucode_hdr *>(img); }

// Reads the name straight from the header field.
std::string name_of(const u8 *img)
{
    // The length is capped at 48, so a name that fills its field with no terminator still stays
    // inside the header.
    return std::string(hdr_of(img)->name, strnlen(hdr_of(img)->name, 48));
}

// The order is part of the test: position g owns images 4 * g to 4 * g + 3, and the first seven
// entries are the V1 families. TULK_INTEL_MLC_SCRAM_DISABLE at position 9 therefore has its init
// image at 4 * 9 + 2 = 38. Moving an entry breaks both the name checks and the V1 split.
const char *const imem_families[18] = {
    "PELORN_MICRON_1TB", "PELORN_INTEL", "PELORN_NUMONYX_GW3F2", "PELORN_SAMSUNGK_K9F8G",
    "PELORN_MICRON_MLC_2TB", "PELORN_INTEL_MLC_2TB", "PELORN_MICRON_512", "TULK_INTEL_MLC",
    "TULK_INTEL_MLC_BCH24", "TULK_INTEL_MLC_SCRAM_DISABLE", "INTEL_MLC_20NM", "INTEL_MLC_20NM_BCH16",
    "INTEL_MLC_20NM_BCH32", "SAMSUNG_MLC_21NM", "TOSHIBA_MLC_21NM", "TULK_INTEL_MLC_BCH32",
    "MICRON_MLC_20NM_BCH32", "MICRON_MLC_20NM_BCH22",
};

// Routine numbers in the order the init remap images list them; the comparison goes position by
// position, so sorting or regrouping matters. Both generations share this list.
const std::vector<u32> init_routines = {0, 8, 9, 10};
// Runtime routines of the V2 images, again in remap order. They differ from V1 in the tail: 16, 17
// and 18 here, where V1 has 11.
const std::vector<u32> rt_routines_v2 = {0, 1, 2, 3, 5, 6, 8, 16, 17, 18};
const std::vector<u32> rt_routines_v1 = {0, 1, 2, 3, 5, 6, 8, 11};

/* A remap image of our own, put in place of a built-in one for a test. */
std::vector<u8> remap_image(const std::vector<std::pair<u32, u32>> &entries)
{
    // A remap image is a 60-byte header followed by 8 bytes per entry, the routine number first
    // and its slot second. Two entries give 76 bytes, with the second entry's slot at byte 64 + 8
    // = 72.
    std::vector<u8> b(60 + 8 * entries.size());
    ucode_hdr h = {1, 77, (u32)entries.size(), "INIT_REMAP_TEST"};
    memcpy(b.data(), &h, sizeof(h));
    for (size_t i = 0; i < entries.size(); ++i) {
        memcpy(&b[60 + 8 * i], &entries[i].first, 4);
        memcpy(&b[64 + 8 * i], &entries[i].second, 4);
    }
    return b;
}

// Sets up the built-in tables for each test and undoes what a test changes in shared state: the
// image table, which some tests overwrite, and the global randomiser switch.
class Imem : public FcTest {
protected:
    void SetUp() override
    {
        FcTest::SetUp();
        ASSERT_EQ(ztc_gwucode_init(), 0);
        ASSERT_EQ(ztcfw_init(), 0);
        saved_randomiser = enable_randomiser;
    }
    void TearDown() override
    {
        enable_randomiser = saved_randomiser;
        // Tests may have left table entries pointing at their own local images, which are gone by
        // now; running the init again puts the built-in images back before the next user of the
        // table.
        ztcfw_init();
        FcTest::TearDown();
    }
    /* A controller record with no hardware behind it: enough for every
     * failure found before IMEM is written. */
    std::unique_ptr<struct nand_fc> bare(const struct cardinfo *row, s32 level)
    {
        // make_unique value-initialises the record, so all fields but the two rows set below start
        // at zero or null.
        auto fc = std::make_unique<struct nand_fc>();
        fc->part_row = row;
        fc->ecc_row = get_per_ecclvl_cardinfo(level);
        return fc;
    }
    /* Controller 0 of a 0x40 card ("intel-mlc-v2", ECC 3); null with a
     * failure when the card is not that. */
    struct nand_fc *v2_fc()
    {
        fc_fixture *f = card();
        if (!f)
            return nullptr;
        struct nand_fc *fc = &f->st->fc[0];
        // The callers index this part's images by its ECC level and expect its 12 slices or
        // scramble group, so another part or level would make their numbers meaningless.
        if (fc->part_row->dbid != 0x01000000u || fc->ecc_row->level != 3) {
            ADD_FAILURE() << "expected part 0x01000000 at ECC 3, got 0x" << std::hex << fc->part_row->dbid;
            return nullptr;
        }
        return fc;
    }
    void drop_cards()
    {
        for (fc_fixture *f : made) {
            fc_fixture_teardown(f);
            delete f;
        }
        // The fixtures were just deleted, so the list must be emptied too or it would keep
        // dangling pointers for whoever walks it next.
        made.clear();
    }
    s32 saved_randomiser = 0;
};

/* Every image of the table: header, count, remap entries, slot headers and
 * filler, and the indices the part rows name. */
TEST_F(Imem, ImagesHaveTheFixedForm)
{
    // Declared outside the loops so that filler words must be unique across all the groups' main
    // images, not just within one. A word read back then points to one image and one position.
    std::set<u32> filler;
    for (u32 g = 0; g < 18; ++g) {
        SCOPED_TRACE(imem_families[g]);
        bool v1 = g < 7;
        struct {
            u32 main, remap, kind;
            const char *prefix;
            // Binds straight to one of the lists above: both arms of the conditional are lvalues
            // of the same type, so no temporary vector is made that could die before the loop.
            const std::vector<u32> &routines;
        } loads[] = {
            {4 * g, 4 * g + 1, IMEM_KIND_RT, "RT_", v1 ? rt_routines_v1 : rt_routines_v2},
            {4 * g + 2, 4 * g + 3, IMEM_KIND_INIT, "INIT_", init_routines},
        };
        for (const auto &l : loads) {
            const u8 *m = imem_ucodes[l.main], *r = imem_ucodes[l.remap];
            ASSERT_TRUE(m && r);
            EXPECT_EQ(hdr_of(m)->format, 1u);
            EXPECT_EQ(hdr_of(r)->format, 1u);
            EXPECT_EQ(hdr_of(m)->count, 256u);
            EXPECT_EQ(name_of(m), std::string(l.prefix) + imem_families[g]);
            EXPECT_EQ(name_of(r), std::string(l.prefix) + "REMAP_" + imem_families[g]);
            // Fatal on mismatch, because the loop below uses the list's length to walk the image's
            // entries and would otherwise read past a shorter image.
            ASSERT_EQ(hdr_of(r)->count, l.routines.size());

            std::set<u32> used;
            for (u32 i = 0; i < l.routines.size(); ++i) {
                u32 routine = get32(r + 60 + 8 * i), slot = get32(r + 64 + 8 * i);
                EXPECT_EQ(routine, l.routines[i]);
                ASSERT_LT(routine, 20u);
                ASSERT_LT(slot, 16u) << "routine " << routine;
                // Two routines sharing a slot would overwrite each other's start, so a slot may be
                // taken once per image.
                EXPECT_TRUE(used.insert(slot).second) << "slot " << slot << " twice";
                // A slot is 16 words of 4 bytes, so slot s starts at byte 60 + 64 * s; slot 13
                // starts at 60 + 832 = 892. Its first word names the load kind and the routine.
                EXPECT_EQ(get32(m + 60 + 64 * slot), IMEM_HDR_WORD(l.kind, routine));
            }
            for (u32 s = 0; s < 16; ++s) {
                for (u32 w = 0; w < 16; ++w) {
                    u32 v = get32(m + 60 + 4 * (16 * s + w));
                    // Slots no remap entry points to must be all zero. In a used slot, word 0 was
                    // checked above as the header, so only words 1 to 15 count as filler.
                    if (!used.count(s)) {
                        EXPECT_EQ(v, 0u) << "unused slot " << s;
                    } else if (w) {
                        EXPECT_NE(v, 0u);
                        // Filler must not carry the magic in its upper half, or it could be taken
                        // for a slot header.
                        EXPECT_NE(v & 0xFFFF0000u, IMEM_HDR_MAGIC);
                        EXPECT_TRUE(filler.insert(v).second) << std::hex << "filler 0x" << v << " twice";
                    }
                }
            }
        }
    }
    EXPECT_EQ(hdr_of(imem_ucodes[38])->count, 256u);
    EXPECT_EQ(name_of(imem_ucodes[38]), "INIT_TULK_INTEL_MLC_SCRAM_DISABLE");

    /* The rows' indices: groups of four, V1 parts on V1 images. */
    for (u32 dbid : {0xFF000000u, 0x40000000u, 0x81000000u, 0x80000000u, 0x20000000u, 0x89000000u, 0x21000000u,
                     0x00000000u, 0x01000000u, 0x02000000u, 0x0A000000u, 0x09000000u, 0x08000000u, 0x0B000000u,
                     0x04000000u, 0x06000000u, 0x07000000u, 0x05000000u, 0x0C000000u}) {
        const struct cardinfo *row = get_card_info_table_entry(dbid, 0);
        ASSERT_TRUE(row) << std::hex << dbid;
        for (int e = 0; e < 5; ++e) {
            const u32 *ix = row->imem_idx[e];
            // An ECC level the part has no images for is marked in its first index, and its other
            // indices are not looked at.
            if (ix[0] == CARDINFO_NO_IMEM)
                continue;
            SCOPED_TRACE(testing::Message() << std::hex << "dbid 0x" << dbid << " level " << e);
            // The group is taken from the first index, then all four must be its consecutive
            // members in the order runtime, runtime remap, init, init remap. For first index 36
            // the group is 9 and the others must be 37, 38 and 39.
            u32 g = ix[0] / 4;
            EXPECT_EQ(ix[0], 4 * g);
            EXPECT_EQ(ix[1], 4 * g + 1);
            EXPECT_EQ(ix[2], 4 * g + 2);
            EXPECT_EQ(ix[3], 4 * g + 3);
            // The flash type decides the generation independently of the index, so a row pointing
            // at the other generation's images is caught.
            bool v1_part = row->flash_type == FLASH_TYPE_SLC || row->flash_type == FLASH_TYPE_MLC;
            EXPECT_EQ(g < 7, v1_part);
        }
    }
}

TEST_F(Imem, GatewayRecordsHaveTheFixedForm)
{
    // Listed in the order of gw_ucodes, since the loop compares by position.
    const struct {
        const char *family;
        u32 version, size;
    } want[GW_UCODES] = {
        {"corvf", 16134, 224},   {"corvf", 21537, 240},   {"mirtalf", 19155, 224},
        {"mirtalf", 21011, 224}, {"mirtalf", 21328, 240}, {"gorlenf", 37923, 256},
    };
    for (int k = 0; k < GW_UCODES; ++k) {
        SCOPED_TRACE(k);
        const gw_ucode &u = gw_ucodes[k];
        EXPECT_STREQ(u.family, want[k].family);
        EXPECT_EQ(u.version, want[k].version);
        EXPECT_EQ(u.size, want[k].size);
        EXPECT_EQ(hdr_of(u.data)->format, 9u);
        EXPECT_EQ(hdr_of(u.data)->version, u.version);
        // Gateway records have a 64-byte header area and 16-byte entries, unlike the 60 bytes of
        // the IMEM images. A size of 224 means 10 entries, 240 means 11 and 256 means 12.
        EXPECT_EQ(64 + 16 * hdr_of(u.data)->count, u.size);
    }
}

/* Selection, requests and record lengths, each with its result and line. */
TEST_F(Imem, RefusesRequestsAndRecordsItCannotServe)
{
    // Static, so that the lambda below can use it without a capture. The 256 bytes hold exactly
    // the 12-entry record, 64 + 16 * 12.
    static u8 rec[256];
    memcpy(rec, gw_ucodes[UCODE_GORLENF_37923].data, sizeof(rec));
    // Patches the count at byte 8 of the shared buffer. The cases call this when they run, not
    // when the table is built, so each load sees its own count.
    auto with_count = [](u32 n) {
        memcpy(rec + 8, &n, 4);
        return rec;
    };
    struct nand_fc fc = {};
    ztcfw_image h = {};
    // Builds a deferred request. The family, version and size are captured by value because the
    // returned callable outlives this call, while h is shared by all cases. A wrong size yields
    // 1000, which no case expects, so it shows up as a failed result.
    auto gw = [&](const char *fam, u64 v, u32 size) {
        return [&h, fam, v, size] {
            int rc = ztc_gwucode_request(&h, fam, v);
            if (!rc && h.size != size)
                return 1000;
            return rc;
        };
    };
    // The cases sit on both sides of each limit. Images are numbered 0 to 71 (18 groups of 4), so
    // 72 is the first refused. A record needs 64 + 16 * count bytes: count 1 needs 80, so 79
    // fails, and count 12 needs 256, so 255 fails.
    const struct {
        const char *what;
        std::function<int()> call;
        int rc;
        const char *log;
    } cases[] = {
        {"mirtalf any version below 100000", gw("mirtalf", 0, 240), 0, nullptr},
        {"mirtalf 99999", gw("mirtalf", 99999, 240), 0, nullptr},
        {"mirtalf 100000", gw("mirtalf", 100000, 0), -ENOENT, nullptr},
        {"gorlenf 37642", gw("gorlenf", 37642, 0), -ENOENT, nullptr},
        {"gorlenf 37643", gw("gorlenf", 37643, 256), 0, nullptr},
        {"gorlenf 100000", gw("gorlenf", 100000, 0), -ENOENT, nullptr},
        {"corvf has no range", gw("corvf", 16134, 0), -ENOENT, nullptr},
        {"corvf 21537", gw("corvf", 21537, 0), -ENOENT, nullptr},
        {"unknown family", gw("", 40000, 0), -ENOENT, nullptr},
        {"IMEM 71", [&] { return ztcfw_request_imem_firmware(&h, 71); }, 0, nullptr},
        {"IMEM 72", [&] { return ztcfw_request_imem_firmware(&h, 72); }, -EINVAL, nullptr},
        {"record under 64 bytes", [&] { return load_ucode_from_buf(&fc, with_count(1), 63); }, -EINVAL, nullptr},
        {"count 1 in 79 bytes", [&] { return load_ucode_from_buf(&fc, with_count(1), 79); }, -EINVAL,
         "Got 79 bytes of ucode, min expected is 80"},
        {"count 12 in 255 bytes", [&] { return load_ucode_from_buf(&fc, with_count(12), 255); }, -EINVAL,
         "Got 255 bytes of ucode, min expected is 256"},
        {"count 0", [&] { return load_ucode_from_buf(&fc, with_count(0), 256); }, -EINVAL, "UCODE count is zero"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without clearing, a line logged by an earlier case could satisfy this one.
        plat_dmesg_clear();
        EXPECT_EQ(c.call(), c.rc);
        if (c.log) {
            EXPECT_TRUE(fc_log_has(c.log));
        } else if (c.rc) {
            // A refusal with no line given must be silent; a success with no line given is not
            // checked for log output.
            EXPECT_TRUE(fc_log_lines().empty());
        }
    }
    EXPECT_EQ(ztc_gwucode_request(&h, "mirtalf", 5), 0);
    // Version 5 matches no record's own version: within the family's range the request yields
    // record 21328, not the two older mirtalf records.
    EXPECT_EQ(hdr_of(h.data)->version, 21328u);
    EXPECT_EQ(ztcfw_request_imem_firmware(&h, 5), 0);
    // An IMEM request gives no real length, just all ones, so the size cannot serve as a bound;
    // the image's own count has to.
    EXPECT_EQ(h.size, ~0ull);
    EXPECT_EQ(h.data, imem_ucodes[5]);
    /* Refused records wrote nothing (a write would have hit a null window). */
    EXPECT_EQ(fc.gw_ucode_version, 0u);
}

TEST_F(Imem, GatewayRecordReachesTheRegisters)
{
    fc_fixture *f = card();
    ASSERT_TRUE(f);
    struct nand_fc *fc = &f->st->fc[0];
    ztcfw_image h;
    // 37643 is the lowest version accepted for this family, and the record it yields carries its
    // own version, 37923, which is what the controller must report afterwards.
    ASSERT_EQ(ztc_gwucode_request(&h, "gorlenf", 37643), 0);
    ASSERT_EQ(load_ucode_from_buf(fc, h.data, h.size), 0);
    EXPECT_EQ(fc->gw_ucode_version, 37923u);
    EXPECT_STREQ(fc->gw_ucode_name, name_of(h.data).c_str());
    for (u32 i = 0; i < hdr_of(h.data)->count; ++i) {
        // Each entry holds a 4-byte register offset at byte 0 and an 8-byte value at byte 8.
        const u8 *e = h.data + 64 + 16 * i;
        u64 v;
        memcpy(&v, e + 8, 8);
        // Compared after the whole load, so this also needs no later entry to have changed a
        // register written earlier.
        EXPECT_EQ(readq((u8 __iomem *)fc->csr + get32(e)), v) << "entry " << i;
    }
}

/* The failures found before IMEM is written, on a record without hardware. */
TEST_F(Imem, RefusesImagesItCannotLoad)
{
    const struct cardinfo *v2 = get_card_info_table_entry(0x01000000, 0);
    ASSERT_TRUE(v2);
    // Copies of the row, so that the broken indices never reach the shared part table. 72 is one
    // past the last image.
    struct cardinfo bad_remap = *v2, bad_main = *v2;
    bad_remap.imem_idx[3][IMEM_IDX_INIT_REMAP] = 72;
    bad_main.imem_idx[3][IMEM_IDX_INIT] = 72;
    std::vector<u8> routine20 = remap_image({{0, 0}, {8, 8}, {20, 3}, {10, 10}});

    const struct {
        const char *what;
        const struct cardinfo *row;
        s32 level;
        const u8 *remap;        /* in place of the init remap image when set */
        std::vector<const char *> log;
    } cases[] = {
        {"level without images", v2, 2, nullptr, {"Could not get imem indices(init_type=1, rc=-22)"}},
        {"remap index 72", &bad_remap, 3, nullptr,
         {"Failed to load IMEM-REMAP firmware file init-remap-intel-mlc-v2.bin",
          "Failed to load IMEM-INSTR-OFFSET. rc=-22"}},
        {"routine 20", v2, 3, routine20.data(),
         {"Unknown instruction 20 present in IMEM-REMAP file init-remap-intel-mlc-v2.bin, line 2",
          "Failed to load IMEM-INSTR-OFFSET. rc=-22"}},
        {"main index 72", &bad_main, 3, nullptr,
         {"Failed to load IMEM firmware file init-intel-mlc-v2.bin", "Failed to load IMEM. rc=-22"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the image swap of the case before, so that each case starts from the built-in
        // table.
        ztcfw_init();
        if (c.remap)
            imem_ucodes[v2->imem_idx[3][IMEM_IDX_INIT_REMAP]] = c.remap;
        plat_dmesg_clear();
        std::unique_ptr<struct nand_fc> owned = bare(c.row, c.level);
        struct nand_fc &fc = *owned;
        // Every case returns the same error, so the log lines are what tell the failing stage
        // apart: indices, remap or main image.
        EXPECT_EQ(imem_init(&fc, "init"), -EINVAL);
        for (const char *l : c.log)
            EXPECT_TRUE(fc_log_has(l)) << l;
    }
}

/* On both generations: each load sets exactly its remap's starts, and the
 * controller holds the image on every slice and channel. */
TEST_F(Imem, InitThenRuntimeSetTheRemapOffsets)
{
    const struct {
        u16 device;
        u32 dbid, level, last_routine, last_slot;
    } cases[] = {
        {0x40, 0x01000000, 3, 17, 13},
        {0x31, 0x21000000, 1, 11, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.device);
        // Removes the card of the previous round before one of the other generation is made.
        drop_cards();
        fc_fixture *f = card({.device = c.device});
        ASSERT_TRUE(f);
        struct nand_fc *fc = &f->st->fc[0];
        ASSERT_EQ(fc->part_row->dbid, c.dbid);
        ASSERT_EQ(fc->ecc_row->level, c.level);
        const u32 *ix = fc->part_row->imem_idx[c.level];

        // Builds the full table of 20 starts from the remap image: 0xFFFFFFFF for routines it does
        // not name, the slot number for those it does. Checking all 20 also catches starts left
        // over from an earlier load.
        auto expect_offsets = [&](u32 remap_index) {
            const u8 *r = imem_ucodes[remap_index];
            std::vector<u32> want(20, 0xFFFFFFFF);
            for (u32 i = 0; i < hdr_of(r)->count; ++i)
                want[get32(r + 60 + 8 * i)] = get32(r + 64 + 8 * i);
            for (u32 k = 0; k < 20; ++k)
                EXPECT_EQ(imem_get_instr_offset(fc, k), want[k]) << "routine " << k;
        };

        ASSERT_EQ(imem_init(fc, "init"), 0);
        expect_offsets(ix[IMEM_IDX_INIT_REMAP]);
        EXPECT_EQ(imem_get_instr_offset(fc, 9), 9u);
        EXPECT_EQ(fc->imem_version, hdr_of(imem_ucodes[ix[IMEM_IDX_INIT]])->version);

        ASSERT_EQ(imem_init(fc, "rt"), 0);
        expect_offsets(ix[IMEM_IDX_RT_REMAP]);
        // The init load gave routine 9 the start 9, and the runtime remap does not name it, so the
        // second load must have cleared it.
        EXPECT_EQ(imem_get_instr_offset(fc, 9), 0xFFFFFFFFu);
        EXPECT_EQ(imem_get_instr_offset(fc, c.last_routine), c.last_slot);
        EXPECT_EQ(fc->imem_version, hdr_of(imem_ucodes[ix[IMEM_IDX_RT]])->version);

        /* The last routine's slot header, read back on every slice of the
         * last channel. */
        u32 word = 16 * c.last_slot, ch = fc->channels - 1u;
        // The word index goes in bits 6 to 13 and the channel from bit 14 up. Slot 13 starts at
        // word 208, and 208 << 6 is 0x3400; on channel 1 that becomes 0x7400.
        u32 addr = ((word << 6) & 0x3FC0) | ((ch << 14) & 0xFFFF);
        // The conditional binds looser than the bitwise or, so the slice mask in bits 24 to 31
        // belongs to the V1 address alone; V2 adds just 0x200000.
        addr |= f->st->is_v2 ? 0x200000 : 0x800000 | (u32)(fc->working_mask & 0xFF) << 24;
        u32 got[NAND_MAX_SLICES] = {};
        direct_read_all(fc, addr, fc->working_mask, got);
        for (u32 s = 0; s < fc->slices; ++s)
            EXPECT_EQ(got[s], IMEM_HDR_WORD(IMEM_KIND_RT, c.last_routine)) << "slice " << s;
    }
}

/* With the randomiser on, an init load on a scrambling part takes group 9;
 * a runtime load keeps the row's images. */
TEST_F(Imem, RandomiserPicksTheScrambleDisableInitImages)
{
    struct nand_fc *fc = v2_fc();
    ASSERT_TRUE(fc);
    const u32 *ix = fc->part_row->imem_idx[fc->ecc_row->level];
    // A global switch; TearDown restores it even when an assertion ends the test early.
    enable_randomiser = 1;
    u32 got[4];
    // The last argument asks for an init load. Group 9 gives 4 * 9 + 2 = 38 for the main image and
    // 39 for its remap, while the runtime index stays the row's own.
    ASSERT_EQ(imem_set_indices(fc, got, 1), 0);
    EXPECT_EQ(got[IMEM_IDX_INIT], 38u);
    EXPECT_EQ(got[IMEM_IDX_INIT_REMAP], 39u);
    EXPECT_EQ(got[IMEM_IDX_RT], ix[IMEM_IDX_RT]);
    ASSERT_EQ(imem_init(fc, "init"), 0);
    EXPECT_EQ(fc->imem_version, hdr_of(imem_ucodes[38])->version);
    // The switch is still on here, which shows that a runtime load ignores it.
    ASSERT_EQ(imem_init(fc, "rt"), 0);
    EXPECT_EQ(fc->imem_version, hdr_of(imem_ucodes[ix[IMEM_IDX_RT]])->version);
}

/* A remap naming 8, 4, 9, 10 over an empty main image: only those routines
 * get starts, and the empty image still gives its version. */
TEST_F(Imem, RemapNamesOnlyItsRoutines)
{
    struct nand_fc *fc = v2_fc();
    ASSERT_TRUE(fc);
    const u32 *ix = fc->part_row->imem_idx[fc->ecc_row->level];
    // Routine 4 appears twice, first with slot 4 and then with slot 7, to pin down which entry
    // counts.
    std::vector<u8> remap = remap_image({{8, 8}, {4, 4}, {9, 9}, {10, 10}, {4, 7}});
    // A bare header with no words behind it; the zero count is what keeps the load from reading
    // past this object.
    ucode_hdr empty = {1, 4242, 0, "INIT_EMPTY"};
    // Both images are locals of this test, so the table may point at them only until TearDown
    // rebuilds it.
    imem_ucodes[ix[IMEM_IDX_INIT_REMAP]] = remap.data();
    imem_ucodes[ix[IMEM_IDX_INIT]] = reinterpret_cast<const u8 *>(&empty);
    ASSERT_EQ(imem_init(fc, "init"), 0);
    for (u32 k = 0; k < 20; ++k) {
        u32 want = k == 4 ? 7 : (k >= 8 && k <= 10) ? k : 0xFFFFFFFF;  /* a later entry wins */
        EXPECT_EQ(imem_get_instr_offset(fc, k), want) << "routine " << k;
    }
    EXPECT_EQ(fc->imem_version, 4242u);
}

TEST_F(Imem, StuckImemBitFailsTheLoad)
{
    struct nand_fc *fc = v2_fc();
    ASSERT_TRUE(fc);
    // The masks and slice numbers expected below are written for 12 slices, a full mask of 0xfff.
    ASSERT_EQ(fc->slices, 12u);
    std::string err;
    /* Bit 0 stuck at 1 on slice 2: the first word, routine 0's header,
     * already reads back wrong. */
    ASSERT_EQ(hw_knob_set(made.back()->pc.card, "ctrl-imem-stuck", {"0", "2", "0", "1"}, &err), 0) << err;
    plat_dmesg_clear();
    EXPECT_EQ(imem_init(fc, "init"), -EINVAL);
    // The header word 0xc0de0100 reads back as 0xc0de0101 on slice 2, so that slice's bit drops
    // out of the matching set: 0xfff without 0x4 is 0xffb.
    EXPECT_TRUE(fc_log_has(
        "IMEM readback failed. Slices: Expected 0xfff Returned 0xffb @ offset 0 for val 0xc0de0100"));
    EXPECT_TRUE(fc_log_has("Imem failed_data[slice  2] = 0xc0de0101"));
    /* Positions past the controller's 12 slices read nothing, so differ too. */
    for (int s = 12; s < 16; ++s)
        EXPECT_TRUE(fc_log_has("Imem failed_data[slice " + std::to_string(s) + "] = 0x00000000")) << s;
    // Slice 1 read back the right word, and slices that match get no line of their own.
    EXPECT_FALSE(fc_log_has("Imem failed_data[slice  1]"));
    EXPECT_TRUE(fc_log_has("Failed to load IMEM. rc=-22"));
}

TEST_F(Imem, RoutineIndexOfTwentyFreezesTheCard)
{
    static struct nand_fc fc = {};  /* outlives the parked thread */
    // Valid routines are 0 to 19, so 20 is the first bad index. The call parks its thread instead
    // of returning, so it runs on one that is detached; joining it would hang the test.
    std::thread([] { imem_get_instr_offset(&fc, 20); }).detach();
    // The other thread runs on its own time, so the test has to wait for its message before
    // checking the state it leaves.
    ASSERT_TRUE(fc_log_wait("replace this card.index 20, IMEM_MAX_INSTRUCTIONS 20"));
    EXPECT_TRUE(fc_log_has("CRITICAL. The card is in frozen state (detail:"));
    EXPECT_EQ(fc.freeze, 1u);
}

} // namespace
