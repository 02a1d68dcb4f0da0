/* Blocks a host write could put data in, from one allocation: its run lies
 * on one plane when the allocator says so, else half on each; the last
 * blocks of each write buffer hold its metadata and are given back. */
#pragma once

#include <cerrno>
#include <vector>

#include "ftl/src/alloc/btu_aseg.h"

/* 0 with the blocks appended to out (highest first), or the allocator's
 * error; a busy slot (-16) is asked again. */
inline int mapupd_data_blocks(struct btu_device *dev, struct btu_used_dus *used, std::vector<u32> *out)
{
    const u32 n = dev->planes * dev->d.fb_per_wb, keep = dev->d.fb_per_wb - dev->d.rsvd_fb_per_wb;
    u32 first = 0, forced = 0, flags = 0, credits = 0;
    int rc;
    do {
        rc = qftl_btu_alloc_blocks(dev, n, &first, used, ASEG_KIND_DATA, ALLOC_WTYPE_WRITE, 1, &forced, &flags,
                                   &credits, nullptr, 5);
        qftl_btu_commit_alloc(dev, used);
    } while (rc == -EBUSY);
    if (rc)
        return rc;
    const bool one = flags & ALLOC_SINGLE_PLANE;
    const u32 per = one ? n : n / dev->planes;
    for (u32 pl = one ? 1 : dev->planes; pl-- > 0;)
        for (u32 i = per; i-- > 0;) {
            const u32 b = first + pl * dev->d.blks_per_eb + i;
            if (b % dev->d.fb_per_wb < keep)
                out->push_back(b);
            else
                qftl_btu_put_blocks(dev, 1, b);
        }
    return 0;
}
