/* What the services tests give a bare card record in place of the card
 * initialisation: the NOR statistics buffer cut as the card record cuts it,
 * and a stored configuration that names the zones a test asks for. */
#pragma once

#include <vector>

#include "sch/src/ndm_api.h"
#include "sch/src/nor_layout.h"

/* The statistics buffer (zeroed) and its semaphore. */
int svc_nor_stats_alloc(struct ndm_dev *dev);
void svc_nor_stats_free(struct ndm_dev *dev);

/* Points dev's configuration area at img, a zeroed area holding one stored
 * zone per slice mask (bi 8, rps 512), and marks it valid. img must
 * outlive the use. */
void svc_seed_stored_zones(struct ndm_dev *dev, std::vector<u8> &img, const std::vector<u64> &slice_masks);
