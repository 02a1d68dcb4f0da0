/* The host side of the kernel services: what vmhost and in-process tests use
 * to load modules, reach proc entries, read the kernel log, drive the clock
 * and inject failures. Driver code never includes this. */
#pragma once

#include <string>
#include <vector>
#include "kplat/types.h"

struct module;

/* ---- Modules ---------------------------------------------------------- */

/* The folder modules are loaded from (NAME.so); vmhost sets it to the lib
 * folder beside its bin folder. */
void plat_module_set_dir(const std::string &dir);

/* Loads NAME with name=value parameters. On failure returns a negative errno
 * and says in *what what failed, e.g. "unknown parameter foo", "requires
 * ztccommon", "init failed". Errors: -ENOENT (no such module or a required
 * module not loaded), -EEXIST (loaded), -EINVAL (bad parameter), -ENOMEM, or
 * the module's own init result. */
int plat_module_load(const std::string &name, const std::vector<std::string> &params, std::string *what);
/* -ENOENT when not loaded, -EBUSY while used by a module or its count is held. */
int plat_module_unload(const std::string &name, std::string *what);
/* Unloads every module in reverse load order; returns the first failure. */
int plat_module_unload_all(std::string *what);

struct plat_module_info {
    std::string name;
    int use_count;              /* held references plus modules using it */
    std::vector<std::string> used_by;
};
std::vector<plat_module_info> plat_module_list(void);
struct module *plat_module_find(const std::string &name);

/* ---- proc entries ----------------------------------------------------- */

/* Calls the entry's read handler once with one page; -ENOENT when there is
 * no entry, -EIO when it has no read handler, else the handler's result. */
int plat_proc_read(const std::string &name, std::string *out);
/* Hands the bytes to the entry's write handler; -ENOENT, -EIO likewise. */
int plat_proc_write(const std::string &name, const std::string &text);

/* ---- Kernel log -------------------------------------------------------- */

/* Completed lines are also written through to this file (append); "" stops it. */
void plat_dmesg_set_file(const std::string &path);
std::vector<std::string> plat_dmesg_lines(void);
void plat_dmesg_clear(void);
/* True when a line contains the text. */
bool plat_dmesg_has(const std::string &text);
/* Waits (real time) until a line matches the extended regular expression;
 * true when one did. */
bool plat_dmesg_wait(const std::string &regex, int timeout_ms);
/* Ends an unfinished line so that it is kept and written out. */
void plat_dmesg_flush(void);

/* ---- Clock ------------------------------------------------------------ */

/* Real time run N times faster (1: real time). */
void plat_clock_set_speed(unsigned speed);
/* Time moves only by plat_clock_advance and busy waits. */
void plat_clock_set_manual(void);
bool plat_clock_is_manual(void);
/* Moves a manual clock forward, waking the waits now due in deadline order;
 * each woken thread runs until it sleeps again (or a second of real time
 * passes) before the next deadline is served. */
void plat_clock_advance_ns(u64 ns);
static inline void plat_clock_advance_ms(u64 ms) { plat_clock_advance_ns(ms * 1000000ULL); }
/* Times an advance stopped waiting for a woken thread after that second. */
int plat_clock_quiet_gave_up(void);
u64 plat_clock_now_ns(void);
/* Timed waits now registered on the clock: a test waits for its threads to
 * be asleep before it advances. */
int plat_clock_timed_waiters(void);

/* A sleep of a thread outside the services (the hardware model's own) on
 * the kernel clock: it ends at the deadline as the services' waits do, on a
 * manual clock too, or at a kick; a kick that comes first is kept. One
 * thread waits on an event. */
struct plat_clock_event;
struct plat_clock_event *plat_clock_event_create(void);
void plat_clock_event_destroy(struct plat_clock_event *e);
/* deadline_ns ~0: no deadline. True when the deadline has passed. */
bool plat_clock_event_wait(struct plat_clock_event *e, u64 deadline_ns);
void plat_clock_event_kick(struct plat_clock_event *e);

/* ---- Assertions ------------------------------------------------------- */

/* While set, a failed assertion (BUG, plat_bug_named) logs its line and then
 * calls the trap instead of stopping the host. The trap must not return: it
 * throws to the test, which is only sound where the asserting code holds no
 * lock. Null restores the stop. */
typedef void (*plat_bug_trap_fn)(const char *unit, int line, const char *func, const char *what);
void plat_bug_set_trap(plat_bug_trap_fn trap);

/* ---- Injected failures --------------------------------------------------- */

enum plat_fail_site {
    PLAT_FAIL_KMALLOC,
    PLAT_FAIL_VMALLOC,
    PLAT_FAIL_MEMPOOL,      /* page runs of a memory pool */
    PLAT_FAIL_SLAB_CREATE,
    PLAT_FAIL_SLAB_ALLOC,
    PLAT_FAIL_MEMPOOL_CREATE,
    PLAT_FAIL_KTHREAD,
    PLAT_FAIL_PROC,
    PLAT_FAIL_IOREMAP,      /* ioremap_nocache and ioremap; size is the mapping's */
    PLAT_FAIL_DMA_MAP,      /* dma_map_single: DMA_MAPPING_ERROR; size is the mapping's, name the device's */
    PLAT_FAIL_DMA_COHERENT, /* dma_alloc_coherent: null; size and name likewise */
    PLAT_FAIL_SITES
};

/* A rule fails calls at a site: the nth matching call from now (1 is the
 * next; 0 every matching call), only those of this size (0: any size) or
 * whose name contains this text (empty: any name), up to times failures
 * (0: no limit). */
struct plat_fail_rule {
    enum plat_fail_site site;
    unsigned long nth;
    size_t size;
    std::string name;
    unsigned times;
};
void plat_fail_add(const plat_fail_rule &rule);
void plat_fail_clear(void);
/* Consulted by the allocators: true when this call is to fail. */
bool plat_fail_check(enum plat_fail_site site, size_t size, const char *name);

/* ---- User copies -------------------------------------------------------- */

/* From enter to leave the calling thread serves a call of this program, so
 * copy_from_user and copy_to_user reach its own memory (a bad address is a
 * short copy); outside every call they copy nothing. Nests. */
void plat_user_self_enter(bool compat32);
void plat_user_self_leave(void);

/* ---- Threads ----------------------------------------------------------- */

/* Kernel threads of the module still running. */
int plat_module_threads_alive(struct module *m);

/* ---- Device nodes ------------------------------------------------------- */

/* An open file of a device node as a caller holds it. In-process calls use
 * addresses in the calling program's own memory; a bad one gives -EFAULT. */
struct plat_dev_file;
/* flags are open(2)'s; compat32 serves the caller as a 32-bit program.
 * -ENOENT without such a node, -ENXIO when its module refuses the reference. */
int plat_dev_open(const std::string &name, int flags, bool compat32, struct plat_dev_file **out);
long plat_dev_ioctl(struct plat_dev_file *f, unsigned int cmd, unsigned long arg);
ssize_t plat_dev_read(struct plat_dev_file *f, void *buf, size_t count);
ssize_t plat_dev_write(struct plat_dev_file *f, const void *buf, size_t count);
loff_t plat_dev_lseek(struct plat_dev_file *f, loff_t offset, int whence);
/* Release runs once no call on the file is in progress. */
int plat_dev_close(struct plat_dev_file *f);
/* Names of the registered nodes. */
std::vector<std::string> plat_dev_names(void);

/* Serves every registered node, now and later, as a socket in dir (RUN/dev)
 * for other processes of this user. */
int plat_dev_serve_start(const std::string &dir);
/* Removes every node as unregister_chrdev does, then stops serving. */
void plat_dev_serve_stop(void);

/* ---- PCI bus ------------------------------------------------------------- */

/* A card as the bus reaches it; the hardware model's bridge fills this in.
 * Every call may come from any thread. */
struct plat_pci_card_ops {
    u32 (*cfg_read)(void *card, u32 off, unsigned width);
    void (*cfg_write)(void *card, u32 off, unsigned width, u32 val);
    u64 (*mmio_read)(void *card, int bar, u64 off, unsigned width);
    void (*mmio_write)(void *card, int bar, u64 off, unsigned width, u64 val);
    /* A driver's misuse of the card's DMA map: logged by the card, then its
     * hard-error hook. */
    void (*hard_error)(void *card, const char *what);
};

struct plat_pci_card {
    const plat_pci_card_ops *ops;
    void *card;
    unsigned fixed_bars;            /* bit i: BAR i keeps the address the card holds */
    unsigned dma_bits;              /* what the host addresses for this card */
    unsigned coherent_bits;
};

/* Slot s is 0000:(0x03+s):00.0. */
constexpr int PLAT_PCI_SLOTS = 32;

/* Puts the card in the slot, assigns the BARs it does not fix and probes the
 * registered drivers on the caller's thread. -EINVAL for a bad slot, -EBUSY
 * for a taken one. */
int plat_pci_plug(int slot, const plat_pci_card &card);
/* The lowest free slot, or -ENOSPC. */
int plat_pci_free_slot(void);
/* Removes the card through its driver's remove; from then on its mappings
 * read all ones. -ENOENT for an empty slot. */
int plat_pci_unplug(int slot);
/* The card in the slot, or null (no reference taken). */
struct pci_dev *plat_pci_slot_dev(int slot);

/* A message from the card in the slot. */
void plat_pci_msi_deliver(int slot);
/* Messages this thread delivers from now on run their handlers on it at
 * once when no pass is running, as on the CPU a message interrupts, instead
 * of waking the line's thread. For a card's own engine threads, which hold
 * nothing a handler may need when they deliver. */
void plat_irq_deliver_here(bool on);
/* Messages that found MSI off or no handler. */
u64 plat_pci_irqs_dropped(int slot);

/* The live DMA mapping of the slot's card that holds bus address `bus`. */
struct plat_dma_mapping {
    u64 bus;
    u64 len;
    int dir;                        /* enum dma_data_direction */
    void *host;
};
bool plat_pci_dma_find(int slot, u64 bus, plat_dma_mapping *m);
/* Live streaming (not coherent) mappings of the slot's card, for leak checks. */
unsigned plat_pci_dma_streaming(int slot);
/* The next streaming mapping of any card starts 32 bytes past a 64-byte
 * boundary instead of at its CPU address's page offset: a driver that
 * needs an alignment must check for it. One-shot. */
void plat_dma_misalign_next(void);
/* The next `count` streaming mappings of any card (0: every one until
 * called again with 0 bytes) get a bus address `bytes` past the one they
 * would get, so the bus address is no longer aligned like the CPU address:
 * the realigning paths of a driver are taken. A misalignment asked for
 * as well applies first. */
void plat_dma_offset_next(u64 bytes, unsigned count = 1);

/* ---- Reboot ---------------------------------------------------------------- */

/* Runs the reboot notifiers, highest priority first. */
void plat_reboot_notify(unsigned long action);

/* ---- SCSI host side ------------------------------------------------------ */

/* The storage stack above the registered adapters (kplat/scsi.h): claimed
 * paths, commands sent from the caller's thread, and a disk node per path.
 * vmhost's "disks" and "scsi" verbs and the tests go through these.
 *
 * A command waits (kernel clock) while its path has as many outstanding as
 * its queue depth; one that ends with host status 3 is sent again, up to 5
 * times in all, then reported. */
struct plat_scsi_request {
    std::vector<u8> cdb;            /* 1..16 bytes */
    bool read = false;              /* data-in of in_len bytes */
    u32 in_len = 0;
    std::vector<u8> out;            /* data-out (read false) */
};

struct plat_scsi_result {
    int entry_status = 0;           /* the adapter's answer at submission (0: taken) */
    u32 host_status = 0;
    u32 device_status = 0;
    u32 xfer = 0;                   /* bytes transferred */
    u8 sense[64] = {};
    std::vector<u8> in;             /* data-in as transferred (xfer bytes) */
    unsigned tries = 0;
};

/* Claimed paths, "ADAPTER:C<c>:T<t>:L<l>", by adapter then target. */
std::vector<std::string> plat_scsi_paths(void);
/* 0 once the command completed (whatever its statuses); -ENOENT for no such
 * path, -ENODEV while it is being removed, -EINVAL for a bad CDB length or
 * data beyond the path's transfer limit, -EIO when the adapter did not take
 * it (entry_status says why), -EINTR on a signal while waiting for a slot. */
int plat_scsi_command(const std::string &path, const plat_scsi_request &rq, plat_scsi_result *res);

/* The same, without waiting: the command is sent (after waiting for a slot
 * of the path's queue depth) and done(arg) runs once the adapter completed
 * it, from whatever context completes it, perhaps before the send returns;
 * it must not block. Then plat_scsi_reap, once per done. A send that fails
 * sends nothing and calls nothing; -EIO means the adapter did not take it
 * (*entry_status says why). */
struct plat_scsi_cmd_state;
int plat_scsi_send(const std::string &path, const plat_scsi_request &rq, void (*done)(void *arg), void *arg,
                   struct plat_scsi_cmd_state **out, u32 *entry_status);
/* After done ran: 1 when a host timeout sent the command again (done runs
 * again), else its result in *res and the command is gone: 0 once it
 * completed, or the resend's failure as plat_scsi_send gives it. */
int plat_scsi_reap(struct plat_scsi_cmd_state *c, plat_scsi_result *res);

struct plat_scsi_path_info {
    u32 queue_depth = 0;
    u64 xfer_limit = 0;             /* bytes */
    u32 outstanding = 0;
    u32 max_outstanding = 0;        /* the most seen at once */
    u64 commands = 0;               /* sent to the adapter, retries included */
};
int plat_scsi_path_get_info(const std::string &path, plat_scsi_path_info *info);

/* The next n claims answer busy (VMK_BUSY) before any discovery. */
void plat_scsi_set_claim_busy(unsigned n);

/* ---- Host I/O jobs --------------------------------------------------------- */

/* A load on a claimed path, run inside the host as `vmhost io` runs it:
 * `threads` submitting threads (thread i on CPU id i), each keeping up to
 * `iodepth` commands outstanding; READ(10)/WRITE(10), (16) for ranges past
 * 2^32 blocks; an I/O larger than the path's transfer limit goes as several
 * commands. Offsets and sizes are bytes, multiples of the disk's block
 * length.
 *
 * Every 512-byte sector written holds a header (magic, its LBA in 512-byte
 * sectors, a generation unique to the write, the seed, a CRC-32 over the
 * rest) and a fill derived from them. I/Os in flight never overlap a write
 * in flight, so what a sector should hold is always known. With verify,
 * reads check it: a sector this job wrote must hold its last acknowledged
 * write; in a job that only reads, every sector must hold a header of the
 * job's seed at its own LBA; in a job that writes, a sector it has not
 * written is checked only when it carries the seed. A job that writes and
 * verifies reads back what it wrote at the end.
 *
 * verify_log: a line is appended before each WRITE is sent and one when it
 * completes, each in one write(2), so that a host that loses power keeps
 * them. check_log: the job is instead a read of every sector such a log
 * names; one holds its last acknowledged generation or a later submitted
 * one, and one never acknowledged holds zeros, what it held before the
 * logged job, or a submitted generation. */
enum plat_io_rw { PLAT_IO_READ, PLAT_IO_WRITE, PLAT_IO_RANDREAD, PLAT_IO_RANDWRITE, PLAT_IO_RANDRW };

struct plat_io_job {
    std::string path;
    plat_io_rw rw = PLAT_IO_READ;
    unsigned rwmix = 50;            /* percent reads of randrw */
    u64 bs = 4096;
    u64 offset = 0;
    u64 size = 0;                   /* 0: to the end of the disk */
    unsigned threads = 1;
    unsigned iodepth = 1;
    u64 ios = 0;                    /* I/Os in all; 0 with time_sec 0: one pass over the range */
    unsigned time_sec = 0;          /* real time */
    u64 seed = 1;
    bool verify = false;
    std::string verify_log;
    std::string check_log;
};

struct plat_io_dir_stats {
    u64 ios = 0;
    u64 bytes = 0;
    u64 errors = 0;
    u64 lat_p50_us = 0, lat_p99_us = 0, lat_max_us = 0;
    double seconds = 0;             /* the phase's real time */
};

struct plat_io_bad {
    u64 lba;                        /* 512-byte sector */
    std::string what;
};

struct plat_io_result {
    plat_io_dir_stats read, write;
    bool did_read = false, did_write = false;
    u64 verified = 0;               /* sectors checked */
    u64 bad = 0;
    std::vector<plat_io_bad> bad_list;      /* the first 10 */
    u64 block_len = 0;
    u64 xfer_limit = 0;
};

/* 0 once the job ran (errors and bad sectors are in the record); else a
 * negative errno with what was wrong in *what, and nothing was sent. */
int plat_io_run(const plat_io_job &job, plat_io_result *res, std::string *what);
/* The 512 bytes a job writes to the sector. */
void plat_io_fill_sector(u8 *sector, u64 lba, u64 gen, u64 seed);

