/* NAND parts the model can carry and the layout of a card's nand.img. */
#pragma once

#include <cstddef>
#include <cstdint>

/* Card generation a part belongs to. */
enum hw_gen { HW_GEN_V1 = 1, HW_GEN_V2 = 2, HW_GEN_V3 = 3 };

struct hw_nand_part {
    const char *name;           /* the flash type name card.conf's "part" holds */
    hw_gen gen;
    uint32_t page_size;         /* bytes of data per page */
    uint32_t pages_per_block;
    uint64_t schan_bytes;       /* flash behind one subchannel (one die here) */
    uint32_t die_id_len;        /* bytes of a die-ID copy, ID and complement */
    uint32_t die_id_copies;     /* copies the die-ID routine returns */
    uint32_t dbid;              /* what a module controller carrying it reports */
    uint8_t maker, device;      /* identification bytes 1 and 2 */
    uint32_t page_base;         /* identification byte 4 counts pages from this size */
    uint32_t block_exp;         /* ... and erase blocks from 2^block_exp bytes */
    bool wl_order;              /* a page is stable only once later pages of its
                                   block are programmed (hw_nand_stable_after) */
};

/* The page of an erase block of a wl_order part whose program makes page p
 * stable (pages_per_block 512). */
constexpr uint32_t hw_nand_stable_after(uint32_t p)
{
    if (p == 2 || p == 3)
        return 11;
    uint32_t s = p % 4 == 0 ? p + 11 : p % 4 == 1 ? p + 10 : p % 4 == 2 ? p + 5 : p + 4;
    return s > 507 ? 511 : s;
}

/* nand.img stores a spare area of this size after every page. */
constexpr uint32_t hw_nand_spare_bytes = 1024;
/* Bumped whenever the image layout changes; card.conf's nand_layout must match. */
constexpr unsigned hw_nand_layout = 1;
constexpr unsigned hw_nand_subchannels = 4;

/* The ID half of a die's ID (n bytes, n at most 16), the same for the same
 * card serial and place; card.conf's serial makes cards differ. */
void hw_nand_die_id(const char *serial, unsigned ctrl, unsigned slice, unsigned chan, unsigned schan,
                    uint8_t *out, size_t n);

/* Identification bytes 1 to 6 a present die of the part answers: maker,
 * device, 0x14, page and block codes, 0x44, 0. */
void hw_nand_id_bytes(const hw_nand_part *p, uint8_t out[6]);

/* Null for an unknown name. */
const hw_nand_part *hw_nand_find_part(const char *name);

static inline uint64_t hw_nand_blocks_per_schan(const hw_nand_part *p)
{
    return p->schan_bytes / ((uint64_t)p->page_size * p->pages_per_block);
}

/* A block the factory found bad on one die (slice within its controller). */
struct hw_factory_bad {
    unsigned ctrl, slice, chan, schan;
    uint64_t block;
};

/* Dies of the image in order (controller, slice, channel, subchannel). */
struct hw_nand_geometry {
    unsigned controllers;
    unsigned slices_per_controller;
    unsigned channels;
    unsigned subchannels;
    uint64_t pages_per_die;
    uint32_t page_size;
    uint32_t spare_size;
};

static inline uint64_t hw_nand_die_bytes(const hw_nand_geometry *g)
{
    return g->pages_per_die * (uint64_t)(g->page_size + g->spare_size);
}

static inline uint64_t hw_nand_dies(const hw_nand_geometry *g)
{
    return (uint64_t)g->controllers * g->slices_per_controller * g->channels * g->subchannels;
}

static inline uint64_t hw_nand_image_bytes(const hw_nand_geometry *g)
{
    return hw_nand_dies(g) * hw_nand_die_bytes(g);
}

static inline uint64_t hw_nand_die_offset(const hw_nand_geometry *g, unsigned ctrl, unsigned slice,
                                          unsigned chan, unsigned schan)
{
    uint64_t die = (((uint64_t)ctrl * g->slices_per_controller + slice) * g->channels + chan) * g->subchannels + schan;
    return die * hw_nand_die_bytes(g);
}
