/* The I/O requests the in-process end-to-end tests submit: one unit over
 * one page-aligned buffer, held as a pool object holds it. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sch/src/ndm_api.h"

/* One I/O request as a pool object holds it: one unit, one buffer. */
struct flow_io {
    static constexpr u32 max_reqs = 8;
    struct iopool pool {};
    struct zio z {};
    struct iounit iou {};
    struct iodesc iod {};
    struct msc_req rq[max_reqs] {};
    u8 *buf = nullptr;
    u32 len = 0;

    flow_io(struct ndm_zone *zone, u32 op, u64 offset, u32 length, u32 nio_flags, u32 iou_flags)
    {
        snprintf(pool.name, sizeof(pool.name), "ztcsch_a0_flow");
        pool.store = MSC_STORE_INLINE;
        z.zone = zone;
        z.pool = &pool;
        z.msc_storage.a.arr = rq;
        z.msc_storage.a.cnt = sizeof(struct msc_req);
        z.max_iounits = z.max_iodescs = 1;
        z.max_msc_reqs = max_reqs;
        z.sync_io_waitq_idx = NDM_SYNC_WAITQS;
        z.nio.op = op;
        z.nio.flags = nio_flags;
        z.nio.iou = &iou;
        z.nio.iodesc = &iod;
        z.nio.wlc_type = -1;
        z.nio.cnt = 1;
        z.nio.end_io = [](struct nio *, int) {};
        INIT_LIST_HEAD(&z.poll_link);
        len = length;
        /* page-aligned: direct DMA takes it */
        buf = static_cast<u8 *>(aligned_alloc(4096, (length + 4095) & ~4095u));
        memset(buf, 0xA5, length);
        iou.offset = offset;
        iou.len = (s32)length;
        iou.flags = iou_flags;
        iou.iodesc = &iod;
        iou.comp_word = 0xFFFF;
        iod.addr = (u64)(uintptr_t)buf;
        iod.len = (s32)length;
    }
    ~flow_io() { free(buf); }
};
