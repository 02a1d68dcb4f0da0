#include "sch3_standins.h"

#include <cstring>

#include "ndm/ndm_api3.h"
#include "ndm/ndm_req3.h"
#include "ndm/ndm_svc3.h"

namespace {

std::map<std::tuple<u32, u32, u32, u32>, u8> marks;
std::map<std::pair<u64, u32>, std::vector<u8>> hits;
std::vector<standin_purge> purges;
std::vector<standin_order> orders;
std::vector<standin_wrdesc> wrdescs;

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
    bytes.resize(len);
    hits[{off, len}] = std::move(bytes);
}

void standin_reset()
{
    marks.clear();
    hits.clear();
    purges.clear();
    orders.clear();
    wrdescs.clear();
}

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
    purges.push_back({off, flags, eu_ctx_type});
}

int b2mu_isbad(void *, u32 slice, u32 channel, u32 subchannel, u32 eb, u32 shift, u8 *mark)
{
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
    orders.push_back({sb, du->du_no, split, used_cols});
}

void wbcache_note_wrdesc(struct ndm_zone *, struct superbuf *sb, void *rec, u64, u32 eu_ctx_type, u64 off, u32 len,
                         void *host, int noewt)
{
    wrdescs.push_back({sb, rec, off, len, eu_ctx_type, (u64)(uintptr_t)host, noewt});
}
