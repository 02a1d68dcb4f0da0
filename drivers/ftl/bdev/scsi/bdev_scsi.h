/* The emulated SAS adapter of a block major: one per card, a target with
 * LUN 0 per disk, registered with the host's storage side once the card's
 * init is complete. */
#pragma once

#include "ftl/bdev/blk/bdev_blk.h"
#include "kplat/scsi.h"

/* NAA 5, a 24-bit company field of our own, the low 36 bits ours per card. */
#define BDEV_SAS_ADDRESS_BASE 0x5000ACE000000000ull
#define BDEV_SERIAL_MAX 16
#define BDEV_CLAIM_TRIES 60

/* Serial prefixes whose digits number the card directly; any other serial
 * (or a letter after the prefix) is hashed. */
extern const char *const sas_serial_prefixes[];

/* The 31-bit card identifier of a serial. */
u32 bdev_sas_card_id(const char *serial);
u64 bdev_sas_adapter_address(u32 card_id);
u64 bdev_sas_target_address(u64 adapter_address, u32 index);

/* The major's adapter record (not yet registered); 0 or -ENOMEM. */
int nemi_scsi_adapter_alloc(struct bdev_major_rec *m, const char *serial);
/* Removes the paths, unregisters and frees the adapter. */
void nemi_scsi_adapter_release(struct bdev_major_rec *m);

void vmklnx_block_init_done(int major);
/* Moves a registered adapter to changing (2 -> 1), waiting while another
 * change runs; false when it is not registered. */
bool bdev_reg_hold(struct bdev_major_rec *m);
/* Ends a change in state (0 or 2) and wakes those waiting for it. */
void bdev_reg_release(struct bdev_major_rec *m, u32 state);
void bdev_scsi_init(void);
/* A card's init completed: zones it announces later register at once. */
void bdev_card_init_done(u32 card);
bool bdev_card_is_init_done(u32 card);
int nemi_add_scsi_path(int major, u32 index);
int nemi_remove_scsi_path(int major, u32 index);
void nemi_cleanup_disk_handoff_ctx(struct bdev_major_rec *m, struct bdev_target *t);
/* A target whose path is claimed holds its queue depth. */
static inline bool bdev_target_has_path(const struct bdev_target *t) { return t->qdepth != 0; }
