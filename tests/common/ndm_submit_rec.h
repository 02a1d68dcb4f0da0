/* A recorder of what callers hand to the scheduler's submission
 * (ndm_submit_io and ndm_submit_partial_io), for in-process tests that link
 * the scheduler: while one lives, each part is kept with its request's op
 * and flags and the units it covers. One at a time. */
#pragma once

#include <mutex>
#include <vector>

#include "ndm/submit.h"

struct ndm_rec_unit {
    u64 offset;
    s32 len;
    u32 flags;
    u8 skip_slice_mask[2];
};

struct ndm_rec_part {
    const struct nio *io;           /* for matching only: it may be gone */
    u32 op;
    u32 flags;
    u32 no_comp_work;
    u32 first, count;               /* the units of this part */
    bool is_first_submit, is_last_submit;
    std::vector<ndm_rec_unit> units;
};

class ndm_submit_recorder {
public:
    ndm_submit_recorder()
    {
        std::lock_guard<std::mutex> g(mu());
        active() = this;
        ndm_submit_rec_hook.store(record);
    }
    ~ndm_submit_recorder()
    {
        ndm_submit_rec_hook.store(nullptr);
        std::lock_guard<std::mutex> g(mu());
        active() = nullptr;
    }
    ndm_submit_recorder(const ndm_submit_recorder &) = delete;
    ndm_submit_recorder &operator=(const ndm_submit_recorder &) = delete;

    std::vector<ndm_rec_part> parts()
    {
        std::lock_guard<std::mutex> g(mu());
        return parts_;
    }
    /* The parts of requests of this op. */
    std::vector<ndm_rec_part> parts_of(u32 op)
    {
        std::vector<ndm_rec_part> out;
        for (ndm_rec_part &p : parts())
            if (p.op == op)
                out.push_back(std::move(p));
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        parts_.clear();
    }

private:
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static ndm_submit_recorder *&active()
    {
        static ndm_submit_recorder *a;
        return a;
    }
    static void record(const struct nio *io, u32 no_comp_work, u32 first, u32 count, u8 is_first_submit,
                       u8 is_last_submit)
    {
        ndm_rec_part p{io, io->op, io->flags, no_comp_work, first, count, is_first_submit != 0, is_last_submit != 0,
                       {}};
        /* A part beyond the request's units is the submission's to refuse. */
        for (u64 i = first; io->iou && i < (u64)first + count && i < (u64)(s64)io->cnt; i++) {
            const struct iounit &u = io->iou[i];
            p.units.push_back({u.offset, u.len, u.flags, {u.skip_slice_mask[0], u.skip_slice_mask[1]}});
        }
        std::lock_guard<std::mutex> g(mu());
        if (active())
            active()->parts_.push_back(std::move(p));
    }
    std::vector<ndm_rec_part> parts_;
};
