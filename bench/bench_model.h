/* The card model's own cost of moving request bytes: each slice page of
 * each read block, out of (read) or into (seed) its NAND image, with
 * nothing of the stack in between. Seeding overwrites what the stack wrote:
 * measure it last. */
#pragma once

#include <utility>
#include <vector>

#include "bench_report.h"

struct hw_card;
struct ndm_dev;
struct ndm_zone;

/* A read block of the zone: its DU and block number. */
using model_block = std::pair<u32, u32>;

/* The read block at a zone offset, appended to blocks; false: none there. */
bool model_block_at(struct ndm_zone *zn, u64 zone_off, std::vector<model_block> *blocks);

/* Requests of per_req read blocks each, over blocks in turn, for secs. */
phase_result model_copy(hw_card *card, const struct ndm_dev *cd, const struct ndm_zone *zn,
                        const std::vector<model_block> &blocks, u64 per_req, bool write, double secs);
