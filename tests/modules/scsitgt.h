/* A memory-backed SCSI target behind an adapter of its own, for the
 * midlayer's tests (in process) and the test module ztctestscsi (end to
 * end). Blocks are 512 bytes, kept sparse, so a disk may pass 2^32 blocks;
 * with a backing file they are kept there instead, written before the
 * command completes, so that they outlive a host that loses power.
 * Knobs make it refuse, time out, fail or hold commands. */
#pragma once

#include "kplat/kernel.h"

struct scsitgt;

enum scsitgt_completion {
    SCSITGT_TIMER,      /* a one-shot timer due now completes the command */
    SCSITGT_INLINE,     /* the command entry completes it before returning */
    SCSITGT_HOLD,       /* held until scsitgt_release */
};

struct scsitgt_config {
    const char *name;       /* the adapter's name */
    u32 targets;            /* targets 0..targets-1, one LUN each */
    u64 blocks;
    int queue_depth;
    u64 xfer_limit;         /* set at discovery; 0 sets none */
    u32 sg_max_entries;     /* 0: the host's default */
    const char *file;       /* null: in memory */
};

struct scsitgt_stats {
    u64 commands;           /* reached the entry */
    u32 outstanding;        /* taken, not yet completed */
    u32 max_outstanding;
    u64 max_bytes;          /* largest data length of one command */
    u8 last_cdb[16];
    int entry_cpu;          /* of the thread the last command entered on */
    int cmd_cpu;            /* the last command's own CPU id */
    u64 cmd_cpus;           /* bit c: a command of CPU id c (below 64) came */
    u32 discovers[3];       /* by action */
};

/* Allocates and registers the adapter; null on failure (a backing file
 * that cannot be opened too). */
struct scsitgt *scsitgt_create(const struct scsitgt_config *cfg);
/* Claims the target's path, retrying a busy host each second up to tries
 * times; the last status. */
VMK_ReturnStatus scsitgt_claim(struct scsitgt *t, u32 target, unsigned tries);
/* Removes every claimed path, unregisters and frees; false when a path would
 * not go (the adapter is then kept). */
bool scsitgt_destroy(struct scsitgt *t);
vmk_Name *scsitgt_name(struct scsitgt *t);
struct vmk_ScsiAdapter *scsitgt_adapter(struct scsitgt *t);

void scsitgt_set_completion(struct scsitgt *t, enum scsitgt_completion how);
/* The next n commands: refused at the entry with VMK_BUSY; completed with
 * host status 3; answered with CHECK CONDITION (MEDIUM ERROR, 0x11). */
void scsitgt_refuse_next(struct scsitgt *t, unsigned n);
void scsitgt_timeout_next(struct scsitgt *t, unsigned n);
void scsitgt_check_next(struct scsitgt *t, unsigned n);
/* The next n WRITE commands only: CHECK CONDITION, nothing written. */
void scsitgt_check_writes_next(struct scsitgt *t, unsigned n);
/* Completes up to n held commands (oldest first); how many it did. */
unsigned scsitgt_release(struct scsitgt *t, unsigned n);
unsigned scsitgt_held(struct scsitgt *t);
void scsitgt_get_stats(struct scsitgt *t, struct scsitgt_stats *s);
