/* The I/O pool record the scheduler sizes a zone's request pools by, from
 * the device's geometry (all sizes in bytes). */
#include "ftl/bdev/attach/bdev_iopool.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ndm/sch_helper.h"

// Derives a zone's pool sizes from its geometry, mostly as the larger or smaller of two
// candidates, and hands the filled record to the scheduler.
static void io_pool_params(const struct bdev_pool_geom *bd, struct io_struct_params *p)
{
    const s64 M = bd->max_io_bytes;
    const u64 B = bd->ftl_block, S = bd->ftl_sector, R = bd->read_block_size;
    const u64 W = bd->write_block_size, E = bd->erase_block_size;
    const u64 P = bd->rps;
    u64 X = 0;
    if (bd->raid) {
        const u64 per = (u64)bd->wb_data_blocks << bd->block_sector_shift;
        // A zero per yields 0 instead of a division by zero. With M = 1 MiB and per = 32, 2048
        // sectors round up to 64 units, which are then scaled by the shift and the raid count.
        const u64 A = per ? ((((u64)M / 512) + per - 1) / per << bd->block_sector_shift) * bd->raid * 1024 : 0;
        const u64 alt = bd->raid * 2 * P * ((u64)M / B);
        X = A > alt ? A : alt;
    }
    // One read block per 4096 bytes of M, capped: M = 1 MiB and R = 16 KiB give 4 MiB against 1
    // MiB, so 1 MiB is used.
    const u64 s1a = (u64)(M / 4096) * R, s1b = (u64)M > R ? (u64)M : R;
    p->nrm_rd_sz = s1a < s1b ? s1a : s1b;
    // Counts a whole FTL block for each 512 bytes of M, plus two more.
    const u64 s2 = (u64)M * B / 512 + 2 * B;
    p->max_rd_sz = s2 > R ? s2 : R;
    u64 s3 = R < S ? R : S;
    p->rd_iou_sz = s3 < 2 * P ? s3 : 2 * P;
    const u64 s4a = (u64)M + X, s4b = W - bd->ecc_reserved_bytes;
    p->nrm_wr_sz = p->max_wr_sz = s4a > s4b ? s4a : s4b;
    p->wr_iou_sz = bd->wb_bytes - bd->ecc_reserved_bytes;
    p->nrm_er_sz = E > (8ull << 20) ? E : 8ull << 20;
    p->other_sz = E > (64ull << 20) ? E : 64ull << 20;
    p->er_iou_sz = E;
    p->dw_dual_sz = 4 * B;
    p->dw_dual_unit = 512;
    p->max_dw_sz = p->nrm_wr_sz;
    p->dw_iou_sz = 2 * P;
    p->buf_sz = P < S ? P : S;
    p->priv_sz = sizeof(struct bd_nio_area);
    p->dflt_max_objs = -1;
}

int bdev_init_io_structures(struct ndm_zone *zone, const struct bdev_pool_geom *g)
{
    struct io_struct_params p = {};
    io_pool_params(g, &p);
    return ndm_init_io_structures(zone, &p);
}

void bdev_cleanup_io_structures(struct ndm_zone *zone) { ndm_cleanup_io_structures(zone); }
