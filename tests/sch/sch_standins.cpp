/*
 * Replaces the scheduler entry with functions that log their arguments into sch_standin and return
 * scripted answers. Submission also updates the request's part counts, which standin_complete()
 * compares to decide when the request ends. Install before submitting, since installing wipes
 * earlier records.
 */
#include "sch_standins.h"

#include "kplat/atomic.h"

struct standins sch_standin;

static void rec_submit_zio(struct zio *z, u32 first, u32 nreqs, u16 count2, u8 is_first, u8 is_last, u8 do_comp)
{
    zio_count_part(z, nreqs, count2, is_first);
    if (is_last) {
        // Orders the counts before last_part, so a completion that sees the flag does not judge by
        // older counts. A part that is both first and last takes this branch.
        smp_wmb();
        WRITE_ONCE(z->last_part, 1);
    } else if (is_first) {
        z->last_part = 0;
    }
    sch_standin.calls.push_back({z, first, nreqs, count2, is_first, is_last, do_comp});
}

static void rec_aggr_submit_zio(struct zio *z, u32 first, u32 nreqs, u32 count2, u8 is_first, u8 is_last,
                                u32 do_comp, u32 *accepted)
{
    sch_standin.aggr_calls.push_back({z, first, nreqs, (u16)count2, is_first, is_last, (u8)do_comp});
    *accepted = sch_standin.aggr_accept;
}

static int scripted_wlc_fixup(struct nio *)
{
    sch_standin.wlc_calls++;
    return sch_standin.wlc_rc;
}

static void rec_force_setup(struct ndm_zone *, u32 n) { sch_standin.force_setup.push_back(n); }
static void rec_force_wake(struct ndm_zone *) { sch_standin.force_wakes++; }
static void rec_poll(struct ndm_dev *, int) { sch_standin.polls++; }

void standins_install(void)
{
    sch_standin = standins();
    sch_entry = {rec_submit_zio, rec_aggr_submit_zio, scripted_wlc_fixup, rec_force_setup, rec_force_wake, rec_poll};
}

void standins_remove(void) { sch_entry = {}; }

void standin_complete(struct zio *z, u32 n, int status)
{
    z->msc_completed = (u16)(z->msc_completed + n);
    // The first nonzero status is kept; later ones do not replace it.
    if (status && !z->sync_status)
        z->sync_status = status;
    if (!READ_ONCE(z->last_part) || z->msc_completed != z->msc_submitted)
        return;
    // Cleared before end_io runs, and z is not touched after the callback returns.
    z->in_use = 0;
    nio_end_io_t end = z->nio.end_io;
    if (end)
        end(&z->nio, z->sync_status);
}
