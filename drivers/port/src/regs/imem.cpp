/* Built-in gateway records and IMEM images, and their loaders. */
#include "port/src/regs/imem.h"

#include <stdarg.h>
#include <string.h>

#include <array>

#include "diagnostic/pxmdebug.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/nand_regs.h"

/* ---- Image data ----------------------------------------------------------
 *
 * Slot s of an IMEM image is words 16s..16s+15: word 16s names the routine
 * the slot holds, the others are filler the controller runs. A routine's
 * remap start is its slot, since the routine-start fields of the
 * controller registers keep only four bits. */

namespace {

constexpr u32 IMEM_FORMAT = 1;
constexpr u32 GW_UCODE_FORMAT = 9;
constexpr size_t IMEM_MAIN_BYTES = sizeof(ucode_hdr) + IMEM_WORDS * 4;
constexpr size_t IMEM_REMAP_MAX = 10;
constexpr size_t IMEM_REMAP_BYTES = sizeof(ucode_hdr) + IMEM_REMAP_MAX * sizeof(imem_remap_entry);
constexpr size_t GW_UCODE_MAX_BYTES = 256;

struct imem_family {
    const char *name;
    bool v1;
};

constexpr imem_family imem_families[IMEM_IMAGES / 4] = {
    {"PELORN_MICRON_1TB", true},
    {"PELORN_INTEL", true},
    {"PELORN_NUMONYX_GW3F2", true},
    {"PELORN_SAMSUNGK_K9F8G", true},
    {"PELORN_MICRON_MLC_2TB", true},
    {"PELORN_INTEL_MLC_2TB", true},
    {"PELORN_MICRON_512", true},
    {"TULK_INTEL_MLC", false},
    {"TULK_INTEL_MLC_BCH24", false},
    {"TULK_INTEL_MLC_SCRAM_DISABLE", false},
    {"INTEL_MLC_20NM", false},
    {"INTEL_MLC_20NM_BCH16", false},
    {"INTEL_MLC_20NM_BCH32", false},
    {"SAMSUNG_MLC_21NM", false},
    {"TOSHIBA_MLC_21NM", false},
    {"TULK_INTEL_MLC_BCH32", false},
    {"MICRON_MLC_20NM_BCH32", false},
    {"MICRON_MLC_20NM_BCH22", false},
};

/* Routines each load provides: the init load serves identification and
 * reset, the runtime load everything bring-up and I/O start afterwards. */
constexpr u32 init_routines[] = {0, 8, 9, 10};
constexpr u32 rt_routines_v2[] = {0, 1, 2, 3, 5, 6, 8, 16, 17, 18};
constexpr u32 rt_routines_v1[] = {0, 1, 2, 3, 5, 6, 8, 11};
static_assert(sizeof(rt_routines_v2) / 4 <= IMEM_REMAP_MAX);

/* Routines 16-18 sit in slots 12-14; all others in the slot of their number. */
constexpr u32 routine_slot(u32 r) { return r < 16 ? r : r - 4; }

template <size_t N> struct blob {
    std::array<u8, N> b{};
    constexpr void put32(size_t off, u32 v)
    {
        for (int i = 0; i < 4; ++i)
            b[off + i] = (u8)(v >> (8 * i));
    }
    constexpr void put64(size_t off, u64 v)
    {
        put32(off, (u32)v);
        put32(off + 4, (u32)(v >> 32));
    }
    constexpr void header(u32 format, u32 version, u32 count, const char *p1, const char *p2)
    {
        put32(0, format);
        put32(4, version);
        put32(8, count);
        size_t n = 12;
        for (const char *p = p1; *p; ++p)
            b[n++] = (u8)*p;
        for (const char *p = p2; *p; ++p)
            b[n++] = (u8)*p;
    }
};

struct imem_group {
    blob<IMEM_MAIN_BYTES> rt;
    blob<IMEM_REMAP_BYTES> rt_remap;
    blob<IMEM_MAIN_BYTES> init;
    blob<IMEM_REMAP_BYTES> init_remap;
};

constexpr u32 imem_version_of(u32 group, u32 kind) { return kind * 0x1000 + group; }

template <size_t R>
constexpr void fill_main(blob<IMEM_MAIN_BYTES> &m, u32 index, u32 group, u32 kind, const u32 (&routines)[R],
                         const char *prefix)
{
    m.header(IMEM_FORMAT, imem_version_of(group, kind), IMEM_WORDS, prefix, imem_families[group].name);
    for (u32 r : routines) {
        u32 s = routine_slot(r);
        size_t w0 = sizeof(ucode_hdr) + s * IMEM_SLOT_WORDS * 4;
        m.put32(w0, IMEM_HDR_WORD(kind, r));
        /* Unique across all images, never zero, never a header. */
        for (u32 w = 1; w < IMEM_SLOT_WORDS; ++w)
            m.put32(w0 + w * 4, 0x10000000u | index << 12 | (s * IMEM_SLOT_WORDS + w));
    }
}

template <size_t R>
constexpr void fill_remap(blob<IMEM_REMAP_BYTES> &m, u32 group, u32 kind, const u32 (&routines)[R],
                          const char *prefix)
{
    m.header(IMEM_FORMAT, imem_version_of(group, kind), R, prefix, imem_families[group].name);
    for (size_t i = 0; i < R; ++i) {
        m.put32(sizeof(ucode_hdr) + i * 8, routines[i]);
        m.put32(sizeof(ucode_hdr) + i * 8 + 4, routine_slot(routines[i]));
    }
}

constexpr std::array<imem_group, IMEM_IMAGES / 4> build_imem()
{
    std::array<imem_group, IMEM_IMAGES / 4> g{};
    for (u32 i = 0; i < g.size(); ++i) {
        if (imem_families[i].v1) {
            fill_main(g[i].rt, 4 * i, i, IMEM_KIND_RT, rt_routines_v1, "RT_");
            fill_remap(g[i].rt_remap, i, IMEM_KIND_RT, rt_routines_v1, "RT_REMAP_");
        } else {
            fill_main(g[i].rt, 4 * i, i, IMEM_KIND_RT, rt_routines_v2, "RT_");
            fill_remap(g[i].rt_remap, i, IMEM_KIND_RT, rt_routines_v2, "RT_REMAP_");
        }
        fill_main(g[i].init, 4 * i + 2, i, IMEM_KIND_INIT, init_routines, "INIT_");
        fill_remap(g[i].init_remap, i, IMEM_KIND_INIT, init_routines, "INIT_REMAP_");
    }
    return g;
}

constexpr auto imem_data = build_imem();

struct gw_record_def {
    const char *family;
    const char *name;
    u32 version;
    u32 size;
};

constexpr gw_record_def gw_record_defs[GW_UCODES] = {
    {"corvf", "corvf-16134", 16134, 224},
    {"corvf", "corvf-21537", 21537, 240},
    {"mirtalf", "mirtalf-19155", 19155, 224},
    {"mirtalf", "mirtalf-21011", 21011, 224},
    {"mirtalf", "mirtalf-21328", 21328, 240},
    {"gorlenf", "gorlenf-37923", 37923, 256},
};

/* Each entry sets one word of the gateway's 0x60000 block. */
constexpr u32 GW_UCODE_REG_BASE = 0x60000;

constexpr std::array<blob<GW_UCODE_MAX_BYTES>, GW_UCODES> build_gw()
{
    std::array<blob<GW_UCODE_MAX_BYTES>, GW_UCODES> r{};
    for (u32 k = 0; k < GW_UCODES; ++k) {
        u32 count = (gw_record_defs[k].size - 64) / sizeof(gw_ucode_entry);
        r[k].header(GW_UCODE_FORMAT, gw_record_defs[k].version, count, gw_record_defs[k].name, "");
        for (u32 i = 0; i < count; ++i) {
            r[k].put32(64 + i * 16, GW_UCODE_REG_BASE + 16 * i);
            r[k].put64(64 + i * 16 + 8, (u64)gw_record_defs[k].version << 32 | (0xA5000000u + i));
        }
    }
    return r;
}

constexpr auto gw_data = build_gw();

constexpr const u8 *image_ptr(u32 i)
{
    const imem_group &g = imem_data[i / 4];
    switch (i % 4) {
    case 0: return g.rt.b.data();
    case 1: return g.rt_remap.b.data();
    case 2: return g.init.b.data();
    default: return g.init_remap.b.data();
    }
}

constexpr gw_ucode gw_record(u32 k)
{
    return {gw_data[k].b.data(), gw_record_defs[k].version, gw_record_defs[k].size, gw_record_defs[k].family};
}

u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u64 get64(const u8 *p) { return (u64)get32(p) | (u64)get32(p + 4) << 32; }

} // namespace

/* Both tables hold the built-in data from the start as well, so a caller
 * that never ran the submodule init still finds every image. */
struct gw_ucode gw_ucodes[GW_UCODES] = {
    gw_record(0), gw_record(1), gw_record(2), gw_record(3), gw_record(4), gw_record(5),
};
const struct gw_ucode_range gw_ucode_ranges[2] = {
    {"mirtalf", 0, 99999, 21328},
    {"gorlenf", 37643, 99999, 37923},
};
#define IMEM_GROUP(g) image_ptr(4 * (g)), image_ptr(4 * (g) + 1), image_ptr(4 * (g) + 2), image_ptr(4 * (g) + 3)
const u8 *imem_ucodes[IMEM_IMAGES] = {
    IMEM_GROUP(0),  IMEM_GROUP(1),  IMEM_GROUP(2),  IMEM_GROUP(3),  IMEM_GROUP(4),  IMEM_GROUP(5),
    IMEM_GROUP(6),  IMEM_GROUP(7),  IMEM_GROUP(8),  IMEM_GROUP(9),  IMEM_GROUP(10), IMEM_GROUP(11),
    IMEM_GROUP(12), IMEM_GROUP(13), IMEM_GROUP(14), IMEM_GROUP(15), IMEM_GROUP(16), IMEM_GROUP(17),
};
#undef IMEM_GROUP

/* ---- Gateway records ---------------------------------------------------- */

int ztc_gwucode_init(void)
{
    for (u32 k = 0; k < GW_UCODES; ++k)
        gw_ucodes[k] = gw_record(k);
    return 0;
}

int ztc_gwucode_request(struct ztcfw_image *out, const char *family, u64 hw_version)
{
    bool ok = (!strcmp(family, "mirtalf") && hw_version < 100000) ||
              (!strcmp(family, "gorlenf") && hw_version >= 37643 && hw_version <= 99999);
    if (!ok)
        return -ENOENT;
    u32 version = 0;
    for (const auto &r : gw_ucode_ranges)
        if (!strcmp(r.family, family))
            version = r.version;
    if (!version)
        return -ENOENT;
    for (const auto &u : gw_ucodes) {
        if (!strcmp(u.family, family) && u.version == version) {
            out->size = u.size;
            out->data = u.data;
            return 0;
        }
    }
    return -ENOENT;
}

int load_ucode_from_buf(struct nand_fc *fc, const u8 *image, u64 len)
{
    if (len < 64)
        return -EINVAL;
    u32 count = get32(image + 8);
    u64 need = 64 + 16 * (u64)count;
    if (len < need) {
        PXM_ERR(fc->dbg, "Got %lld bytes of ucode, min expected is %d\n", (long long)len, (int)need);
        return -EINVAL;
    }
    if (!count) {
        PXM_ERR(fc->dbg, "UCODE count is zero\n");
        return -EINVAL;
    }
    memcpy(fc->gw_ucode_name, image + 12, 47);
    fc->gw_ucode_name[47] = '\0';
    fc->gw_ucode_version = get32(image + 4);
    for (u32 i = 0; i < count; ++i) {
        const u8 *e = image + 64 + 16 * i;
        writeq(get64(e + 8), (u8 __iomem *)fc->csr + get32(e));
    }
    return 0;
}

int chip_request_firmware(struct nand_st *st, struct ztcfw_image *out, const char *name, ...)
{
    (void)out;
    (void)name;
    if (!st || !st->pdev)
        return -ENODEV;
    /* The platform keeps no firmware files: every image is built in. */
    return -ENOENT;
}

/* ---- IMEM images -------------------------------------------------------- */

int ztcfw_init(void)
{
    for (u32 i = 0; i < IMEM_IMAGES; ++i)
        imem_ucodes[i] = image_ptr(i);
    return 0;
}

int ztcfw_request_imem_firmware(struct ztcfw_image *out, u32 index)
{
    if (index >= IMEM_IMAGES)
        return -EINVAL;
    out->size = ~0ull;
    out->data = imem_ucodes[index];
    return 0;
}

static u32 imem_word_addr(struct nand_fc *fc, u32 j, u32 c)
{
    u32 a = ((j << 6) & 0x3FC0) | ((c << 14) & 0xFFFF);
    if (fc->card->is_v2)
        return 0x200000 | a;
    return 0x800000 | (u32)(fc->working_mask & 0xFF) << 24 | a;
}

int imem_init(struct nand_fc *fc, const char *type)
{
    int init = !strcmp(type, "init");
    u32 idx[4];
    char file[160];
    struct ztcfw_image img;

    int rc = imem_set_indices(fc, idx, init);
    if (rc) {
        PXM_ERR(fc->dbg, "Could not get imem indices(init_type=%d, rc=%d)\n", init, rc);
        return rc;
    }

    const char *ftype = fc->part_row->flash_type_name;
    snprintf(file, sizeof(file), "%s-remap-%s.bin", type, ftype);
    if (ztcfw_request_imem_firmware(&img, init ? idx[IMEM_IDX_INIT_REMAP] : idx[IMEM_IDX_RT_REMAP])) {
        PXM_ERR(fc->dbg, "Failed to load IMEM-REMAP firmware file %s\n", file);
        PXM_ERR(fc->dbg, "Failed to load IMEM-INSTR-OFFSET. rc=%d\n", -EINVAL);
        return -EINVAL;
    }
    for (u32 &o : fc->imem_offsets)
        o = 0xFFFFFFFF;
    u32 count = get32(img.data + 8);
    for (u32 i = 0; i < count; ++i) {
        const u8 *e = img.data + sizeof(ucode_hdr) + i * sizeof(imem_remap_entry);
        u32 r = get32(e);
        if (r >= IMEM_MAX_INSTRUCTIONS) {
            PXM_ERR(fc->dbg, "Unknown instruction %d present in IMEM-REMAP file %s, line %d\n", r, file, i);
            PXM_ERR(fc->dbg, "Failed to load IMEM-INSTR-OFFSET. rc=%d\n", -EINVAL);
            return -EINVAL;
        }
        fc->imem_offsets[r] = get32(e + 4);
    }

    snprintf(file, sizeof(file), "%s-%s.bin", type, ftype);
    if (ztcfw_request_imem_firmware(&img, init ? idx[IMEM_IDX_INIT] : idx[IMEM_IDX_RT])) {
        PXM_ERR(fc->dbg, "Failed to load IMEM firmware file %s\n", file);
        PXM_ERR(fc->dbg, "Failed to load IMEM. rc=%d\n", -EINVAL);
        return -EINVAL;
    }
    u32 words = get32(img.data + 8);
    u32 wm = (u32)fc->working_mask;
    for (u32 j = 0; j < words; ++j) {
        u32 word = get32(img.data + sizeof(ucode_hdr) + 4 * j);
        for (u32 c = 0; c < fc->channels; ++c) {
            u32 addr = imem_word_addr(fc, j, c);
            u32 got[NAND_MAX_SLICES];
            directwrite_common(fc, nullptr, addr, word, wm);
            u32 match = verify_got_val(fc, addr, word, 0, 1, wm, got);
            if ((match & wm) == wm)
                continue;
            PXM_ERR(fc->dbg, "IMEM readback failed. Slices: Expected 0x%llx Returned 0x%llx @ offset %d for val 0x%x\n",
                    (unsigned long long)wm, (unsigned long long)match, (int)j, word);
            for (int s = 0; s < NAND_MAX_SLICES; ++s)
                if (got[s] != word)
                    PXM_ERR(fc->dbg, "Imem failed_data[slice %2d] = 0x%08x\n", s, got[s]);
            PXM_ERR(fc->dbg, "Failed to load IMEM. rc=%d\n", -EINVAL);
            return -EINVAL;
        }
    }
    fc->imem_version = get32(img.data + 4);
    return 0;
}

u32 imem_get_instr_offset(struct nand_fc *fc, u32 index)
{
    if (index < IMEM_MAX_INSTRUCTIONS)
        return fc->imem_offsets[index];
    WRITE_ONCE(fc->freeze, 1u);
    pxmdebug_freeze(fc->dbg, 0, "index %d, IMEM_MAX_INSTRUCTIONS %d", (int)index, IMEM_MAX_INSTRUCTIONS);
}
