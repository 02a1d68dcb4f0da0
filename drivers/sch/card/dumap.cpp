/* The card's DU map: static package tables and the dynamic layout rule. */
#include "sch/card/dumap.h"

#include <cerrno>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "ndm/ndm_api.h"
#include "port/src/module/port_api.h"
#include "sch/card/zone_state.h"

/* Zone 0 of both package tables: 18 DUs of (meta slice, channel,
 * subchannel, row) columns; group w holds DUs w, w + 6 and w + 12. */
#define C(m, c, s) {m, c, s, 0}
// Lays a zone's DUs out over NAND columns and shares the channel SRAM between reads and writes.
// For each zone, dumap_build splits the SRAM, fills the map from a static package table or by the
// dynamic rule, links MSCBs to write groups and then gives each DU column a write block. That
// order matters: the dynamic rule sizes its groups from the write area, and the block assignment
// walks the finished groups. Results live in the zone entries of one struct dumap, and
// ndm_dumap_build_zone copies the counts, offsets and per-DU values into the zone.
#define PKG18_ZONE0_COLS                                                   \
    {                                                                      \
        {C(0, 0, 0), C(1, 0, 0), C(2, 0, 0), C(0, 0, 3)},                  \
        {C(3, 0, 0), C(4, 0, 0), C(5, 0, 0), C(3, 0, 3)},                  \
        {C(0, 1, 0), C(1, 1, 0), C(2, 1, 0), C(0, 1, 3)},                  \
        {C(3, 1, 0), C(4, 1, 0), C(5, 1, 0), C(3, 1, 3)},                  \
        {C(0, 2, 0), C(1, 2, 0), C(2, 2, 0), C(0, 2, 3)},                  \
        {C(3, 2, 0), C(4, 2, 0), C(5, 2, 0), C(3, 2, 3)},                  \
        {C(0, 0, 1), C(1, 0, 1), C(2, 0, 1), C(1, 0, 3)},                  \
        {C(3, 0, 1), C(4, 0, 1), C(5, 0, 1), C(4, 0, 3)},                  \
        {C(0, 1, 1), C(1, 1, 1), C(1, 1, 3), C(2, 1, 1)},                  \
        {C(3, 1, 1), C(4, 1, 1), C(4, 1, 3), C(5, 1, 1)},                  \
        {C(0, 2, 1), C(1, 2, 1), C(1, 2, 3), C(2, 2, 1)},                  \
        {C(3, 2, 1), C(4, 2, 1), C(4, 2, 3), C(5, 2, 1)},                  \
        {C(0, 0, 2), C(1, 0, 2), C(2, 0, 2), C(2, 0, 3)},                  \
        {C(3, 0, 2), C(4, 0, 2), C(5, 0, 2), C(5, 0, 3)},                  \
        {C(0, 1, 2), C(1, 1, 2), C(2, 1, 2), C(2, 1, 3)},                  \
        {C(3, 1, 2), C(4, 1, 2), C(5, 1, 2), C(5, 1, 3)},                  \
        {C(0, 2, 2), C(1, 2, 2), C(2, 2, 2), C(2, 2, 3)},                  \
        {C(3, 2, 2), C(4, 2, 2), C(5, 2, 2), C(5, 2, 3)},                  \
    }
// Each group covers three meta slices of one channel on subchannels 0 to 3 exactly once. DUs 0, 6
// and 12 take subchannels 0, 1 and 2 of slices 0 to 2, and their remaining columns are subchannel
// 3 of slices 0, 1 and 2. The six groups together use 72 distinct columns, so an edit to one row
// must not reuse another row's column.
#define PKG18_ZONE0_WRGS {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 16}, {5, 11, 17}}
#define PKG18_ZONE0_WRG_NDUS {3, 3, 3, 3, 3, 3}

const struct dumap_mapping mappings[DUMAP_NUM_MAPPINGS] = {
    {"18pkg_sl12_bi8", 1, 0, 1, 4, 12, 3, 1, 0, 4, 18, 6,
     {PKG18_ZONE0_COLS}, {PKG18_ZONE0_WRGS}, {PKG18_ZONE0_WRG_NDUS}},
    {"18pkg_sl12_bi8_2y", 1, 0, 1, 4, 12, 3, 0, 0, 5, 18, 6,
     {PKG18_ZONE0_COLS}, {PKG18_ZONE0_WRGS}, {PKG18_ZONE0_WRG_NDUS}},
};

#undef C

// The table layout is pinned at build time: adding or resizing a member ahead of these offsets
// stops the build.
static_assert(offsetof(struct dumap_mapping, du_map_ver) == 52);
static_assert(offsetof(struct dumap_mapping, du_cols) == 96);
static_assert(sizeof(struct dumap_static_col) == 16);

// Lists the card's meta channels by controller, then channel, then meta slice, so neighbouring
// entries usually differ in slice. One controller with 6 slices and 3 channels gives 18 entries, 0
// to 5 being channel 0. mcb_attempt relies on this order when it spreads columns. Entries past
// DUMAP_MAX_MCH are dropped.
u32 ndm_dumap_fill_mch(struct dumap *dm, const struct nemi_nand_params *p)
{
    u32 n = 0, base = 0;
    u32 chans = p->channels_per_slice < 4 ? p->channels_per_slice : 4;

    /* A channel the card lacks would hand MCBs columns that do not exist. */
    for (u32 c = 0; c < p->num_controllers && c < NAND_MAX_FC; c++) {
        u32 nm = p->controllers[c].num_meta_slices;
        for (u32 ch = 0; ch < chans; ch++) {
            for (u32 m = 0; m < nm && n < DUMAP_MAX_MCH; m++) {
                dm->mch[n].abs_msl = base + m;
                dm->mch[n].msl = m;
                dm->mch[n].chan = ch;
                dm->mch[n].ctrl_idx = c;
                n++;
            }
        }
        // Absolute slice numbers run on across controllers: after a first controller with 6
        // slices, slice 0 of the second is absolute slice 6.
        base += nm;
    }
    dm->num_mch = n;
    return n;
}

// Returns null when memory runs out. The mapping is kept as a pointer, so it must outlive the map;
// null there leaves the choice to the device's own mapping or the dynamic rule.
struct dumap *ndm_dumap_alloc(const struct nemi_nand_params *p, u32 num_zones,
                              const struct dumap_mapping *mapping)
{
    struct dumap *dm = static_cast<struct dumap *>(vzalloc(sizeof(*dm)));
    if (!dm)
        return nullptr;
    ndm_dumap_fill_mch(dm, p);
    dm->num_zones = num_zones;
    dm->mapping = mapping;
    // The zones share the one table inside dm, so it needs no freeing of its own.
    for (u32 z = 0; z < DUMAP_MAX_ZONES; z++)
        dm->zones[z].mch_tbl = dm->mch;
    return dm;
}

// Accepts null. A zone built from this map points into it through dmz, so that pointer dies here
// too.
void ndm_dumap_free(struct dumap *dm)
{
    if (dm)
        vfree(dm);
}

// Splits one channel's SRAM into a read area and a write area and stores their offsets. Fails with
// -ENOMEM when the write area could not hold one write page, or two with a plane shift of 1.
int dumap_reserve_sram(const struct dumap_zone_in *in, struct dumap_zone *zb)
{
    const struct nemi_nand_params *p = in->params;
    u32 wps = p->write_page_size;
    bool v2 = nemi_nand_is_v2(p);
    u32 r = in->rd_sram_per_sch * p->subchannels_per_channel;

    // Here the write area follows the read area, and rounding up starts it on a page boundary.
    // With 16384-byte pages, 40000 read bytes become 49152.
    if (!v2 && wps)
        r = (r + wps - 1) / wps * wps;
    u32 avail = p->sram_block_size * p->sram_blocks_per_channel;
    u32 need = r + (wps << in->plane_shift);
    if (need > avail) {
        PXM_ERR(in->dctrl, "SCH Init failed due to insufficient SRAM(Bytes needed=%u Bytes avail=%u).", need,
                avail);
        return -ENOMEM;
    }
    zb->wr_sram_bytes = avail - r;
    // On v2 the write area comes first at offset 0, so the read size needs no rounding.
    if (v2) {
        zb->wr_sram_off = 0;
        zb->rd_sram_off = zb->wr_sram_bytes;
    } else {
        zb->rd_sram_off = 0;
        zb->wr_sram_off = r;
    }
    return 0;
}

// The map builders append through counters such as ndus and nmscbs, so a rebuild has to start from
// zero. The SRAM split and the meta-channel table were set earlier and are left alone.
static void clear_entries(struct dumap_zone *zb)
{
    memset(zb->dus, 0, sizeof(zb->dus));
    memset(zb->mscbs, 0, sizeof(zb->mscbs));
    memset(zb->wrgs, 0, sizeof(zb->wrgs));
    memset(zb->mcbs, 0, sizeof(zb->mcbs));
}

// Row is left out on purpose: DUs on different rows of the same slice, channel and subchannel
// count as sharing a column.
static bool col_eq(const struct dumap_col *a, const struct dumap_col *b)
{
    return a->abs_msl == b->abs_msl && a->chan == b->chan && a->schan == b->schan;
}

// Copies a package table into the zone, then derives the MSCBs and groups from it. An error can
// leave the zone half filled, so the entries are usable only after a return of 0.
int dumap_static_map(const struct dumap_zone_in *in, const struct dumap_mapping *m, struct dumap_zone *zb)
{
    const struct nemi_nand_params *p = in->params;
    u32 tz = in->phys_idx;
    u32 ncols = in->mbi < DUMAP_COLS ? in->mbi : DUMAP_COLS;

    if (tz >= DUMAP_MAX_ZONES || m->dus_per_zone > DUMAP_MAX_DUS || m->wrgs_per_zone > DUMAP_MAX_WRGS)
        return -EINVAL;
    clear_entries(zb);
    zb->num_dus = m->dus_per_zone;

    for (u32 u = 0; u < zb->num_dus; u++) {
        const struct dumap_static_col *sc = m->du_cols[tz][u];
        struct dumap_du *du = &zb->dus[u];
        u32 c = 0;
        // Finds the controller whose mask holds the DU's first slice. The test against 64 comes
        // first because a larger shift would be undefined. The other columns are not looked up, so
        // a table row must stay on one controller.
        while (sc[0].msl < 64 && c < p->num_controllers && c < NAND_MAX_FC &&
               !(p->controllers[c].abs_meta_mask >> sc[0].msl & 1))
            c++;
        if (sc[0].msl >= 64 || c >= p->num_controllers || c >= NAND_MAX_FC) {
            PXM_ERR(in->zctrl, "Invalid msl %d in static table.", sc[0].msl);
            return -EINVAL;
        }
        // Turns absolute slices into controller-relative ones: with mask 0x38 the lowest slice is
        // 3, so absolute slice 4 becomes 1. The search above found a set bit, so the mask is not
        // zero.
        u32 lowest = __builtin_ctzll(p->controllers[c].abs_meta_mask);
        du->ctrl_idx = c;
        du->ctrl = p->controllers[c].ctrl;
        for (u32 k = 0; k < ncols; k++) {
            du->cols[k].abs_msl = sc[k].msl;
            du->cols[k].msl = sc[k].msl - lowest;
            du->cols[k].chan = sc[k].chan;
            du->cols[k].schan = sc[k].schan;
            du->cols[k].row = m->wow ? sc[k].row : 0;
        }
    }

    /* DUs sharing a column share an MSCB. */
    zb->num_mscbs = 0;
    for (u32 u = 0; u < zb->num_dus; u++) {
        // Only the DU's first column is compared, but against all used columns of the DUs already
        // in each MSCB. The 18-DU table repeats no column, so it ends with 18 MSCBs of one DU
        // each.
        const struct dumap_col *c0 = &zb->dus[u].cols[0];
        u32 ms = 0;
        for (; ms < zb->num_mscbs; ms++) {
            const struct dumap_mscb *mb = &zb->mscbs[ms];
            bool hit = false;
            for (u32 i = 0; i < mb->ndus && !hit; i++)
                for (u32 k = 0; k < ncols && !hit; k++)
                    hit = col_eq(&zb->dus[mb->dus[i]].cols[k], c0);
            if (hit)
                break;
        }
        struct dumap_mscb *mb = &zb->mscbs[ms];
        // The search ran off the end, so a new MSCB is opened, with its controller taken from its
        // first DU.
        if (ms == zb->num_mscbs) {
            zb->num_mscbs++;
            mb->ctrl_idx = zb->dus[u].ctrl_idx;
            mb->ctrl = zb->dus[u].ctrl;
        }
        mb->dus[mb->ndus++] = u;
    }

    zb->num_wrgs = m->wrgs_per_zone;
    for (u32 w = 0; w < zb->num_wrgs; w++) {
        u32 cnt = m->wrg_ndus[tz][w];
        struct dumap_wrg *wg = &zb->wrgs[w];
        if (cnt > DUMAP_MAX_STATIC_WRG_DUS) {
            PXM_ERR(in->zctrl, "Static dumap table has invalid number of DUs(wrgnum=%d, cnt=%d, max=%d)", w, cnt,
                    DUMAP_MAX_STATIC_WRG_DUS);
            return -EINVAL;
        }
        for (u32 i = 0; i < cnt; i++) {
            u32 u = m->wrg_dus[tz][w][i];
            if (u >= zb->num_dus) {
                PXM_ERR(in->zctrl, "Static dumap table has invalid DU index(wrgnum=%d, du=%d, max=%d)", w, u,
                        zb->num_dus);
                return -EINVAL;
            }
            wg->dus[i] = u;
            // The back link, which dumap_link_wrg_mscbs and the zone copy read later.
            zb->dus[u].wrg = w;
        }
        wg->ndus = cnt;
        /* The group's own controller, not the zone's first DU's. */
        if (cnt)
            wg->ctrl_idx = zb->dus[wg->dus[0]].ctrl_idx;
    }
    // A static layout has no MCBs, and the zeros keep counts of an earlier dynamic build from
    // showing through.
    zb->num_mcbs = 0;
    zb->mscbs_per_mcb = 0;
    zb->dus_per_mcb = 0;
    zb->wrgs_per_mcb = 0;
    return 0;
}

/* One attempt to fill an MCB from controller c: up to two passes over the
 * meta-channel table, the first wanting distinct meta slices. Returns 1 on
 * mbi columns, 0 when short, -1 when a pass finds nothing available. */
static int mcb_attempt(const struct dumap_zone_in *in, const struct dumap_mch *tbl, u32 n, bool *avail,
                       struct dumap_mcb *mcb, u32 c)
{
    const struct nemi_nand_params *p = in->params;
    u32 ncols = 0;

    for (int pass = 0; pass < 2; pass++) {
        bool cand[DUMAP_MAX_MCH];
        u32 ncand = 0;
        int lowest = -1;
        for (u32 i = 0; i < n; i++) {
            cand[i] = avail[i];
            if (avail[i]) {
                ncand++;
                if (lowest < 0)
                    lowest = static_cast<int>(i);
            }
        }
        // Nothing is left on any controller, so the -1 also ends the caller's loop over
        // controllers.
        if (lowest < 0)
            return -1;
        u32 i = static_cast<u32>(lowest);
        while (ncols < in->mbi && ncand) {
            // Past the end, the walk resumes at the first entry not yet looked at in this pass.
            // ncand is above zero here, so there is one to find.
            if (i >= n) {
                i = 0;
                while (!cand[i])
                    i++;
            }
            const struct dumap_mch *e = &tbl[i];
            // The second pass drops the distinct-slice condition. With two slices on the
            // controller and mbi 4, the first pass can take two columns and the second has to
            // supply the rest.
            bool q = avail[i] && e->ctrl_idx == c && e->abs_msl < 64 && (in->msl_mask >> e->abs_msl & 1) &&
                     (pass || !(mcb->msl_mask >> e->abs_msl & 1));
            // An entry counts once per pass whether it qualifies or not, which is what ends the
            // loop when too few fit.
            if (cand[i]) {
                cand[i] = false;
                ncand--;
            }
            if (!q) {
                i++;
                continue;
            }
            mcb->cols[ncols++] = *e;
            mcb->msl_mask |= 1ull << e->abs_msl;
            // The slice pair comes from a table of NAND_MAX_META_SLICES entries, so higher slices
            // leave slice_mask as it is.
            if (e->abs_msl < NAND_MAX_META_SLICES) {
                mcb->slice_mask |= 1ull << p->meta_slices[e->abs_msl].first;
                mcb->slice_mask |= 1ull << p->meta_slices[e->abs_msl].second;
            }
            avail[i] = false;
            // Skipping a neighbour leaves it for a later MCB. With 6 slices, 3 channels and mbi 3
            // on one controller, the first MCB takes entries 0, 2 and 4 and the second 1, 3 and 5.
            i += 2;
        }
        if (ncols == in->mbi)
            return 1;
    }
    return 0;
}

// Builds MCBs of mbi meta channels and deals the DUs over them. Example: 6 slices, 3 channels and
// mbi 3 give 18 meta channels and 6 MCBs; 24 DUs in mode 1 then give 4 MSCBs per MCB, 24 in all.
// Needs wr_sram_bytes from dumap_reserve_sram.
int dumap_dynamic_map(const struct dumap_zone_in *in, struct dumap_zone *zb)
{
    const struct nemi_nand_params *p = in->params;
    const struct dumap_mch *tbl = zb->mch_tbl;
    u32 n = tbl ? zb->mch_n : 0;
    u32 mbi = in->mbi;
    u32 m_ch = p->channels_per_slice * __builtin_popcountll(in->msl_mask);

    if (!mbi || m_ch % mbi) {
        PXM_ERR(in->zctrl, "MCB needs metachannels to be a factor of mbi(%d), but found %d mchs", mbi, m_ch);
        return -EINVAL;
    }
    u32 k_n = m_ch / mbi;
    u32 mode = in->mode ? in->mode : 1;
    // The guard on k_n avoids a division by zero when the slice mask is empty. Too few DUs for one
    // MSCB per MCB gives 0, which the next check rejects.
    u32 s_n = k_n ? in->num_dus / mode / k_n : 0;
    if (!k_n || k_n > DUMAP_MAX_MCBS || mbi > DUMAP_COLS || !s_n || in->num_dus > DUMAP_MAX_DUS ||
        s_n * k_n > DUMAP_MAX_MSCBS || !p->num_controllers)
        return -EINVAL;

    clear_entries(zb);
    zb->num_dus = in->num_dus;
    zb->num_mcbs = k_n;
    zb->mscbs_per_mcb = s_n;
    zb->dus_per_mcb = mode * s_n;
    zb->num_mscbs = s_n * k_n;
    // The number of page spans the write area holds caps the groups per MCB; a span is two pages
    // with a plane shift of 1.
    u32 g_n = zb->wr_sram_bytes / (p->write_page_size << in->plane_shift);
    if (g_n > zb->dus_per_mcb)
        g_n = zb->dus_per_mcb;
    /* A write group holds at least one MSCB. */
    if (g_n > s_n)
        g_n = s_n;
    if (!g_n)
        return -EINVAL;
    zb->wrgs_per_mcb = g_n;
    zb->num_wrgs = k_n * g_n;

    bool avail[DUMAP_MAX_MCH];
    for (u32 i = 0; i < n; i++)
        avail[i] = true;
    u32 start = 0, g = 0;
    for (u32 k = 0; k < k_n; k++) {
        struct dumap_mcb *mcb = &zb->mcbs[k];
        mcb->msl_mask = 0;
        mcb->slice_mask = 0;
        bool any = false;
        for (u32 i = 0; i < n; i++)
            any |= avail[i];
        // Also the way out when the zone has no meta-channel table, since n is then 0.
        if (!any)
            return -ENOMEM;
        int ok = 0;
        u32 c = 0;
        for (u32 t = 0; t < p->num_controllers && ok == 0; t++) {
            // Each MCB starts its search one controller further on, which spreads them: with two
            // controllers the first tries 0 then 1, the second 1 then 0.
            c = (start + t) % p->num_controllers;
            ok = mcb_attempt(in, tbl, n, avail, mcb, c);
        }
        if (ok != 1) {
            PXM_ERR(in->zctrl, "MCB:%d initailization failed.", k);
            return -ENOMEM;
        }
        mcb->ctrl_idx = c;
        mcb->ctrl = c < NAND_MAX_FC ? p->controllers[c].ctrl : nullptr;
        // At least 1, because g_n was capped at s_n; the slot loop below divides by it.
        u32 m = s_n / g_n;
        if (m > DUMAP_MAX_WRG_MSCBS) {
            PXM_ERR(in->zctrl, "Invalid number of mscb in wrgrp(cnt=%d, max=%d)", m, DUMAP_MAX_WRG_MSCBS);
            return -EINVAL;
        }
        /* An MCB has a slot per subchannel, four at most. */
        if (s_n > 4) {
            PXM_ERR(in->zctrl, "Invalid number of subchannel slots in mcb(cnt=%d, max=%d)", s_n, 4);
            return -EINVAL;
        }
        /* Slots past G x m join the MCB's last group. */
        for (u32 s = 0; s < 4; s++) {
            // With 4 MSCBs and 3 groups, m is 1: slots 0, 1 and 2 get groups 0, 1 and 2, and slot
            // 3 falls back to group 2.
            u32 j = s / m;
            mcb->slot_wrg[s] = g + (j < g_n ? j : g_n - 1);
        }
        g += g_n;
        start = (start + 1) % p->num_controllers;
    }

    // Even subchannels first, then odd: 0, 2, 1, 3 for four. With two groups per MCB, an MCB's
    // successive DUs then alternate between groups. The limit of 4 checked above keeps the array
    // in bounds.
    u32 order[4], no = 0;
    for (u32 x = 0; x < s_n; x += 2)
        order[no++] = x;
    for (u32 x = 1; x < s_n; x += 2)
        order[no++] = x;

    for (u32 u = 0; u < zb->num_dus; u++) {
        // DUs go round the MCBs first and change subchannel after each full round. With 6 MCBs and
        // 4 subchannels, DU 7 lands on MCB 1, subchannel 2.
        u32 k = u % k_n;
        u32 x = order[(u / k_n) % s_n];
        const struct dumap_mcb *mcb = &zb->mcbs[k];
        struct dumap_du *du = &zb->dus[u];
        for (u32 c = 0; c < mbi; c++) {
            du->cols[c].abs_msl = mcb->cols[c].abs_msl;
            du->cols[c].msl = mcb->cols[c].msl;
            du->cols[c].chan = mcb->cols[c].chan;
            du->cols[c].schan = x;
            // The row rises once each MSCB has had a DU: with 24 MSCBs, DU 24 shares DU 0's
            // columns on row 1.
            du->cols[c].row = u / zb->num_mscbs;
        }
        du->wrg = mcb->slot_wrg[x];
        // An MCB's MSCBs sit side by side, so MCB 2 with 4 of them owns entries 8 to 11.
        struct dumap_mscb *mb = &zb->mscbs[k * s_n + x];
        mb->ctrl_idx = mcb->ctrl_idx;
        mb->ctrl = mcb->ctrl;
        mb->dus[mb->ndus++] = u;
        struct dumap_wrg *wg = &zb->wrgs[du->wrg];
        wg->dus[wg->ndus++] = u;
        wg->ctrl_idx = mb->ctrl_idx;
    }
    return 0;
}

// Appends each MSCB to the write group of its first DU, so DUs sharing an MSCB are expected to
// share a group. Run it once after a map is built; a second run without clearing would add the
// entries twice.
void dumap_link_wrg_mscbs(struct dumap_zone *zb)
{
    for (u32 ms = 0; ms < zb->num_mscbs; ms++) {
        const struct dumap_mscb *mb = &zb->mscbs[ms];
        if (!mb->ndus)
            continue;
        u32 w = zb->dus[mb->dus[0]].wrg;
        if (w >= DUMAP_MAX_WRGS)
            continue;
        struct dumap_wrg *wg = &zb->wrgs[w];
        wg->mscbs[wg->nmscbs++] = ms;
    }
}

// Scratch state for the block assignment, indexed by absolute slice, channel and block.
struct wrsram_ctx {
    // Blocks used by groups already finished, closed to later groups.
    u8 owned[DUMAP_SRAM_MSLS][DUMAP_SRAM_CHANS][DUMAP_SRAM_BLKS];
    // Blocks held by the DU in hand, so two of its columns on one meta channel get different
    // blocks.
    u8 taken[DUMAP_SRAM_MSLS][DUMAP_SRAM_CHANS][DUMAP_SRAM_BLKS];
    // How many times the current group has handed out each block.
    u8 uses[DUMAP_SRAM_MSLS][DUMAP_SRAM_CHANS][DUMAP_SRAM_BLKS];
};
static_assert(sizeof(struct wrsram_ctx) == 576);

// Gives each DU column the lowest write block that no earlier group owns and no other column of
// the same DU holds. DUs of one group may share blocks.
int populate_mdb_wr_sram_info(const struct dumap_zone_in *in, struct dumap_zone *zb, u32 nblks)
{
    struct wrsram_ctx *ctx = static_cast<struct wrsram_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
    u32 span = 1u << in->plane_shift;
    u32 ncols = in->mbi < DUMAP_COLS ? in->mbi : DUMAP_COLS;
    /* The scan covers the zone's blocks, and never more than the descriptors hold. */
    u32 limit = nblks < DUMAP_SRAM_BLKS ? nblks : DUMAP_SRAM_BLKS;

    if (!ctx) {
        PXM_ERR(in->zctrl, "Memory allocation for %lu bytes failed wrsram init ctx.",
                static_cast<unsigned long>(sizeof(*ctx)));
        return -ENOMEM;
    }
    for (u32 w = 0; w < zb->num_wrgs; w++) {
        const struct dumap_wrg *wg = &zb->wrgs[w];
        // Two passes make larger groups on three-channel slices prefer unused blocks, then blocks
        // used once. In group {0, 6, 12} with 3 blocks and no plane shift, slice 0 of channel 0
        // gives DU 0 blocks 0 and 1, DU 6 block 2, and DU 12 block 0 again.
        u32 passes = (in->params->channels_per_slice == 3 && wg->ndus > 2) ? 2 : 1;
        for (u32 i = 0; i < wg->ndus; i++) {
            struct dumap_du *du = &zb->dus[wg->dus[i]];
            for (u32 c = 0; c < ncols; c++) {
                u32 q = du->cols[c].abs_msl, h = du->cols[c].chan;
                int b = -1;
                /* An out-of-range descriptor ends the scan as if no block were free. */
                if (q < DUMAP_SRAM_MSLS && h < DUMAP_SRAM_CHANS) {
                    for (u32 pass = 0; pass < passes && b < 0; pass++)
                        for (u32 blk = 0; blk < limit && b < 0; blk++)
                            if (!ctx->owned[q][h][blk] && !ctx->taken[q][h][blk] &&
                                (passes == 1 || ctx->uses[q][h][blk] <= pass))
                                b = static_cast<int>(blk);
                }
                // The whole span must fit: with a span of 2 and a limit of 5, block 4 is refused.
                if (b < 0 || b + span > limit) {
                    PXM_ERR(in->zctrl, "No free WR Sram blk found.");
                    kfree(ctx);
                    return -EINVAL;
                }
                du->wr_sram_blk[c] = static_cast<u32>(b);
                // Blocks are claimed in whole spans starting from 0, so the lowest free block is
                // the start of a free span.
                for (u32 j = 0; j < span; j++) {
                    ctx->taken[q][h][b + j] = 1;
                    ctx->uses[q][h][b + j]++;
                }
            }
            // Forgetting the DU's own claims is what lets the next DU of the group share its
            // blocks.
            memset(ctx->taken, 0, sizeof(ctx->taken));
        }
        // Only now does the group's use become ownership; doing it per DU would stop sharing
        // inside the group.
        for (u32 q = 0; q < DUMAP_SRAM_MSLS; q++)
            for (u32 h = 0; h < DUMAP_SRAM_CHANS; h++)
                for (u32 blk = 0; blk < DUMAP_SRAM_BLKS; blk++)
                    if (ctx->uses[q][h][blk])
                        ctx->owned[q][h][blk] = 1;
        memset(ctx->uses, 0, sizeof(ctx->uses));
    }
    kfree(ctx);
    return 0;
}

int dumap_build(const struct dumap_zone_in *in, struct dumap *dm, u32 *wr_sram_blks)
{
    const struct nemi_nand_params *p = in->params;
    // Checked before the index is used to reach the zone entry.
    if (in->phys_idx >= DUMAP_MAX_ZONES)
        return -EINVAL;
    struct dumap_zone *zb = &dm->zones[in->phys_idx];
    zb->mch_tbl = dm->mch;
    zb->mch_n = dm->num_mch;

    int rc = dumap_reserve_sram(in, zb);
    if (rc)
        return rc;
    rc = in->mapping ? dumap_static_map(in, in->mapping, zb) : dumap_dynamic_map(in, zb);
    if (rc)
        return rc;
    dumap_link_wrg_mscbs(zb);

    // Whole pages only; a remainder of the write area is not given out.
    u32 nblks = p->write_page_size ? zb->wr_sram_bytes / p->write_page_size : 0;
    // The callback is optional. It sees each block of each slice in the mask with its SRAM offset:
    // a write area at 49152 with 16384-byte pages puts block 2 at 81920.
    if (in->init_wr_sram_blk) {
        for (u32 blk = 0; blk < nblks; blk++)
            for (u32 q = 0; q < 64; q++)
                if (in->msl_mask >> q & 1)
                    for (u32 h = 0; h < p->channels_per_slice; h++)
                        in->init_wr_sram_blk(in->arg, q, h, blk, zb->wr_sram_off + blk * p->write_page_size);
    }
    rc = populate_mdb_wr_sram_info(in, zb, nblks);
    if (rc)
        return rc;
    // Written only on success, and the caller may pass null.
    if (wr_sram_blks)
        *wr_sram_blks = nblks;
    return 0;
}

static void zone_init_wr_sram_blk(void *arg, u32 msl, u32 chan, u32 blk, u32 off)
{
    struct ndm_dev *dev = static_cast<struct ndm_dev *>(arg);
    /* The card's descriptor table has room for the blocks the assignment can give out. */
    if (msl < NDM_WR_SRAM_MSLS && chan < NDM_WR_SRAM_CHANS && blk < NDM_WR_SRAM_BLKS)
        dev_init_wr_sram_blk(dev, msl, chan, blk, off);
}

// Collects the device's and zone's settings, builds the map and publishes the result. The zone's
// fields are left as they were if the build fails.
int ndm_dumap_build_zone(struct ndm_zone *zone, struct dumap *dm)
{
    struct ndm_dev *dev = zone->dev;
    struct dumap_zone_in in = {};

    if (!dm || zone->phys_idx < 0 || zone->phys_idx >= DUMAP_MAX_ZONES)
        return -EINVAL;
    in.params = dev->params;
    // The device's mapping wins over the map's own; with neither set, the dynamic rule runs.
    in.mapping = dev->mapping ? dev->mapping : dm->mapping;
    in.msl_mask = zone->meta_mask;
    in.mbi = zone->ncols;
    in.mode = dev->params->mode ? dev->params->mode : 1;
    in.num_dus = zone->num_dus;
    in.phys_idx = static_cast<u32>(zone->phys_idx);
    in.plane_shift = dev->v2x_flag ? 1 : 0;
    in.rd_sram_per_sch = get_rd_sram_per_sch(zone);
    in.zctrl = zone->ctrl;
    in.dctrl = dev->ctrl;
    in.init_wr_sram_blk = zone_init_wr_sram_blk;
    in.arg = dev;

    u32 nblks = 0;
    int rc = dumap_build(&in, dm, &nblks);
    if (rc)
        return rc;
    struct dumap_zone *zb = &dm->zones[in.phys_idx];
    zone->num_mscbs = zb->num_mscbs;
    zone->num_wrgrps = zb->num_wrgs;
    zone->wr_sram_blks = nblks;
    zone->num_mcbs = zb->num_mcbs;
    zone->rd_sram_off = zb->rd_sram_off;
    zone->wr_sram_off = zb->wr_sram_off;
    // Borrowed from dm, so dm has to outlive the zone's use of it.
    zone->dmz = zb;
    if (zone->dus) {
        // A static table brings its own DU count, which may differ from the zone's, so the copy
        // stops at the smaller one.
        u32 n = zone->num_dus < zb->num_dus ? zone->num_dus : zb->num_dus;
        for (u32 u = 0; u < n; u++) {
            zone->dus[u].wrg_id = zb->dus[u].wrg;
            for (u32 c = 0; c < NDM_MAX_COLUMNS; c++)
                zone->dus[u].wr_sram_blk[c] = zb->dus[u].wr_sram_blk[c];
        }
    }
    return 0;
}
