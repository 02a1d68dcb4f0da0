/* A verified host load on a GC disk: threads write random blocks with a
 * pattern of (lbn, version), each over its own residue class of lbns so
 * that every block's last acknowledged version is known, and a full read
 * checks every block against it (never written: zeros). */
#pragma once

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "gc_fixture.h"

namespace {

class GcLoadDisk : public GcDisk {
protected:
    static constexpr u32 BLK = 4096;

    struct req {
        struct bio b;
        struct bio_vec v;
        std::atomic<int> done{0};
        std::atomic<int> err{0};
    };
    static void req_end(struct bio *b, u32, int err)
    {
        struct req *r = (struct req *)b->bi_private;
        r->err.store(err);
        r->done.store(1);
        r->done.notify_all();
    }
    /* One bio over the data run at byte offset off; its error. */
    int submit(struct req *r, bool write, u64 lbn, u32 blocks, u64 off)
    {
        bio_init(&r->b);
        r->v = {data_ma + off, blocks * BLK, 0};
        r->done.store(0);
        r->b.bi_private = r;
        r->b.bi_end_io = req_end;
        r->b.bi_rw = write ? BIO_RW_WRITE : 0;
        r->b.bi_sector = lbn * (BLK / 512);
        r->b.bi_size = blocks * BLK;
        r->b.bi_vcnt = r->b.bi_max_vecs = 1;
        r->b.bi_io_vec = r->b.bi_cur_vec = &r->v;
        if (pxm_bdev_make_request(bd->queue, &r->b))
            return -EIO;
        r->done.wait(0);
        return r->err.load();
    }

    void load_setup()
    {
        data();
        nblk = (u64)bd->ftl->d.lblks;
        ver.assign(nblk, 0);
    }
    /* threads writers until stop() holds or a write fails; the writes
     * acknowledged. */
    u64 write_load(u32 threads, const std::function<bool()> &stop)
    {
        std::atomic<bool> quit{false};
        std::atomic<u64> acked{0};
        std::vector<std::thread> ts;
        for (u32 t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                std::mt19937_64 rng(0x6c0ad + t);
                req r;
                const u64 off = (u64)t * BLK;
                const u64 span = (nblk - t + threads - 1) / threads;
                while (!quit.load()) {
                    const u64 lbn = t + threads * (rng() % span);
                    const u32 v = ver[lbn] + 1;
                    pattern(data(off), lbn, v);
                    const int e = submit(&r, true, lbn, 1, off);
                    if (e) {
                        ADD_FAILURE() << "write of lbn " << lbn << ": " << e;
                        quit = true;
                        break;
                    }
                    ver[lbn] = v;
                    acked++;
                }
            });
        while (!quit.load() && !stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        quit = true;
        for (auto &t : ts)
            t.join();
        return acked.load();
    }
    /* Every block read back against its last acknowledged version: the
     * blocks that differ. */
    u64 verify_all()
    {
        req r;
        u64 bad = 0;
        const u64 off = 8ull * BLK;
        std::vector<u8> want(BLK);
        /* Reads as large as the disk takes, up to 32 blocks. */
        const u32 run = std::max(1u, std::min(32u, (u32)bd->max_io_bytes / BLK));
        for (u64 l = 0; l < nblk; l += run) {
            const u32 n = (u32)std::min<u64>(run, nblk - l);
            const int e = submit(&r, false, l, n, off);
            EXPECT_EQ(e, 0) << "read at lbn " << l;
            for (u32 i = 0; i < n; i++) {
                if (ver[l + i])
                    pattern(want.data(), l + i, ver[l + i]);
                else
                    memset(want.data(), 0, BLK);
                if (memcmp(data(off + (u64)i * BLK), want.data(), BLK)) {
                    if (bad < 8)
                        ADD_FAILURE() << "lbn " << l + i << " does not read version " << ver[l + i];
                    bad++;
                }
            }
        }
        return bad;
    }
    /* The number after the label's colon in the "gc" text. */
    u64 gc_value(const std::string &text, const std::string &label)
    {
        const size_t at = text.find(label);
        EXPECT_NE(at, std::string::npos) << label;
        if (at == std::string::npos)
            return 0;
        return std::stoull(text.substr(text.find(':', at) + 1));
    }

    u64 nblk = 0;
    std::vector<u32> ver;
};

} // namespace
