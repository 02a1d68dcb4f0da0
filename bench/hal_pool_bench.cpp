/* The third generation's bounce-buffer pool: alloc+free pairs per second on
 * 1 and 4 threads (each allocation zeroes its 128 KB under the pool lock),
 * and that zeroing rate in MB/s. A modelled 0x50 card is plugged in process
 * and the HAL started on the minimal card record the HAL tests use.
 *
 *   hal_pool_bench [--seconds S]
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_opts.h"
#include "diagnostic/pxmdebug.h"
#include "hal_card.h"
#include "port_v3/mc_hal/db_hw_hal.h"

namespace {

using clk = std::chrono::steady_clock;

double run(struct nand_st *st, unsigned threads, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> pairs{0};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads; t++)
        ts.emplace_back([&] {
            unsigned long long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                void *b = dbh_alloc_dma_mem(st, mem_pool_sz);
                if (b) {
                    dbh_free_dma_mem(st, b);
                    n++;
                }
            }
            pairs += n;
        });
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts)
        t.join();
    double took = std::chrono::duration<double>(clk::now() - t0).count();
    return (double)pairs.load() / took;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 2;
    if (int rc = bench_seconds_opt(argc, argv, "hal_pool_bench", &seconds); rc >= 0)
        return rc;
    if (pxmdebug_init())
        return 1;
    hal_card card;
    if (hal_card_plug(&card, 0) || hal_init(card.st)) {
        fprintf(stderr, "cannot start the HAL on a modelled card\n");
        return 1;
    }
    for (unsigned threads : {1u, 4u}) {
        double rate = run(card.st, threads, seconds);
        printf("HAL pool, %u thread%s: %.0f alloc+free pairs/s, zeroing %.0f MB/s\n", threads,
               threads == 1 ? "" : "s", rate, rate * mem_pool_sz / 1e6);
    }
    hal_exit(card.st);
    hal_card_unplug(&card);
    pxmdebug_exit();
    return 0;
}
