/* The device's statistics record and its "bdev" file, the count of host
 * requests in flight, and the forced-I/O-error switch. */
#include <cinttypes>

#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/src/core/qftl_btu.h"
#include "kplat/seq.h"

std::atomic<u32> num_put_blocks;
std::atomic<s32> bd_thread_sync;
wait_queue_head_t bd_thread_sync_wq;

int bd_inc_io_count(struct pxm_bdev *bd, bool internal)
{
    bd->outstanding_io.fetch_add(1);
    if (bd->state.load() == QFTL_STATE_FORCE_SHUTDOWN && !internal)
        return -ENODEV;
    return 0;
}

void bd_dec_io_count(struct pxm_bdev *bd)
{
    if (bd->outstanding_io.fetch_sub(1) == 1 && bd->state.load() == QFTL_STATE_FORCE_SHUTDOWN)
        wake_up(&bd->drain_wq);
}

int pxm_bdev_set_force_io_error_on(struct pxm_bdev *bd)
{
    if (bd->state.load() == QFTL_STATE_READY) {
        bd->force_io_error.store(1);
        return 0;
    }
    return bd->force_io_error.load() ? -EEXIST : -EINVAL;
}

int pxm_bdev_set_force_io_error_off(struct pxm_bdev *bd)
{
    int on = 1;
    return bd->force_io_error.compare_exchange_strong(on, 0) ? 0 : -EINVAL;
}

static const u8 cleared_words[] = {0, 6, 7, 8, 10, 11, 12, 13, 14, 16, 19, 20, 21, 36, 37, 40, 41, 43, 44, 45, 47, 48};

int bdev_stats_write(struct vreg *r, u64, const char *, size_t len)
{
    struct pxm_bdev *bd = (struct pxm_bdev *)r->priv;
    num_put_blocks.store(0, std::memory_order_relaxed);
    for (u8 w : cleared_words)
        bd->stats.w[w].store(0, std::memory_order_relaxed);
    return (int)len;
}

void bdev_get_usr_stats(struct pxm_bdev *bd, u64 *rd, u64 *wr)
{
    *rd = bd->stats.w[BST_BYTES_READ_RMW].load(std::memory_order_relaxed) +
          bd->stats.w[BST_BYTES_READ].load(std::memory_order_relaxed);
    *wr = bd->stats.w[BST_BYTES_WRITTEN].load(std::memory_order_relaxed);
}

struct stat_line {
    const char *fmt;
    u8 word;
};

static const stat_line always_head[] = {
    {"Bytes Read                    : %llu\n", BST_BYTES_READ},
    {"Bytes Read RMW                : %llu\n", BST_BYTES_READ_RMW},
    {"Bytes Written                 : %llu\n", BST_BYTES_WRITTEN},
    {"Bytes Padded                  : %llu\n", BST_BYTES_PADDED},
    {"Read BIOs received            : %llu\n", BST_RD_RECEIVED},
    {"Read BIOs processed           : %llu\n", BST_RD_PROCESSED},
    {"Read BIOs failed              : %llu\n", BST_RD_FAILED},
    {"RR BIOs received              : %llu\n", BST_RR_RECEIVED},
    {"RR BIOs processed             : %llu\n", BST_RR_PROCESSED},
    {"RR BIOs failed                : %llu\n", BST_RR_FAILED},
    {"Write BIOs received           : %llu\n", BST_WR_RECEIVED},
    {"Write BIOs processed          : %llu\n", BST_WR_PROCESSED},
    {"Write BIOs failed             : %llu\n", BST_WR_FAILED},
    {"Num BIO split \t\t     : %llu\n", BST_BIO_SPLIT},
    {"Write NIOs resubmitted        : %llu\n", BST_WR_RESUBMITTED},
    {"NIO allocated                 : %llu\n", BST_NIO_ALLOC},
    {"NIO freed                     : %llu\n", BST_NIO_FREED},
};

static const stat_line cache_lines[] = {
    {"stats->cond_update_ref        : %lu\n", BST_COND_REF},
    {"stats->cond_update_success    : %lu\n", BST_COND_SUCCESS},
    {"stats->cond_update_mismatch_fail : %lu\n", BST_COND_MISMATCH},
    {"uncond update_map_failures    : %lu\n", 28},
    {"present update_map_failures   : %lu\n", 29},
    {"absent update_map_failures    : %lu\n", 30},
};

static const stat_line usb_lines[] = {
    {"usb_updated                   : %lu\n", 31},
    {"usb_update_elided             : %lu\n", 32},
    {"usb_update_permissions        : %lu\n", 33},
    {"usb_update_discarded          : %lu\n", 34},
    {"usb_update_partial_update_map : %lu\n", 35},
};

static u64 sw(const struct pxm_bdev *bd, u8 w) { return bd->stats.w[w].load(std::memory_order_relaxed); }

static void show_lines(struct seq_file *s, const struct pxm_bdev *bd, const stat_line *l, size_t n)
{
    for (size_t i = 0; i < n; i++)
        seq_printf(s, l[i].fmt, (unsigned long long)sw(bd, l[i].word));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int bdev_stats_show(struct seq_file *s, struct vreg *r, s64 *)
{
    const struct pxm_bdev *bd = (const struct pxm_bdev *)r->priv;
    show_lines(s, bd, always_head, ARRAY_SIZE(always_head));
    seq_printf(s, "Put Block count               : %u\n", num_put_blocks.load(std::memory_order_relaxed));
    const bool cache = bd->ftl && qftl_vsan_qcache_enabled(bd->ftl);
    if (cache) {
        show_lines(s, bd, cache_lines, ARRAY_SIZE(cache_lines));
        seq_printf(s, "update_map_failures\t      : %ld/%ld/%ld\n", (long)sw(bd, 28), (long)sw(bd, 29),
                   (long)sw(bd, 30));
        show_lines(s, bd, usb_lines, ARRAY_SIZE(usb_lines));
    }
    if (bd->raid) {
        seq_printf(s, "Raid bytes recovered          : %llu\n", (unsigned long long)sw(bd, BST_RAID_RECOVERED));
        seq_printf(s, "Raid bytes in bios recovered  : %llu\n", (unsigned long long)sw(bd, BST_RAID_BIO_RECOVERED));
        seq_printf(s, "Total raid15 blocks           : %lld\n", (long long)sw(bd, BST_RAID15_BLOCKS));
        seq_printf(s, "DPP bytes recovered          : %lu\n", (unsigned long)sw(bd, BST_DPP_RECOVERED));
        seq_printf(s, "DPP bytes in bios recovered  : %llu\n", (unsigned long long)sw(bd, BST_DPP_BIO_RECOVERED));
        if (cache) {
            seq_printf(s, "Read errors handled for cache by clean LBN delete (DPP): %llu\n",
                       (unsigned long long)sw(bd, BST_CACHE_DPP_DELETE));
            seq_printf(s, "Read errors handled for cache by clean LBN delete (RAID) : %llu\n",
                       (unsigned long long)sw(bd, BST_CACHE_RAID_DELETE));
        }
    }
    seq_printf(s, "Try alloc failed             : %llu\n", (unsigned long long)sw(bd, BST_TRY_ALLOC_FAILED));
    seq_printf(s, "Large IO Force commit        : %llu\n", (unsigned long long)sw(bd, BST_LARGE_IO_FC));
    seq_printf(s, "wthru submit nio free        : %lld\n", (long long)sw(bd, BST_WTHRU_NIO_FREE));
    seq_printf(s, "dw submit nio free           : %lld\n", (long long)sw(bd, BST_DW_NIO_FREE));
    seq_printf(s, "DRAM reqd                    : %llu\n", (unsigned long long)bd->dram_reqd);
    seq_printf(s, "Admin offline force commits  : %lld\n", (long long)sw(bd, BST_ADMIN_OFFLINE_FC));
    return 0;
}
#pragma GCC diagnostic pop

int init_bd(void)
{
    init_waitqueue_head(&bd_thread_sync_wq);
    bd_thread_sync.store(0);
    return 0;
}

void deinit_bd(void) {}
