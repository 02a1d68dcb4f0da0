/* Metadata-log entries as they lie on flash: the four layouts with their
 * CRC and sequence, the template entry, the duplication of every 16-byte
 * piece into a metastripe, and the attribute names; the retention flag. */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/seg/btu_segh.h"
#include "kplat/mem.h"
#include "mtlog_bytes.h"
#include "port/src/module/nemi_util.h"

namespace {


/* ---- Entries without a card --------------------------------------------- */

struct rec_env {
    struct btu_device *dev;
    struct btu_mtlog_ctx *ctx;
    std::vector<u8> stg;

    explicit rec_env(u64 feat)
    {
        dev = (struct btu_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
        ctx = (struct btu_mtlog_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
        dev->feature_word = feat;
        dev->wb_size = 16384;
        dev->rb_size = 4096;
        dev->meta_size = 4096;
        dev->blk_size = 4096;
        dev->lsize = 1000ull * 4096;        /* lbns 0..999 */
        dev->gen_num = 0x5eed1234;
        dev->meta_copies = 1;
        mt_ctx_geometry(ctx, dev, 512);
        stg.resize(ctx->unit * ctx->rows);
        ctx->stg_base = ctx->stg_wpos = ctx->stg_unissued = stg.data();
        ctx->stg_end = stg.data() + stg.size();
        ctx->last_seq = 41;
        dev->mtlog = ctx;
    }
    ~rec_env()
    {
        kfree(ctx);
        kfree(dev);
    }
};

/* Each layout's fields at the offsets the format gives, the CRC over bytes
 * 4..end with the instance seed, the sequence from the last one written,
 * and the decoder's view (base lbns above the last logical block come back
 * negative). */
TEST(MtlogRecords, EntriesInEveryLayout)
{
    struct tcase {
        const char *name;
        u64 feat;
        u32 size, per;
    };
    const tcase cases[] = {
        {"base plain", 0, 32, 2},
        {"base attribute", BTU_FEAT_DATTR8 | BTU_FEAT_TORNPAGE, 32, 1},
        {"sparse plain", BTU_FEAT_SPARSE, 64, 3},
        {"sparse attribute", BTU_FEAT_SPARSE | BTU_FEAT_DATTR16 | BTU_FEAT_TORNPAGE, 64, 2},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        rec_env env(t.feat);
        struct btu_mtlog_ctx *ctx = env.ctx;
        ASSERT_EQ(ctx->entry_size, t.size);
        ASSERT_EQ(mt_maps_per_entry(ctx->layout), t.per);
        const bool sparse = t.feat & BTU_FEAT_SPARSE, attr = t.feat & (BTU_FEAT_DATTR8 | BTU_FEAT_DATTR16);
        /* Two entries: one record (a special -6), then one record more. */
        u8 e[64] = {};
        for (int k = 0; k < 2; k++) {
            memset(e, 0, sizeof(e));
            const u64 lbn = k == 0 ? (u64)-6ll : 777;
            const u32 pbn = k == 0 ? 0x1000 : 0x2345;
            if (sparse) {
                u8 *r = e + 16;
                memcpy(r, &lbn, 8);
                const u16 ns = k == 0 ? 0 : 3;
                memcpy(r + 8, &ns, 2);
                r[10] = k == 0 ? 0 : 2;
                memcpy(r + 12, &pbn, 4);
                if (attr) {
                    const u32 da = 0xA0A0 + k;
                    memcpy(r + 20, &da, 4);
                }
            } else {
                const u32 l32 = (u32)lbn;
                memcpy(e + 16, &l32, 4);
                memcpy(e + 20, &pbn, 4);
                if (attr) {
                    const u32 da = 0xA0A0 + k;
                    memcpy(e + 24, &da, 4);
                }
            }
            if (attr) {
                const u16 c = 1, fl = (u16)(MT_FLAG_ATTR | MTLOG_ATTR_DEFAULT);
                memcpy(e + 4, &c, 2);
                memcpy(e + 6, &fl, 2);
            } else {
                const u32 c = 1;
                memcpy(e + 4, &c, 4);
            }
            if (sparse)
                mt_mtlog_write_sparse_crc(env.dev, (struct mtlog_sparse_entry *)e);
            else
                mt_mtlog_write_base_crc(env.dev, (struct mtlog_base_entry *)e);
        }
        ASSERT_EQ(ctx->stg_wpos - ctx->stg_base, 2 * (long)t.size);
        for (int k = 0; k < 2; k++) {
            const u8 *p = ctx->stg_base + k * t.size;
            EXPECT_EQ(mt_rd32(p), nemi_crc32_le(0x5eed1234, p + 4, t.size - 4)) << k;
            EXPECT_EQ(mt_rd64(p + 8), 42u + k) << "sequence: the last written + 1, then the entry before + 1";
            EXPECT_EQ(mt_entry_count(ctx, p), 1u);
            struct mt_map_buf_entry m;
            mt_entry_record(ctx, p, 0, &m);
            EXPECT_EQ((s64)m.lbn, k == 0 ? -6ll : 777ll);
            EXPECT_EQ(m.pbn, k == 0 ? 0x1000u : 0x2345u);
            EXPECT_EQ(m.dattr, attr ? 0xA0A0u + k : 0u);
            EXPECT_EQ(m.ns, sparse && k ? 3u : 0u);
            EXPECT_EQ(m.cls, sparse && k ? 2u : 0u);
        }
        /* Damage one byte of the record area: the CRC no longer checks. */
        ctx->stg_base[t.size - 1] ^= 1;
        EXPECT_NE(mt_rd32(ctx->stg_base), mt_entry_crc(ctx, ctx->stg_base));
    }
}

/* The template: count 1, sequence all ones, lbn twice the logical blocks,
 * pbn all ones (data attribute 0xF0F0F0F0 with attributes), CRC valid; it is
 * recognised (and counted) and a changed field makes it an ordinary entry. */
TEST(MtlogRecords, TemplateEntries)
{
    for (u64 feat : std::vector<u64>{0, BTU_FEAT_DATTR8, BTU_FEAT_SPARSE, BTU_FEAT_SPARSE | BTU_FEAT_DATTR8}) {
        SCOPED_TRACE(feat);
        rec_env env(feat);
        u8 e[64];
        mt_template_entry(env.ctx, e);
        const u32 es = env.ctx->entry_size;
        EXPECT_EQ(mt_rd32(e), nemi_crc32_le(0x5eed1234, e + 4, es - 4));
        EXPECT_EQ(mt_rd64(e + 8), ~0ull);
        if (feat & BTU_FEAT_SPARSE) {
            EXPECT_EQ(mt_rd64(e + 16), 2000u);
            EXPECT_EQ(mt_rd32(e + 28), 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(mt_rd32(e + 16), 2000u);
            EXPECT_EQ(mt_rd32(e + 20), 0xFFFFFFFFu);
        }
        if (feat & BTU_FEAT_DATTR8) {
            EXPECT_EQ(mt_rd32(e + ((feat & BTU_FEAT_SPARSE) ? 36 : 24)), 0xF0F0F0F0u);
        }
        EXPECT_EQ(is_wl_template_record_mtlog(env.dev, e), 1);
        EXPECT_EQ(env.ctx->tmpl_seen, 1u);
        e[16] ^= 1;
        EXPECT_EQ(is_wl_template_record_mtlog(env.dev, e), 0);
        EXPECT_EQ(env.ctx->tmpl_seen, 1u);
    }
}

/* Stream piece k lands at the stripe's bytes 32k and 32k + 16, counted row
 * piece after row piece: a stripe row holds 2U bytes, the next row's piece
 * lies R further on. Split back, both copies are the stream. */
TEST(MtlogRecords, DuplicationIntoAStripe)
{
    rec_env env(0);
    struct btu_mtlog_ctx *ctx = env.ctx;
    const u32 U = ctx->unit, R = ctx->rb_size;
    ASSERT_EQ(ctx->ncols, 8u);
    std::vector<u8> wb(ctx->wb_size - ctx->ecc_bytes, 0xEE);
    for (u32 j : {0u, 3u}) {
        for (u32 start_piece : {0u, 5u}) {
            SCOPED_TRACE(testing::Message() << "stripe " << j << " from piece " << start_piece);
            std::fill(wb.begin(), wb.end(), 0xEE);
            const u32 len = U + 3 * 16;     /* crosses a row boundary */
            std::vector<u8> src(len);
            for (u32 i = 0; i < len; i++)
                src[i] = (u8)(i * 7 + i / 16);
            const u64 p0 = 2ull * j * U + 32ull * start_piece;
            const u64 end = mt_scramble(ctx, wb.data(), p0, src.data(), len);
            /* The stripe's bytes in order, from its row positions. */
            auto at = [&](u64 sb) { return 2ull * j * U + (sb / (2 * U)) * R + sb % (2 * U); };
            const u64 sb0 = 32ull * start_piece;
            for (u32 k = 0; k < len / 16; k++) {
                ASSERT_EQ(memcmp(&wb[at(sb0 + 32ull * k)], &src[16 * k], 16), 0) << k;
                ASSERT_EQ(memcmp(&wb[at(sb0 + 32ull * k + 16)], &src[16 * k], 16), 0) << k;
            }
            EXPECT_EQ(end, at(sb0 + 2ull * len - 1) + 1);
            /* Nothing outside the stripe was touched. */
            for (u64 o = 0; o < wb.size(); o++) {
                const bool in = (o % R) / (2 * U) == j;
                if (!in) {
                    ASSERT_EQ(wb[o], 0xEE) << o;
                }
            }
            /* Split back row by row. */
            std::vector<u8> a(len), b(len), row_a(U), row_b(U);
            u32 got = 0;
            for (u64 sb = sb0; got < len;) {
                const u32 inrow = (u32)std::min<u64>(2 * U - sb % (2 * U), 2ull * (len - got));
                mt_unscramble(&wb[at(sb)], inrow / 2, &a[got], &b[got]);
                got += inrow / 2;
                sb += inrow;
            }
            EXPECT_EQ(a, src);
            EXPECT_EQ(b, src);
        }
    }
}

TEST(MtlogRecords, AttributeNames)
{
    const std::pair<u32, const char *> names[] = {
        {1, "DEFAULT"}, {2, "BIO_START"}, {4, "BIO_END"}, {6, "BIO_START | BIO_END"}, {8, "EMPTY"},
        {16, "GC"},     {32, "BB_RELOC"}, {64, "SPECIAL"}, {3, "NONE (error)"},      {0, "NONE (error)"},
    };
    for (const auto &n : names)
        EXPECT_STREQ(debug_print_metalog_attributes(n.first), n.second) << n.first;
}

/* The word-line template of log segments: whole read blocks of template
 * entries, each 16-byte piece twice, so that both copies of every slot read
 * as a template, in every layout. */
TEST(MtlogRecords, WordLineTemplateFillsReadBlocksWithDuplicatedTemplates)
{
    for (u64 feat : std::vector<u64>{0, BTU_FEAT_DATTR8, BTU_FEAT_SPARSE, BTU_FEAT_SPARSE | BTU_FEAT_DATTR8}) {
        for (u32 rbs : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "feature 0x" << std::hex << feat << std::dec << ", " << rbs << " rb");
            rec_env env(feat);
            const u32 es = env.ctx->entry_size, len = rbs * env.dev->rb_size;
            std::vector<u8> buf(len, 0xEE);
            wl_ctx_fill_template_mtlog(env.dev, buf.data(), len);
            std::vector<u8> a(len / 2), b(len / 2);
            mt_unscramble(buf.data(), len / 2, a.data(), b.data());
            EXPECT_EQ(a, b);
            for (u32 o = 0; o < len / 2; o += es) {
                ASSERT_EQ(is_wl_template_record_mtlog(env.dev, &a[o]), 1) << o;
                ASSERT_EQ(mt_rd32(&a[o]), mt_entry_crc(env.ctx, &a[o])) << o;
            }
        }
    }
}

/* The retention pass flags a log segment once; other segments are not the
 * log's to flag. */
TEST(MtlogRecords, RetentionFlagsALogSegmentOnce)
{
    struct btu_segh seg = {};
    spin_lock_init(&seg.lock);
    seg.sf_seg_type = 8;
    EXPECT_EQ(btu_meta_seg_retention_reloc(&seg), 0);
    EXPECT_EQ(seg.ret_flags & 1, 1u);
    EXPECT_EQ(btu_meta_seg_retention_reloc(&seg), 1);
    struct btu_segh other = {};
    spin_lock_init(&other.lock);
    other.sf_seg_type = 2;
    EXPECT_EQ(btu_meta_seg_retention_reloc(&other), 1);
    EXPECT_EQ(other.ret_flags, 0u);
}

} // namespace
