/* Bios of a test over a run of the base module's memory, each with a record
 * of its end as its submitter sees it. */
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "ftl/bdev/blk/bdev_blk.h"
#include "kplat/vmk.h"

namespace {

struct ended {
    std::atomic<int> calls{0};
    std::atomic<int> err{1};
    std::atomic<u32> bytes{0};
};

class test_bios {
public:
    /* Elements of the given sector counts over the run at ma, laid end to
     * end from byte offset first. */
    struct bio *make(vmk_MA ma, bool write, u64 sector, std::vector<u32> elems, u64 first = 0)
    {
        vecs.emplace_back(elems.size());
        std::vector<struct bio_vec> &v = vecs.back();
        u64 off = first;
        u32 size = 0;
        for (size_t i = 0; i < elems.size(); i++) {
            v[i] = {ma + off, elems[i] * 512, 0};
            off += elems[i] * 512;
            size += elems[i] * 512;
        }
        bios.emplace_back(new struct bio);
        struct bio *b = bios.back().get();
        bio_init(b);
        ends.emplace_back(new ended);
        b->bi_private = ends.back().get();
        b->bi_end_io = record_end;
        b->bi_rw = write ? BIO_RW_WRITE : 0;
        b->bi_sector = sector;
        b->bi_size = size;
        b->bi_vcnt = b->bi_max_vecs = (u16)elems.size();
        b->bi_io_vec = b->bi_cur_vec = v.data();
        return b;
    }
    static struct ended *end_of(struct bio *b) { return (struct ended *)b->bi_private; }

private:
    static void record_end(struct bio *bio, u32 done, int err)
    {
        struct ended *e = (struct ended *)bio->bi_private;
        e->err.store(err);
        e->bytes.store(done);
        e->calls.fetch_add(1);
    }
    std::vector<std::vector<struct bio_vec>> vecs;
    std::vector<std::unique_ptr<struct bio>> bios;
    std::vector<std::unique_ptr<ended>> ends;
};

} // namespace
