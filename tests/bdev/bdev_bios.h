/* Bios for in-process tests of the block front end: a run of pool memory
 * (machine addresses, as the host's buffers have), bios over it laid out
 * as the test likes, and each bio's end as its submitter sees it. */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "diagnostic/nemi_malloc.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "kplat/vmk.h"

namespace {

struct bio_end {
    std::atomic<int> calls{0};
    std::atomic<int> err{1};
    std::atomic<u32> bytes{0};
    std::mutex m;
    std::condition_variable cv;
};

class test_bios {
public:
    static constexpr u32 PAGES = 64;

    /* 0, or the pool's refusal. */
    int setup()
    {
        if (!nemi_pool_created && nemi_malloc_setup_vmkp())
            return -ENOMEM;
        if (vmk_MemPoolAlloc(nemi_pool, PAGES, &ma) != VMK_OK)
            return -ENOMEM;
        vmk_VA va = 0;
        if (vmk_MA2VA(ma, PAGES * PAGE_SIZE, &va) != VMK_OK)
            return -EFAULT;
        run = (u8 *)va;
        return 0;
    }
    void teardown()
    {
        if (ma)
            vmk_MemPoolFree(nemi_pool, ma, PAGES);
        ma = 0;
        run = nullptr;
    }
    u8 *data() const { return run; }
    static constexpr size_t bytes() { return (size_t)PAGES * PAGE_SIZE; }

    /* A bio over the run: elements of the given byte lengths laid end to
     * end from byte offset first. */
    struct bio *make(bool write, u64 sector, const std::vector<u32> &elems, u64 first = 0)
    {
        vecs.emplace_back(elems.size());
        std::vector<struct bio_vec> &v = vecs.back();
        u64 off = first;
        u32 size = 0;
        for (size_t i = 0; i < elems.size(); i++) {
            v[i] = {ma + off, elems[i], 0};
            off += elems[i];
            size += elems[i];
        }
        bios.emplace_back(new struct bio);
        struct bio *b = bios.back().get();
        bio_init(b);
        ends.emplace_back(new bio_end);
        b->bi_private = ends.back().get();
        b->bi_end_io = record_end;
        b->bi_rw = write ? BIO_RW_WRITE : 0;
        b->bi_sector = sector;
        b->bi_size = size;
        b->bi_vcnt = b->bi_max_vecs = (u16)elems.size();
        b->bi_io_vec = b->bi_cur_vec = v.data();
        return b;
    }
    static bio_end *end_of(struct bio *b) { return (bio_end *)b->bi_private; }
    /* Its end, awaited; false after 15 s. */
    static bool wait_end(struct bio *b)
    {
        bio_end *e = end_of(b);
        std::unique_lock<std::mutex> g(e->m);
        return e->cv.wait_for(g, std::chrono::seconds(15), [e] { return e->calls.load() > 0; });
    }

    vmk_MA ma = 0;

private:
    static void record_end(struct bio *bio, u32 done, int err)
    {
        bio_end *e = (bio_end *)bio->bi_private;
        std::lock_guard<std::mutex> g(e->m);
        e->err.store(err);
        e->bytes.store(done);
        e->calls.fetch_add(1);
        e->cv.notify_all();
    }

    u8 *run = nullptr;
    std::vector<std::vector<struct bio_vec>> vecs;
    std::vector<std::unique_ptr<struct bio>> bios;
    std::vector<std::unique_ptr<bio_end>> ends;
};

} // namespace
