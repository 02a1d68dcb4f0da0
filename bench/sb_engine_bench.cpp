/* The V3 card model's superbuffer engine on its own: one-command
 * superbuffers (a 512-byte host-to-SRAM transfer, as an SRAM clear is)
 * answered per second, with 1 and with 16 in flight. The host side only
 * rings doorbells and takes attention entries by their phase, so the rate is
 * the engine's, not a driver's.
 *
 *   sb_engine_bench [--seconds S]
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_opts.h"
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen3/hw_gen3.h"
#include "gen3/hw_sb.h"

namespace {

using clk = std::chrono::steady_clock;

// The bases lie 16 MiB apart and the largest region is 128 KiB, so the regions can't overlap and
// find can tell them apart by address alone.
constexpr uint64_t chunk_bus = 0x1000000, aq_bus = 0x2000000, eq_bus = 0x3000000, zero_bus = 0x4000000;

// The sizes are tied to the numbers used further down: chunk gives each of 16 superbuffers 8192
// bytes, and the 8192 bytes of aq are the 2048 four-byte entries at which run wraps its head.
struct host_mem {
    std::vector<uint8_t> chunk = std::vector<uint8_t>(16 * 8192), aq = std::vector<uint8_t>(8192),
                         eq = std::vector<uint8_t>(512 * 32), zero = std::vector<uint8_t>(512);
};

// Answers the card's DMA lookups with the whole region holding bus, not just the part from bus
// onwards. For example, 0x1002200 lies 0x2200 bytes into chunk, and the mapping returned starts at
// 0x1000000. An address outside the four regions gives false and leaves *m alone.
bool find(void *ctx, hw_card *, uint64_t bus, hw_dma_mapping *m)
{
    host_mem *h = static_cast<host_mem *>(ctx);
    const struct { uint64_t bus; std::vector<uint8_t> *v; hw_dma_dir dir; } maps[] = {
        {chunk_bus, &h->chunk, HW_DMA_TO_DEVICE}, {aq_bus, &h->aq, HW_DMA_FROM_DEVICE},
        {eq_bus, &h->eq, HW_DMA_BIDIRECTIONAL}, {zero_bus, &h->zero, HW_DMA_TO_DEVICE}};
    // The lower bound is tested first because the subtraction is unsigned and would wrap for a
    // smaller bus.
    for (const auto &x : maps)
        if (bus >= x.bus && bus - x.bus < x.v->size()) {
            *m = {x.bus, x.v->size(), x.dir, x.v->data()};
            return true;
        }
    return false;
}

void wr(hw_card *c, uint32_t off, uint64_t v, unsigned width = 8)
{
    hw_mmio_write(c, 0, off, width, v);
}

// Keeps in_flight superbuffers going: each one is rung once up front, then rung again as soon as
// its answer is taken, so done counts answers and the load stays constant.
double run(hw_card *c, host_mem &h, unsigned in_flight, double seconds)
{
    /* The ring restarts from 0, phase 1, at EOI 0. */
    wr(c, hw_gen3_eoi, 0);
    wr(c, hw_gen3_aq_head, 0);
    // The first lap expects phase 1, so an entry left by the previous run with that bit set would
    // be taken for a new answer.
    memset(h.aq.data(), 0, h.aq.size());
    unsigned head = 0;
    bool phase = true;
    for (unsigned sb = 0; sb < in_flight; sb++)
        wr(c, hw_gen3_doorbell, 1ULL << 40 | sb << 4);
    unsigned long long done = 0;
    const auto t0 = clk::now();
    const auto end = t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
    while (clk::now() < end) {
        uint32_t e;
        memcpy(&e, &h.aq[4 * head], 4);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        // Bit 0 of an entry is its phase. Until it matches the expected one, the slot still holds
        // the previous lap's entry.
        if ((e & 1) != (phase ? 1u : 0u))
            continue;
        // On the next lap the slots still hold entries of the phase just finished, so the expected
        // phase flips with each wrap.
        if (++head == 2048) {
            head = 0;
            phase = !phase;
        }
        wr(c, hw_gen3_aq_head, head);
        done++;
        // The mask keeps the superbuffer number where the doorbell wants it: superbuffer 3 was
        // rung as 0x30 and comes back as 0x30, so no shift is needed.
        wr(c, hw_gen3_doorbell, 1ULL << 40 | (e & 0x3FF0));
    }
    const double took = std::chrono::duration<double>(clk::now() - t0).count();
    // Lets the superbuffers still in flight finish before the next run clears the queue or main
    // destroys the card. The time was taken above, so this wait doesn't lower the rate.
    hw_sb_wait_idle(c, 5000);
    return (double)done / took;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 2;
    // A negative result means carry on; zero or more is the exit status.
    if (int rc = bench_seconds_opt(argc, argv, "sb_engine_bench", &seconds); rc >= 0)
        return rc;
    hw_conf conf;
    std::string err;
    if (hw_conf_defaults(0x50, &conf, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    conf.serial = "SBBENCH";
    host_mem h;
    hw_card *c = hw_gen3_card_create(conf, HW_START_POWER_CYCLE, {});
    // Offset 4 is the PCI command register. Memory decoding is needed for the register writes
    // below, and bus mastering for the card's own transfers.
    hw_cfg_write(c, 0x04, 2, hw_cmd_memory | hw_cmd_master);
    hw_card_set_dma_map(c, {find, &h});
    wr(c, 0x40200, 0xFFFF);
    wr(c, hw_gen3_chunk_base, chunk_bus);
    wr(c, hw_gen3_aq_base, aq_bus);
    wr(c, hw_gen3_eq_base, eq_bus);
    wr(c, hw_gen3_fw_control, 0, 4);
    /* Each superbuffer: one 512-byte transfer of zeros into SRAM. */
    for (unsigned sb = 0; sb < 16; sb++) {
        // The low field holds the length less one, so 511 asks for 512 bytes.
        const uint64_t q1 = 0x20ULL << 56 | (uint64_t)(1u << 17) << 24 | (uint64_t)(sb % 12) << 20 | 511;
        // The command sits 512 bytes into the superbuffer's 8192-byte chunk, so that of
        // superbuffer 1 is at offset 8704. Its second eight bytes give the bus address of the
        // zeros.
        memcpy(&h.chunk[sb * 8192 + 32 * 16], &q1, 8);
        memcpy(&h.chunk[sb * 8192 + 32 * 16 + 8], &zero_bus, 8);
    }
    for (unsigned n : {1u, 16u})
        printf("superbuffer engine, %u in flight: %.0f one-command superbuffers/s\n", n, run(c, h, n, seconds));
    hw_card_destroy(c);
    return 0;
}
