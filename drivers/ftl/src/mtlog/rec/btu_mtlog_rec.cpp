/* Metadata-log entries as they lie on flash: the four record layouts, the
 * CRC and sequence rules, the template entry and the 16-byte duplication
 * into metastripes. The writer builds entries with these, the application
 * and the replay decode them with the same helpers so that both agree. */
#define BTU_SRC "btu_mtlog_rec.cpp"

#include <cstring>

#include "ftl/src/core/btu_assert.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "port/src/module/nemi_util.h"

u32 mt_entry_size(const struct btu_device *dev)
{
    return (dev->feature_word & BTU_FEAT_SPARSE) ? MT_SPARSE_ENTRY_SZ : MT_BASE_ENTRY_SZ;
}

enum mt_layout mt_layout_of(const struct btu_device *dev)
{
    const bool sparse = dev->feature_word & BTU_FEAT_SPARSE;
    const bool attr = dev->feature_word & (BTU_FEAT_DATTR8 | BTU_FEAT_DATTR16);
    if (sparse)
        return attr ? MT_LAYOUT_SPARSE_ATTR : MT_LAYOUT_SPARSE_PLAIN;
    return attr ? MT_LAYOUT_BASE_ATTR : MT_LAYOUT_BASE_PLAIN;
}

u32 mt_maps_per_entry(enum mt_layout l)
{
    static const u32 per[4] = {2, 1, 3, 2};
    return per[l];
}

static bool mt_attr_layout(enum mt_layout l) { return l == MT_LAYOUT_BASE_ATTR || l == MT_LAYOUT_SPARSE_ATTR; }

void mt_ctx_geometry(struct btu_mtlog_ctx *ctx, struct btu_device *dev, u32 unit)
{
    ctx->dev = dev;
    ctx->ctrl = dev->ctrl;
    ctx->wb_size = dev->wb_size;
    /* No log data in the write block's tail: the ECC read blocks and the
     * scheduler's metadata rows. */
    ctx->ecc_bytes = dev->ecc_rbs * dev->rb_size + dev->meta_size;
    ctx->rb_size = dev->rb_size;
    ctx->unit = unit;
    ctx->ncols = unit ? dev->rb_size / unit : 0;
    ctx->rows = dev->rb_size ? (ctx->wb_size - ctx->ecc_bytes) / dev->rb_size : 0;
    ctx->nstripes = ctx->ncols / 2;
    ctx->stripe_bytes = ctx->nstripes ? (ctx->wb_size - ctx->ecc_bytes) / ctx->nstripes : 0;
    ctx->entry_size = mt_entry_size(dev);
    ctx->layout = mt_layout_of(dev);
    ctx->atomic_support = (dev->feature_word & BTU_FEAT_TORNPAGE) ? 1 : 0;
    ctx->lblks = dev->blk_size ? dev->lsize / dev->blk_size : 0;
    ctx->seed = qftl_get_seed(dev);
    ctx->meta_copies = dev->meta_copies ? dev->meta_copies : BTU_DEF_META_COPIES;
}

bool mt_entry_is_filler(const void *entry)
{
    return ((const struct mtlog_entry_hdr *)entry)->count == 1 &&
           ((const struct mtlog_entry_hdr *)entry)->flags == MT_FLAG_FILLER;
}

u32 mt_entry_count(const struct btu_mtlog_ctx *ctx, const void *entry)
{
    const u8 *e = (const u8 *)entry;
    /* A filler keeps its u16 count and flags in every layout; in the plain
     * layouts no real count reaches the upper half. */
    if (mt_attr_layout(ctx->layout) || mt_entry_is_filler(entry)) {
        u16 c;
        memcpy(&c, e + 4, 2);
        return c;
    }
    u32 c;
    memcpy(&c, e + 4, 4);
    return c;
}

/* A 32-bit lbn above the last logical block is a special record's negative
 * lbn that lost its upper half. */
static u64 mt_sign_extend(const struct btu_mtlog_ctx *ctx, u32 lbn)
{
    if (ctx->lblks && (u64)lbn > ctx->lblks - 1)
        return (u64)(s64)(s32)lbn;
    return lbn;
}

void mt_entry_record(const struct btu_mtlog_ctx *ctx, const void *entry, u32 i, struct mt_map_buf_entry *out)
{
    memset(out, 0, sizeof(*out));
    switch (ctx->layout) {
    case MT_LAYOUT_BASE_PLAIN: {
        const struct mtlog_base_entry *e = (const struct mtlog_base_entry *)entry;
        out->lbn = mt_sign_extend(ctx, e->r[i].lbn);
        out->pbn = e->r[i].pbn;
        break;
    }
    case MT_LAYOUT_BASE_ATTR: {
        const struct mtlog_base_entry *e = (const struct mtlog_base_entry *)entry;
        out->lbn = mt_sign_extend(ctx, e->a[i].lbn);
        out->pbn = e->a[i].pbn;
        out->dattr = e->a[i].dattr;
        break;
    }
    case MT_LAYOUT_SPARSE_PLAIN: {
        const struct mtlog_sparse_entry *e = (const struct mtlog_sparse_entry *)entry;
        out->lbn = e->r[i].lbn;
        out->ns = e->r[i].ns;
        out->cls = e->r[i].cls;
        out->pbn = e->r[i].pbn;
        break;
    }
    case MT_LAYOUT_SPARSE_ATTR: {
        const struct mtlog_sparse_entry *e = (const struct mtlog_sparse_entry *)entry;
        out->lbn = e->a[i].lbn;
        out->ns = e->a[i].ns;
        out->cls = e->a[i].cls;
        out->pbn = e->a[i].pbn;
        out->dattr = e->a[i].dattr;
        break;
    }
    }
}

u32 mt_entry_slots(const struct btu_mtlog_ctx *ctx, const void *entry)
{
    return mt_entry_is_filler(entry) ? 0 : mt_entry_count(ctx, entry);
}

u32 mt_entry_crc(const struct btu_mtlog_ctx *ctx, const void *entry)
{
    return nemi_crc32_le(ctx->seed, (const u8 *)entry + 4, ctx->entry_size - 4);
}

/* ---- Byte order ----------------------------------------------------------- */

/* Entries are little-endian on flash, as the host is; the hooks only check
 * that the length holds whole records of the layout. */
static void mt_byteorder_check(u32 len, u32 rec)
{
    BTU_ASSERT(len >= MT_ENTRY_HDR_SZ);
    BTU_ASSERT((len - MT_ENTRY_HDR_SZ) % rec == 0);
}

void mt_byteorder_base(void *, int, u32 len) { mt_byteorder_check(len, sizeof(struct mtlog_base_rec)); }
void mt_byteorder_base_crc(void *, int, u32 len) { mt_byteorder_check(len, sizeof(struct mtlog_base_attr_rec)); }
void mt_byteorder_sparse(void *, int, u32 len) { mt_byteorder_check(len, sizeof(struct mtlog_sparse_rec)); }
void mt_byteorder_sparse_crc(void *, int, u32 len)
{
    /* 64-byte entries hold two 24-byte records and zero padding. */
    BTU_ASSERT(len >= MT_ENTRY_HDR_SZ);
    BTU_ASSERT(len == MT_SPARSE_ENTRY_SZ || (len - MT_ENTRY_HDR_SZ) % sizeof(struct mtlog_sparse_attr_rec) == 0);
}

static void mt_byteorder(const struct btu_mtlog_ctx *ctx, void *e, int dir)
{
    switch (ctx->layout) {
    case MT_LAYOUT_BASE_PLAIN: mt_byteorder_base(e, dir, ctx->entry_size); break;
    case MT_LAYOUT_BASE_ATTR: mt_byteorder_base_crc(e, dir, ctx->entry_size); break;
    case MT_LAYOUT_SPARSE_PLAIN: mt_byteorder_sparse(e, dir, ctx->entry_size); break;
    case MT_LAYOUT_SPARSE_ATTR: mt_byteorder_sparse_crc(e, dir, ctx->entry_size); break;
    }
}

/* ---- Appending to the staging buffer ------------------------------------- */

static void mt_append(struct btu_device *dev, void *e)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    struct mtlog_entry_hdr *h = (struct mtlog_entry_hdr *)e;
    BTU_ASSERT(ctx->stg_wpos + ctx->entry_size <= ctx->stg_end);
    if (ctx->stg_wpos == ctx->stg_base) {
        h->seq = ctx->last_seq + 1;
    } else {
        u64 prev;
        memcpy(&prev, ctx->stg_wpos - ctx->entry_size + 8, 8);
        h->seq = prev + 1;
    }
    h->crc = mt_entry_crc(ctx, e);
    mt_byteorder(ctx, e, 1);
    memcpy(ctx->stg_wpos, e, ctx->entry_size);
    ctx->stg_wpos += ctx->entry_size;
    mt_byteorder(ctx, e, 2);
}

void mt_mtlog_write_base_crc(struct btu_device *dev, struct mtlog_base_entry *e) { mt_append(dev, e); }
void mt_mtlog_write_sparse_crc(struct btu_device *dev, struct mtlog_sparse_entry *e) { mt_append(dev, e); }

/* ---- Templates ------------------------------------------------------------- */

void mt_template_entry(const struct btu_mtlog_ctx *ctx, void *entry)
{
    memset(entry, 0, ctx->entry_size);
    struct mtlog_entry_hdr *h = (struct mtlog_entry_hdr *)entry;
    if (mt_attr_layout(ctx->layout)) {
        h->count = 1;
    } else {
        const u32 one = 1;
        memcpy((u8 *)entry + 4, &one, 4);
    }
    h->seq = MT_SEQ_NONE;
    const u64 lbn = 2 * ctx->lblks;
    switch (ctx->layout) {
    case MT_LAYOUT_BASE_PLAIN: {
        struct mtlog_base_entry *e = (struct mtlog_base_entry *)entry;
        e->r[0].lbn = (u32)lbn;
        e->r[0].pbn = MT_TEMPLATE_PBN;
        break;
    }
    case MT_LAYOUT_BASE_ATTR: {
        struct mtlog_base_entry *e = (struct mtlog_base_entry *)entry;
        e->a[0].lbn = (u32)lbn;
        e->a[0].pbn = MT_TEMPLATE_PBN;
        e->a[0].dattr = MT_TEMPLATE_DATTR;
        break;
    }
    case MT_LAYOUT_SPARSE_PLAIN: {
        struct mtlog_sparse_entry *e = (struct mtlog_sparse_entry *)entry;
        e->r[0].lbn = lbn;
        e->r[0].pbn = MT_TEMPLATE_PBN;
        break;
    }
    case MT_LAYOUT_SPARSE_ATTR: {
        struct mtlog_sparse_entry *e = (struct mtlog_sparse_entry *)entry;
        e->a[0].lbn = lbn;
        e->a[0].pbn = MT_TEMPLATE_PBN;
        e->a[0].dattr = MT_TEMPLATE_DATTR;
        break;
    }
    }
    h->crc = mt_entry_crc(ctx, entry);
    mt_byteorder(ctx, entry, 1);
}

int is_wl_template_record_mtlog(struct btu_device *dev, const void *entry)
{
    struct btu_mtlog_ctx *ctx = mt_ctx(dev);
    const struct mtlog_entry_hdr *h = (const struct mtlog_entry_hdr *)entry;
    if (mt_entry_count(ctx, entry) != 1 || h->seq != MT_SEQ_NONE)
        return 0;
    const u64 lbn = 2 * ctx->lblks;
    bool hit = false;
    switch (ctx->layout) {
    case MT_LAYOUT_BASE_PLAIN: {
        const struct mtlog_base_entry *e = (const struct mtlog_base_entry *)entry;
        hit = e->r[0].lbn == (u32)lbn && e->r[0].pbn == MT_TEMPLATE_PBN;
        break;
    }
    case MT_LAYOUT_BASE_ATTR: {
        const struct mtlog_base_entry *e = (const struct mtlog_base_entry *)entry;
        hit = e->a[0].lbn == (u32)lbn && e->a[0].pbn == MT_TEMPLATE_PBN && e->a[0].dattr == MT_TEMPLATE_DATTR;
        break;
    }
    case MT_LAYOUT_SPARSE_PLAIN: {
        const struct mtlog_sparse_entry *e = (const struct mtlog_sparse_entry *)entry;
        hit = e->r[0].lbn == lbn && e->r[0].pbn == MT_TEMPLATE_PBN && e->r[0].ns == 0;
        break;
    }
    case MT_LAYOUT_SPARSE_ATTR: {
        const struct mtlog_sparse_entry *e = (const struct mtlog_sparse_entry *)entry;
        hit = e->a[0].lbn == lbn && e->a[0].pbn == MT_TEMPLATE_PBN && e->a[0].ns == 0 &&
              e->a[0].dattr == MT_TEMPLATE_DATTR;
        break;
    }
    }
    if (hit)
        ctx->tmpl_seen++;
    return hit ? 1 : 0;
}

const char *debug_print_metalog_attributes(u32 value)
{
    switch (value) {
    case MTLOG_ATTR_DEFAULT: return "DEFAULT";
    case MTLOG_ATTR_BIO_START: return "BIO_START";
    case MTLOG_ATTR_BIO_END: return "BIO_END";
    case MTLOG_ATTR_BIO_ONE: return "BIO_START | BIO_END";
    case MTLOG_ATTR_EMPTY: return "EMPTY";
    case MTLOG_ATTR_GC: return "GC";
    case MTLOG_ATTR_BB_RELOC: return "BB_RELOC";
    case MTLOG_ATTR_SPECIAL: return "SPECIAL";
    default: return "NONE (error)";
    }
}

/* ---- Duplication ------------------------------------------------------------ */

u64 mt_scramble(struct btu_mtlog_ctx *ctx, u8 *wb_image, u64 p, const u8 *src, u32 len)
{
    const u32 two_u = 2 * ctx->unit;
    BTU_ASSERT(len % MT_PIECE_SZ == 0);
    /* The source is the staging buffer, the destination the write-block image. */
    BTU_ASSERT(src + len <= wb_image || src >= wb_image + (ctx->wb_size - ctx->ecc_bytes));
    u32 left = 2 * len;
    while (left) {
        const u32 room = two_u - (u32)(p % two_u);
        const u32 s = (room < left ? room : left) / 2;
        for (u32 k = 0; k < s; k += MT_PIECE_SZ) {
            memcpy(wb_image + p + 2 * k, src + k, MT_PIECE_SZ);
            memcpy(wb_image + p + 2 * k + MT_PIECE_SZ, src + k, MT_PIECE_SZ);
        }
        src += s;
        p += 2 * s;
        left -= 2 * s;
        if (left) {
            BTU_ASSERT(p % two_u == 0);
            p += (u64)(ctx->ncols - 2) * ctx->unit;
        }
    }
    return p;
}

void mt_unscramble(const u8 *src, u32 len, u8 *copy_a, u8 *copy_b)
{
    for (u32 k = 0; k < len; k += MT_PIECE_SZ) {
        memcpy(copy_a + k, src + 2 * k, MT_PIECE_SZ);
        memcpy(copy_b + k, src + 2 * k + MT_PIECE_SZ, MT_PIECE_SZ);
    }
}
