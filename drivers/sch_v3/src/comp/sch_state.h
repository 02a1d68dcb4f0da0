/* The scheduler thread's state record and the per-DU read-queue entries of
 * a zone. The scheduler thread and its deferred queues fill them; the
 * completion side reads and clears what it owns here. */
#pragma once

#include <atomic>

#include "kplat/kernel.h"
#include "kplat/list.h"
#include "kplat/lock.h"

struct ndm_dev;

#define NDM_RDQ_ENTRIES 24
#define SCH_PENDING_DUS 192
#define SCH_WORK_PENDING (1ull << 32)   /* byte 4: some DU is pending */
#define SCH_WORK_COMP (1ull << 40)      /* byte 5: drain completion queues */

struct sch_state {
    struct ndm_dev *dev;
    u32 *active;                        /* submitters at work, module heap */
    std::atomic<u64> work;              /* not 0: the thread has work */
    union {
        u8 pending[SCH_PENDING_DUS];    /* one mark per DU */
        u64 pending_w[SCH_PENDING_DUS / 8];
    };
    u64 rsvd;
    std::atomic<u32> comp_wake;         /* wake the completion thread when out of work */
};

/* A DU's reads in flight: its subchannels and outstanding-read count. */
struct ndm_rdq {
    struct list_head list;
    u64 sch_mask[2];                    /* subchannels 0-63, 64-127 */
    u32 shown[2];                       /* the two values its dump line shows */
    spinlock_t lock;
    u32 owner;                          /* 0xbadc0ded when free */
    const void *owner_ra;
    u64 rsvd;
    std::atomic<u32> outstanding;
};
