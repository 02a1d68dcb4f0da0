/* Stand-ins for the scheduler's live statistics while the services are
 * tested alone: the hooks record what they are given, the zone table is
 * what the test sets. */
#pragma once

#include <mutex>
#include <vector>

#include "sch/src/ndm_api.h"
#include "sch/src/nor_layout.h"

struct svc_stats_standin {
    std::mutex lock;
    struct ndm_diags_info info{};   /* what get_diags_info hands out */
    int diags_rc = 0;
    int diags_calls = 0;
    struct load {
        struct ndm_dev *dev;
        std::vector<u8> rec;        /* the record as given */
        u32 len;
    };
    std::vector<load> loads;        /* convert_nor_ndm calls */
};
extern svc_stats_standin svc_stats;

/* Fills nor_stats_hooks with the recording stand-ins and clears what they
 * recorded; remove empties the table again. */
void svc_standins_install(void);
void svc_standins_remove(void);
/* One zone per mask, in order. */
void svc_standins_set_zones(const std::vector<u64> &col_masks);

/* The card's in-memory statistics record (zeroed) and its semaphore. */
int svc_nor_stats_alloc(struct ndm_dev *dev);
void svc_nor_stats_free(struct ndm_dev *dev);
