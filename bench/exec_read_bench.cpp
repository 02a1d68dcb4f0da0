/* The second-generation card model's read path alone, in process: a card
 * folder of a type-5 card (0x41), pages seeded across many erase blocks of
 * one column, then back-end reads, each followed by its front-end move to
 * the host, put into the request ring as a driver would, a batch per
 * doorbell. Prints pages read per second and microseconds per page.
 *   exec_read_bench [--seconds S] */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_opts.h"
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "frame/hw_folder.h"
#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"

namespace {

constexpr uint64_t ring_bus = 0x100000, host_bus = 0x200000;
constexpr uint32_t host_len = 64 * 1024;
constexpr unsigned slot_read = 3, batch = 64, blocks = 64;
constexpr uint64_t B(int n) { return 1ULL << n; }

struct dma_maps {
    std::vector<hw_dma_mapping> maps;
};

bool find_map(void *ctx, hw_card *, uint64_t bus, hw_dma_mapping *m)
{
    for (const hw_dma_mapping &x : static_cast<dma_maps *>(ctx)->maps)
        if (bus >= x.bus && bus - x.bus < x.len) {
            *m = x;
            return true;
        }
    return false;
}

struct bench_card {
    hw_card *card = nullptr;
    dma_maps map;
    std::vector<uint8_t> area = std::vector<uint8_t>(3 * 0x10000);
    std::vector<uint8_t> host = std::vector<uint8_t>(host_len);
    uint64_t ins = 0, resp_seen = 0, err_seen = 0;

    void wr(uint32_t off, uint64_t v) { hw_mmio_write(card, 0, off, 8, v); }
    uint64_t rd(uint32_t off) { return hw_mmio_read(card, 0, off, 8); }

    /* The port's set-up of the rings and read routine headers. */
    void start()
    {
        hw_cfg_write(card, 0x04, 2, hw_cmd_memory | hw_cmd_master);
        map.maps = {{ring_bus, 3 * 0x10000, HW_DMA_BIDIRECTIONAL, area.data()},
                    {host_bus, host_len, HW_DMA_BIDIRECTIONAL, host.data()}};
        hw_card_set_dma_map(card, {find_map, &map});
        wr(0x40200, 0xFFFF);
        wr(hw_rings_op_base, ring_bus);
        wr(hw_rings_resp_base, ring_bus + 0x10000);
        wr(hw_rings_err_base, ring_bus + 0x20000);
        wr(0xB00, 0x100);
        for (unsigned m = 0; m < 6; m++)
            for (unsigned ch = 0; ch < 4; ch++)
                wr(0x30800 + m * 0x1000, (uint64_t)0xC0DE0100u << 32 | 0x200000 | (16 * slot_read) << 6 | ch << 14);
    }
    void push(uint64_t w0, uint64_t w1)
    {
        memcpy(&area[ins], &w0, 8);
        memcpy(&area[ins + 8], &w1, 8);
        ins = (ins + 16) & 0xFFFF;
    }
    /* Answers consumed as a host does; false when any read failed. */
    bool drain()
    {
        bool ok = true;
        for (uint64_t end = rd(hw_rings_resp_ins); resp_seen != end; resp_seen = (resp_seen + 4) & 0xFFFF)
            memset(&area[0x10000 + resp_seen], 0, 4);
        for (uint64_t end = rd(hw_rings_err_ins); err_seen != end; err_seen = (err_seen + 32) & 0xFFFF)
            ok = false;
        return ok;
    }
};

} // namespace

int main(int argc, char **argv)
{
    double seconds = 2;
    if (int rc = bench_seconds_opt(argc, argv, "exec_read_bench", &seconds); rc >= 0)
        return rc;
    std::string tmp = (std::filesystem::temp_directory_path() / "exec_read_bench.XXXXXX").string();
    if (!mkdtemp(tmp.data())) {
        perror("exec_read_bench: mkdtemp");
        return 1;
    }
    const std::string dir = tmp + "/card";
    std::string err;
    hw_mkcard_args args;
    args.device = 0x41;
    args.controllers = 1;
    bench_card b;
    if (hw_mkcard(dir, args, &err) || hw_card_open(dir, &b.card, &err)) {
        fprintf(stderr, "exec_read_bench: %s\n", err.c_str());
        std::filesystem::remove_all(tmp);
        return 1;
    }
    b.start();
    /* Meta slice 0 of channel 0, subchannel 0: slices 0 and 1. */
    const unsigned m = 0, ch = 0, sc = 0, a = 0;
    const uint32_t rps = hw_exec_page_bytes(b.card, 0, 0), ppb = hw_exec_pages_per_block(b.card, 0, 0);
    const uint32_t pages = blocks * 8;
    std::vector<uint8_t> data(rps);
    std::vector<uint64_t> rows;
    for (uint32_t i = 0; i < pages; i++) {
        /* Eight pages in each of the erase blocks, spread over the die. */
        const uint64_t page = (uint64_t)(i / 8) * 7 * ppb + i % 8;
        for (uint32_t k = 0; k < rps; k++)
            data[k] = (uint8_t)(i * 31 + k);
        const uint64_t r = hw_exec_row(b.card, 0, 0, sc, page);
        if (hw_exec_seed_page(b.card, {0, 0, ch, r}, data.data(), rps) ||
            hw_exec_seed_page(b.card, {0, 1, ch, r}, data.data(), rps)) {
            fprintf(stderr, "exec_read_bench: cannot seed page %llu\n", (unsigned long long)page);
            hw_card_close(b.card, HW_END_STOP, &err);
            std::filesystem::remove_all(tmp);
            return 1;
        }
        rows.push_back(r);
    }
    using clk = std::chrono::steady_clock;
    const auto t0 = clk::now();
    const auto end = t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
    uint64_t done = 0;
    bool ok = true;
    for (size_t next = 0; clk::now() < end && ok;) {
        for (unsigned i = 0; i < batch; i++, next = (next + 1) % rows.size()) {
            const uint64_t tag = (uint64_t)i << 3;
            b.push(0x00A0000020000000ULL | (uint64_t)m << 60 | (uint64_t)ch << 58 | (uint64_t)sc << 56 |
                       (uint64_t)ch << 39 | tag | 1 | B(12),
                   (rows[next] | 0x80000000u) << 32 | a | 0x80000000u | slot_read << 16);
            const uint64_t field = ((a * 512 >> 2) & 0x3FFF) | ch << 14 | 1u << 16;
            b.push(B(51) | field << 32 | (uint64_t)m << 60 | 1ull << 13 | (tag + 5) | B(12),
                   (uint64_t)(2 * rps / 64) << 48 | host_bus);
        }
        b.wr(hw_rings_op_ins, b.ins);
        if (!hw_rings_wait_idle(b.card, 10000)) {
            fprintf(stderr, "exec_read_bench: the card did not go idle\n");
            ok = false;
        }
        ok = b.drain() && ok;
        done += batch;
    }
    const double s = std::chrono::duration<double>(clk::now() - t0).count();
    std::string cerr;
    hw_card_close(b.card, HW_END_STOP, &cerr);
    std::filesystem::remove_all(tmp);
    if (!ok) {
        fprintf(stderr, "exec_read_bench: a read failed\n");
        return 1;
    }
    printf("card model 0x41, back-end read + move of %u-byte pages over %u erase blocks: %.0f pages/s, %.2f us/page\n",
           2 * rps, blocks, done / s, s * 1e6 / done);
    return 0;
}
