/* The block device's layout of an nio's private area. Service nios use
 * only the owner; the reference counts, the request record and the
 * I/O-context copy join it with the host data paths. */
#pragma once

struct pxm_bdev;

struct bd_nio_area {
    struct pxm_bdev *bdev;
};
