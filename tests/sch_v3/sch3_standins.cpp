/*
 * Answers the scheduler's calls to its services from tables that a test fills, and records what
 * the scheduler asked for so that the test can compare it. The tables are shared by the whole
 * program and outlive a test, so standin_reset has to run between tests that use them. Calls that
 * record something take the mutex, because the scheduler's threads make them at once. The
 * scripting functions, the reset and the accessors that return references take no lock, so use
 * them while those threads are quiet.
 */
#include "sch3_standins.h"

#include <cstring>
#include <mutex>

#include "ndm/ndm_api3.h"
#include "ndm/ndm_req3.h"
#include "ndm/ndm_svc3.h"
#include "sb/sb_cmd.h"

namespace {

std::map<std::tuple<u32, u32, u32, u32>, u8> marks;
std::map<std::pair<u64, u32>, std::vector<u8>> hits;
std::vector<standin_purge> purges;
std::vector<standin_order> orders;
std::vector<standin_wrdesc> wrdescs;
std::vector<standin_tobe> tobe;
std::map<std::pair<u32, u32>, u32> pe_counts;
int tobe_fail;
standin_reports reports;
u32 persists, eu_fixups;
/* The scheduler calls these from its submitting and completing threads at once. */
std::mutex mu;

// Hits only when offset and length both match: with 4096 bytes scripted at offset 0, a lookup of
// 512 bytes there misses. A hit is not used up and serves later lookups until the reset. The
// result is 1 for a hit, not a byte count.
int copy_hit(u64 off, u32 len, void *host)
{
    auto it = hits.find({off, len});
    if (it == hits.end())
        return 0;
    memcpy(host, it->second.data(), len);
    return 1;
}

} // namespace

void standin_mark_bad(u32 slice, u32 channel, u32 subchannel, u32 eb, u8 mark)
{
    marks[{slice, channel, subchannel, eb}] = mark;
}

void standin_cache_hit(u64 off, u32 len, std::vector<u8> bytes)
{
    // Short data is padded with zeros and long data cut, so copy_hit can always copy len bytes out
    // of the entry.
    bytes.resize(len);
    hits[{off, len}] = std::move(bytes);
}

// Also drops a failure still waiting in tobe_fail. References from the accessors stay valid and
// then show empty lists.
void standin_reset()
{
    marks.clear();
    hits.clear();
    purges.clear();
    orders.clear();
    wrdescs.clear();
    tobe.clear();
    pe_counts.clear();
    tobe_fail = 0;
    reports = standin_reports{};
    persists = eu_fixups = 0;
}

// The reference is to the live record: a test writes its fields directly, and the next call that
// reports them returns the new values.
standin_reports &standin_report()
{
    return reports;
}

u32 standin_persists()
{
    return persists;
}

/* The erase counts the P/E stand-in keeps, by the column's subchannel. */
u32 pemu_get_pe_count(void *, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift)
{
    // Takes no lock here, since standin_pe_count takes the mutex itself and a second lock by the
    // same thread would hang. Slice 1, channel 3, subchannel 2 give 16 + 12 + 2 = 30, the
    // fixture's abs_sch for that column.
    return standin_pe_count(slice * 16 + channel * 4 + subchannel, eb >> shift);
}

void pemu_get_stats(void *, struct ndm_pe_stats *out)
{
    *out = reports.pe;
}

// Each output must have room for 16 words, one per slice, as the whole array is copied.
void b2mu_rollup_by_slice(void *, u32 *bad, u32 *grown)
{
    memcpy(bad, reports.bad, sizeof(reports.bad));
    memcpy(grown, reports.grown, sizeof(reports.grown));
}

void device_monitor_get_diags(void *, u32 *out)
{
    memcpy(out, reports.dm, sizeof(reports.dm));
}

u32 diags_get_power_on_mins(struct ndm_dev *)
{
    return reports.power_on_mins;
}

int ndm_process_persist_request(struct ndm_dev *)
{
    std::lock_guard<std::mutex> g(mu);
    // Counted before the result is chosen, so a request that is scripted to fail counts too.
    persists++;
    return reports.persist_rc;
}

// Clears the purges and nothing else, so a test can look at one step alone while its marks and
// hits stay.
void standin_reset_purges()
{
    purges.clear();
}

const std::vector<standin_purge> &standin_purges()
{
    return purges;
}

void wbcache_eb_wbobjs_purge(struct ndm_zone *, u64 off, u32 flags, u32 eu_ctx_type)
{
    std::lock_guard<std::mutex> g(mu);
    purges.push_back({off, flags, eu_ctx_type});
}

int b2mu_isbad(void *, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift, u8 *mark)
{
    std::lock_guard<std::mutex> g(mu);
    // The shift turns the caller's block number into the erase block of the key: 300 with a shift
    // of 8 is block 1. Being in the table is what makes a block bad, so even a mark of 0 counts.
    auto it = marks.find({slice, channel, subchannel, eb >> shift});
    if (mark)
        *mark = it == marks.end() ? 0 : it->second;
    return it != marks.end();
}

int wbcache_lookup_copy(struct ndm_zone *, struct ndm_scb *, u64, u64 off, u32 len, void *host, u32, u32)
{
    return copy_hit(off, len, host);
}

int wbcache_lookup_copy_pbn(struct ndm_zone *, struct ndm_scb *, u64, struct pbn_read_req *req, u32)
{
    // Unlike the other two lookups, this one returns bytes: two entries of 512 with one scripted
    // give 512. An entry that misses leaves its host buffer untouched and does not stop the rest.
    int copied = 0;
    for (u32 i = 0; i < req->count; i++) {
        const pbn_read_ent &e = req->ent[i];
        if (copy_hit(e.off, e.len, (void *)(uintptr_t)e.host))
            copied += e.len;
    }
    return copied;
}

int wbcache_lookup_copy_pbn2(struct ndm_zone *, struct ndm_scb *, u64, u64 off, u32 len, void *host, u32, u32)
{
    return copy_hit(off, len, host);
}

const std::vector<standin_order> &standin_orders()
{
    return orders;
}

const std::vector<standin_wrdesc> &standin_wrdescs()
{
    return wrdescs;
}

void wbcache_validate_wb_alloc_order(struct ndm_zone *, struct ndm_scb *du, struct superbuf *sb, u64 split,
                                     u32 used_cols, int)
{
    std::lock_guard<std::mutex> g(mu);
    // The superbuffer is kept by address only; what a test reads through it later is its content
    // at that time.
    orders.push_back({sb, du->du_no, split, used_cols});
}

void wbcache_note_wrdesc(struct ndm_zone *, struct superbuf *sb, void *rec, u64, u32 eu_ctx_type, u64 off, u32 len,
                         void *host, int noewt)
{
    std::lock_guard<std::mutex> g(mu);
    wrdescs.push_back({sb, rec, off, len, eu_ctx_type, (u64)(uintptr_t)host, noewt});
}

const std::vector<standin_tobe> &standin_tobe_marks()
{
    return tobe;
}

// Holds for one marking only, and a second call before that marking replaces the first error.
void standin_fail_next_tobe(int err)
{
    tobe_fail = err;
}

u32 standin_pe_count(u32 abs_sch, u32 eb)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = pe_counts.find({abs_sch, eb});
    return it == pe_counts.end() ? 0 : it->second;
}

/* The manager keeps a reason in a nibble: a larger one is refused. */
int b2mu_mark_tobe_bad(void *, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 reason, u32 shift)
{
    std::lock_guard<std::mutex> g(mu);
    // A scripted failure is used up before the reason is looked at, so that call records nothing
    // and the next one is judged normally.
    if (int rc = tobe_fail) {
        tobe_fail = 0;
        return rc;
    }
    if (reason > 15) {
        printk(KERN_ERR "Invalid bb reason %d\n", (int)reason);
        return -EINVAL;
    }
    tobe.push_back({slice, channel, subchannel, eb >> shift, reason});
    return 0;
}

void b2mu_mark_bad(void *, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift)
{
    std::lock_guard<std::mutex> g(mu);
    // The mark is seen by the next b2mu_isbad and replaces one the test had set for the same
    // block.
    marks[{slice, channel, subchannel, eb >> shift}] = 1;
}

/* An erase superbuffer's counted erase commands name their column and row. */
void pemu_update_pe_count(struct ndm_zone *z, struct superbuf *sb)
{
    // The loop below has its own g, which hides this guard; the lock is still held until the
    // return.
    std::lock_guard<std::mutex> g(mu);
    // The helper's result is divided by this, so it is used as a row number: with 8192 rows to an
    // erase block, row 8200 is in block 1.
    const u32 rows_per_eb = z->dev->eb_bytes_col / z->sector_size;
    for (u32 g = 0; g < SB_GROUPS; g++)
        for (u32 i = 0; i < sb->cmd_cnt[g]; i++) {
            // Each group's commands start at their own offset in cmd, and only the first
            // cmd_cnt[g] of them are looked at.
            const superbuf_cmd &c = sb->cmd[superbuf_cnt_reg_cmd_starting_offset[g] + i];
            if (sbc_is_flash_op(&c) && sbc_lo_word(&c) == z->dev->nand_er)
                pe_counts[{sbc_abs_sch(&c), get_flash_block_from_pelorn_cmd(c.q2, z->dev) / rows_per_eb}]++;
        }
}

int wb_is_eul_page(u32 idx)
{
    // The subtraction is unsigned, so an idx below 6 wraps to a huge value and fails the first
    // test. That leaves 6, 10 and so on to 506, and 0, 4 and so on to 500; 2, 504 and 510 give 0.
    return (idx - 6 < 501 && idx % 4 == 2) || (idx <= 500 && idx % 4 == 0);
}

/* The superbuffer log is off. */
void add_sbuf_to_sb_log(struct ndm_dev *, struct superbuf *) {}

/* No write-buffer cache: nothing is cached, evicted or held unstable. */
void wbcache_setup_cacheable(struct ndm_zone *, struct ndm_scb *, struct superbuf *) {}
void wbcache_cache_data(struct ndm_zone *, struct superbuf *, void *, u32, void *) {}
void wbcache_check_evict(struct ndm_zone *, struct superbuf *) {}
int wbcache_check_erase_unstable(struct ndm_zone *, struct ndm_scb *, u32, u32)
{
    return 0;
}

// Reports success without touching the request, so a caller goes on as if the fix-up were done.
int do_eu_fixup(struct nio *)
{
    std::lock_guard<std::mutex> g(mu);
    eu_fixups++;
    return 0;
}

u32 standin_eu_fixups()
{
    return eu_fixups;
}
