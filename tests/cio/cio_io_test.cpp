/* Command-I/O requests: the header, the split of an extent and the
 * conversion of a block request into units over the host's array. */
#include <array>
#include <vector>

#include "cio/ztc_cio.h"
#include "diag_test.h"

namespace {

TEST(CioHeader, InitWritesTheWordsAndZeroesOnlyItsFields)
{
    struct ztc_cio_io io;
    memset(&io, 0xa5, sizeof(io));
    ztc_cio_init(&io, 11, 22);
    EXPECT_EQ(io.magic, 0xc3c3c3c3a5a5a5a5ULL);
    EXPECT_EQ(io.version, 2u);
    EXPECT_EQ(io.word0, 11u);
    EXPECT_EQ(io.word1, 22u);

    const u8 *b = (const u8 *)&io;
    auto all = [&](size_t from, size_t to, u8 v) {
        for (size_t i = from; i < to; i++)
            if (b[i] != v)
                return false;
        return true;
    };
    EXPECT_TRUE(all(20, 164, 0));
    EXPECT_TRUE(all(336, 520, 0)) << "the reserved gap";
    EXPECT_TRUE(all(1048, 1080, 0));
    /* Units, their count and the scatter entries are the conversion's. */
    EXPECT_TRUE(all(164, 336, 0xa5));
    EXPECT_TRUE(all(520, 1048, 0xa5));
}

TEST(CioExtents, SplitsAtBlockBoundaries)
{
    struct split_case {
        const char *what;
        u32 shift;
        ztc_cio_extent ext;
        int whole;
        ztc_cio_extent head, tail;
    };
    const split_case cases[] = {
        {"both ends unaligned", 3, {7, 10}, 0, {7, 1}, {16, 1}},
        {"both ends, whole blocks", 3, {7, 10}, 1, {0, 8}, {16, 8}},
        {"inside one block", 3, {9, 4}, 0, {9, 4}, {0, 0}},
        {"inside one block, whole block", 3, {9, 4}, 1, {8, 8}, {0, 0}},
        {"starts a block, ends inside it", 3, {8, 4}, 0, {8, 4}, {0, 0}},
        {"ends on a boundary", 3, {12, 4}, 0, {12, 4}, {0, 0}},
        {"one aligned block", 3, {8, 8}, 0, {0, 0}, {0, 0}},
        {"aligned start, tail only", 3, {8, 10}, 1, {0, 0}, {16, 8}},
        {"two sectors across a boundary", 3, {7, 2}, 0, {7, 1}, {8, 1}},
        {"sectors as blocks", 0, {7, 10}, 0, {0, 0}, {0, 0}},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.what);
        ztc_cio_extent head = {99, 99}, tail = {99, 99};
        unaligned_extents(&c.ext, &head, &tail, c.whole, c.shift);
        EXPECT_EQ(head.start, c.head.start);
        EXPECT_EQ(head.len, c.head.len);
        EXPECT_EQ(tail.start, c.tail.start);
        EXPECT_EQ(tail.len, c.tail.len);
    }
}

/* A host array over machine memory of the base module's page pool, its
 * elements apart from each other, and an address table that gives every
 * element back its own virtual address. */
class CioConvert : public DebugServices {
protected:
    void TearDown() override
    {
        release();
        DebugServices::TearDown();
    }

    void build(const std::vector<u32> &lengths)
    {
        release();
        u64 span = 0;
        for (u32 l : lengths)
            span += l + 512;
        pages = (u32)(span / 4096 + 1);
        ASSERT_EQ(vmk_MemPoolAlloc(nemi_pool, pages, &ma), VMK_OK);
        ASSERT_EQ(vmk_MA2VA(ma, (u64)pages * 4096, &va), VMK_OK);

        sgbuf.assign(sizeof(ztc_cio_host_sg) + lengths.size() * sizeof(ztc_cio_host_elem), 0);
        ztc_cio_host_sg *sg = host();
        sg->count = (u32)lengths.size();
        elem_va.clear();
        u64 at = 0;
        for (size_t k = 0; k < lengths.size(); k++) {
            sg->elem[k].ma = ma + at;
            sg->elem[k].len = lengths[k];
            elem_va.push_back(va + at);
            at += lengths[k] + 512;
        }
        /* Index of an element: the table's first word minus its address. */
        vmk_VA top = elem_va.back();
        tbl.assign(top - elem_va.front() + 1, 0);
        for (vmk_VA v : elem_va)
            tbl[top - v] = v;
        ASSERT_EQ(tbl[0], top);
    }

    ztc_cio_host_sg *host() { return (ztc_cio_host_sg *)sgbuf.data(); }

    void release()
    {
        if (pages)
            vmk_MemPoolFree(nemi_pool, ma, pages);
        pages = 0;
    }

    int convert(u32 shift, u64 start, u32 len, int split, u32 elem, u32 off, ztc_cio_sg_pos *end)
    {
        memset(&io, 0xa5, sizeof(io));
        ztc_cio_init(&io, 1, 2);
        return cio_init_bio_extents(&io, host(), start, len, elem, off, split, tbl.data(), shift, end);
    }

    struct ztc_cio_io io;
    vmk_MA ma = 0;
    vmk_VA va = 0;
    u32 pages = 0;
    std::vector<u8> sgbuf;
    std::vector<u64> tbl;
    std::vector<vmk_VA> elem_va;
};

struct conv_case {
    const char *what;
    u32 shift;
    u64 start;
    u32 len;                                    /* bytes */
    int split;
    std::vector<u32> elems;
    ztc_cio_sg_pos from;
    int rc;
    std::vector<std::array<u64, 3>> units;      /* start, sectors, entries */
    std::vector<std::array<u32, 3>> entries;    /* element, offset in it, bytes */
    ztc_cio_sg_pos end;
};

TEST_F(CioConvert, CutsRequestsIntoUnitsOverTheHostArray)
{
    const conv_case cases[] = {
        {"head, middle, tail", 3, 7, 5120, 1, {5120}, {0, 0}, 0,
         {{7, 1, 1}, {8, 8, 1}, {16, 1, 1}}, {{0, 0, 512}, {0, 512, 4096}, {0, 4608, 512}}, {1, 0}},
        {"not split", 3, 7, 5120, 0, {5120}, {0, 0}, 0, {{7, 10, 1}}, {{0, 0, 5120}}, {1, 0}},
        {"inside one block: the head", 3, 9, 2048, 1, {2048}, {0, 0}, 0, {{9, 4, 1}}, {{0, 0, 2048}}, {1, 0}},
        {"one aligned block: the middle", 3, 8, 4096, 1, {4096}, {0, 0}, 0, {{8, 8, 1}}, {{0, 0, 4096}}, {1, 0}},
        {"units across elements", 3, 7, 5120, 1, {1024, 4096, 1024}, {0, 0}, 0,
         {{7, 1, 1}, {8, 8, 2}, {16, 1, 1}},
         {{0, 0, 512}, {0, 512, 512}, {1, 0, 3584}, {1, 3584, 512}}, {2, 0}},
        {"from inside an element to inside one", 3, 0, 1024, 1, {512, 2048}, {1, 512}, 0, {{0, 2, 1}},
         {{1, 512, 1024}}, {1, 1536}},
        {"array shorter than the length", 3, 8, 4096, 1, {2048}, {0, 0}, -E2BIG, {}, {}, {}},
        {"array ends inside a sector", 3, 8, 1024, 1, {700}, {0, 0}, -EINVAL, {}, {}, {}},
        {"length not whole sectors", 3, 8, 1000, 1, {4096}, {0, 0}, -E2BIG, {}, {}, {}},
    };
    for (const conv_case &c : cases) {
        SCOPED_TRACE(c.what);
        build(c.elems);
        ztc_cio_sg_pos end = {99, 99};
        ASSERT_EQ(convert(c.shift, c.start, c.len, c.split, c.from.elem, c.from.off, &end), c.rc);
        if (c.rc)
            continue;
        ASSERT_EQ(io.nunits, c.units.size());
        u32 first = 0;
        for (size_t i = 0; i < c.units.size(); i++) {
            const ztc_cio_unit &u = io.units[i];
            EXPECT_EQ(u.kind, 43);
            EXPECT_EQ(u.start, c.units[i][0]);
            EXPECT_EQ(u.len, c.units[i][1]);
            EXPECT_EQ((u64)u.nsg, c.units[i][2]);
            EXPECT_EQ(u.sg, &io.sg[first]);
            for (u8 r : u.rsvd)
                EXPECT_EQ(r, 0);
            first += (u32)u.nsg;
        }
        ASSERT_EQ(first, c.entries.size());
        for (size_t j = 0; j < c.entries.size(); j++) {
            SCOPED_TRACE(j);
            EXPECT_EQ(io.sg[j].addr, elem_va[c.entries[j][0]] + c.entries[j][1]);
            EXPECT_EQ(io.sg[j].flags, 0u);
            EXPECT_EQ(io.sg[j].len, c.entries[j][2]);
        }
        EXPECT_EQ(end.elem, c.end.elem);
        EXPECT_EQ(end.off, c.end.off);
    }
}

/* An outside consumer's oversize request is refused, not an assertion. */
TEST_F(CioConvert, RefusesMoreThan256SectorsOr33Entries)
{
    ztc_cio_sg_pos end;
    build({256 * 512});
    EXPECT_EQ(convert(3, 0, 256 * 512, 1, 0, 0, &end), 0);
    EXPECT_EQ(io.nunits, 1u);
    EXPECT_EQ(convert(3, 0, 257 * 512, 1, 0, 0, &end), -EINVAL);

    build(std::vector<u32>(34, 512));
    EXPECT_EQ(convert(3, 0, 33 * 512, 0, 0, 0, &end), 0);
    EXPECT_EQ(io.units[0].nsg, 33);
    EXPECT_EQ(io.sg[32].addr, elem_va[32]);
    EXPECT_EQ(convert(3, 0, 34 * 512, 0, 0, 0, &end), -EINVAL);
    /* The limit counts the entries of all units. */
    EXPECT_EQ(convert(3, 7, 34 * 512, 1, 0, 0, &end), -EINVAL);
}

TEST_F(CioConvert, RefusesAnUntranslatableAddress)
{
    build({4096});
    host()->elem[0].ma = 0x10;
    ztc_cio_sg_pos end;
    EXPECT_EQ(convert(3, 8, 4096, 1, 0, 0, &end), -EFAULT);
}

}  // namespace
