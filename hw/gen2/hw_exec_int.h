/* Between the queue engine and the op executor (model-internal). */
#pragma once

#include "gen2/hw_exec.h"
#include "gen2/hw_rings.h"

#include <cstdint>
#include <mutex>
#include <vector>

struct hw_exec;

/* What a controller posts: a response word, perhaps after an error entry. */
struct hw_exec_post {
    uint16_t word = 0;
    uint16_t csum = 0;
    bool has_err = false;
    bool completion = false;    /* a request's 0x4000 */
    bool whole = false;         /* its checksum is the whole write's */
    uint32_t err[8] = {};
};

/* One insertion-pointer write's worth of ops as the engine runs it. */
struct hw_exec_batch {
    uint16_t whole = 0xFFFF;            /* over all data the write moved */
    std::vector<hw_exec_post> posts;
};

enum hw_exec_result {
    HW_EXEC_RAN,        /* the op is done (or refused) */
    HW_EXEC_HELD,       /* an erase in flight: run the same op again later */
};

hw_exec *hw_exec_create(hw_card *card, unsigned nctrl, std::mutex *lock, const hw_rings_owner &owner);
void hw_exec_destroy(hw_exec *x);
void hw_exec_register_knobs(hw_exec *x);

/* Runs one ring entry (the engine's thread, no lock held). A DMA op that ran
 * fills *dma. */
hw_exec_result hw_exec_run(hw_exec *x, unsigned ctrl, uint64_t w0, uint64_t w1, uint64_t ring_off, uint64_t doorbell,
                           hw_exec_batch *b, hw_rings_dma *dma, bool *is_dma);
/* True while the controller may run no op (paused or an erase held). */
bool hw_exec_blocked(hw_exec *x, unsigned ctrl);
/* The module controllers left reset (owner's lock may be held). */
void hw_exec_ctrl_reset(hw_exec *x, unsigned ctrl);
void hw_exec_power(hw_exec *x, bool on);
/* A post the engine wrote (error entry first when it has one). */
void hw_exec_posted(hw_exec *x, unsigned ctrl, const hw_exec_post &p);
