/* Blocks the map keeps sector by sector: handed out by the map's map
 * sectors, read sector by sector into a slot's buffer, written whole like
 * any other unit, and their map sectors given back where a move fails. */
#pragma once

#include "ftl/src/gc/btu_gc.h"

struct nio;
struct dmadesc;

/* A unit's L4 reference once its map sector went back to the map. */
#define GC_L4_HANDED_BACK 0x80080001u

static inline bool gc_is_l4_ref(u32 src) { return src >= 0x80000000u && src != 0xFFFFFFFFu; }

/* Attribute forms: 0 none, 1 8_8, 2 16_16. */
u32 gc_attr_form(const struct btu_device *dev);

/* The data attribute of a sector-mapped block rebuilt from its map: per
 * sector s (spb of them) whether it is mapped, whether its map sector
 * keeps its own attribute and that attribute; blk_attr is the block's.
 * Zero-filled sectors carry the field and the CRC of a zero sector. */
u32 gc_usb_rebuild_attr(u32 form, u32 blk_attr, u32 spb, const bool *mapped, const bool *own, const u32 *own_attr);

/* I/O units of a slot's read nio. */
u32 gc_read_iou_cap(struct btu_device *dev);
/* Units a usb slot may take: one read nio carries every sector of each. */
u32 gc_usb_units_per_slot(struct gc_state *g);

/* Fills a usb slot with map sectors from the map; the count taken, or -2
 * when the map gives none. all: take every node the map has in use. */
int gc_usb_gather(struct gc_state *g, u32 slot, u32 first, bool all);

/* The I/O units of sector-mapped unit at (position at - first of the
 * slot's buffer) from *iou on. Returns 1 when the unit stays in the slot
 * (read, or zero-filled), 0 when it was dropped and counts as skipped. */
int gc_usb_unit_ious(struct btu_device *dev, u32 kind, struct nio *nio, struct dmadesc *buf, u32 first, u32 at,
                     u32 *iou, u32 max_iou);

/* After a slot's read: the attributes of its sector-mapped units from the
 * data they now hold, when the instance keeps attributes. */
void gc_usb_read_attrs(struct btu_device *dev, u32 first, u32 count, const u8 *buf);

/* A unit of a slot leaves without a map update (dropped, failed, its copy
 * voided): a usb slot's map sector goes back to the map's in-use list, a
 * collision makes the other kinds move their set again. 1 when the unit
 * counts as handed back. */
u32 gc_usb_unit_back(struct gc_state *g, u32 kind, u32 x, bool collision);

/* The forced drain's step after a cycle; cycles counts the forced ones of
 * the pass. */
void gc_usb_forced_step(struct gc_state *g, u32 *cycles, bool stopping);
