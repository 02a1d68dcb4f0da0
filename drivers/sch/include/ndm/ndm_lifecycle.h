/* The scheduler submodule's start and exit, the per-card init and cleanup
 * callbacks the port calls, the per-card shutdown, and the FTL's ESR
 * switch around a word-line fix-up. */
#pragma once

#include "kplat/types.h"
#include "ndm/ndm_api.h"

struct nand_st;
struct ndm_zone;
struct task_struct;

/* The port's card of each gateway id: set before the card's init runs,
 * cleared after a successful shutdown. Management requests find the card here. */
extern struct nand_st *active_nand_st_list[NDM_MAX_DEVS];
/* The initial per-plane detailed status of an I/O unit; zeroed at start. */
extern u8 ndm_detailed_status_init_val[16];

/* Module-wide settings the start logs when they differ from their defaults. */
extern u32 ignore_err_mask;
extern u32 num_comp_thrs;
extern u32 enable_mdb_oplog;
extern u32 num_mdb_oplog_entries;

/* Submodule 's' of the generation-2 stack. */
int ndm_module_init(void);
void ndm_module_exit(void);

/* The port's callbacks: each takes the card's sch_config_sem; gwid above 23
 * gives -EINVAL without touching a semaphore. */
int ndm_init_lock(u32 gwid, struct nand_st *card, void *data);
int ndm_shutdown_lock(u32 gwid);

/* Shuts one card down (caller holds its sch_config_sem). 0, also for a card
 * without scheduler state, or the FTL's refusal with the card left whole. */
int ndm_shutdown(u32 gwid);

/* One slot of the exit's parallel shutdowns. */
struct ndm_exit_slot {
    u32 gwid;
    u32 done;                       /* set by the thread once the shutdown returned */
    struct task_struct *thread;     /* null: shut down inline, or no card */
};
/* Starts one card's shutdown: a thread while *use_threads, else inline
 * (clearing *use_threads on a thread creation failure). The thread or null. */
struct task_struct *ndm_module_exit_threaded(struct ndm_exit_slot *slot, bool *use_threads);
int ndm_shutdown_thread(void *slot);

/* Around a word-line fix-up of the FTL: ESR off, then on again; nothing
 * for a zone whose ESR is forbidden. */
void ndm_wlfixup_start(struct ndm_zone *zone);
void ndm_wlfixup_end(struct ndm_zone *zone);
