/* Write builders: the delayed write in its three superbuffers (program
 * plan, data into write SRAM, program commit), the non-EWT write, and the
 * sector and physical-block variants with their metadata mirror. */
#pragma once

#include "ndm/ndm_api3.h"
#include "sb/superbuf.h"

struct pbn_write_req;
struct usb_write_req;

#define NDM_MIRROR_MIN_OFF 0x8000000ull

/* masks[p] (with NDM_RQ_PLANE_MASKS): the columns plane p leaves out. */
void ndm_gen_cmd_dwstart(struct ndm_zone *z, struct superbuf *sb, u64 off, const u16 *masks, u32 flags);
void ndm_gen_cmd_dwwrite(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb, u64 off, u32 ref_tag,
                         u32 len, u32 flags, int tag_sw);
void ndm_gen_cmd_dwcommit(struct ndm_zone *z, struct superbuf *sb, u64 off, const u16 *masks, u32 flags);
void ndm_gen_cmd_usb_dwwrite(struct ndm_zone *z, struct superbuf *sb, struct usb_write_req *req);
void ndm_gen_cmd_dwwrite_pbn(struct ndm_zone *z, struct superbuf *sb, struct pbn_write_req *req);
void ndm_gen_cmd_dwwrite_pbn1(struct ndm_zone *z, struct superbuf *sb, u64 off, u32 len, u64 meta_off, u64 mirror_off,
                              u32 ref_tag, void *host, dma_addr_t dma, u32 flags);
void ndm_gen_cmd_noewt_write(struct ndm_zone *z, void *host, dma_addr_t dma, struct superbuf *sb, u64 off, u32 len,
                             const u16 *masks, u32 flags);
void ndm_gen_noewt_be(struct ndm_zone *z, struct superbuf *sb, u64 off, const u16 *masks, u32 flags);
void ndm_gen_cmd_noewt_pbn(struct ndm_zone *z, struct superbuf *sb, const u16 *masks, struct pbn_write_req *req);
