/* The per-card start-up of the scheduler's services, played by a test: a
 * modelled card brought fully up through the bus interface and the port with
 * the test as its higher layer, an ndm_dev filled from the port's parameters
 * and the card-type values below, the services started in the start-up's
 * order and stopped in reverse. The card's NOR image is a file of the test's
 * own, so a reload serves the same contents. */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "port_test_util.h"
#include "port/src/port_api.h"
#include "sch/src/ndm_api.h"

struct dm_params;

struct svc_card_opts {
    uint16_t device = 0x40;         /* 0x41 and 0x43 boards are pin-remapped */
    unsigned controllers = 1;
    const char *part = nullptr;     /* null: the device's default */
    const char *serial = "SVCTEST00001";
    int slot = 0;                   /* also the card number: drive "a" + slot */
    uint64_t eb_per_schan = 0;      /* the model's blocks per subchannel and ndm_dev's; 0: the model's default */
    /* Card-type values the port does not hand over. */
    u32 card_type = 4;
    u32 planes = 2;
    u32 rated_pe = 3000;
    u32 power_rd = 9000, power_wr = 12000, power_er = 10000;   /* mW */
    u32 max_credits = 400000;       /* the rate limiter's maximum: lowest minimum performance 24 % with these readings */
    std::vector<std::vector<std::string>> knobs;               /* {name, args...} set before bring-up */
};

/* Start-up stages, in the start-up's order. */
#define SVC_SDF 0x1
#define SVC_B2MU 0x2
#define SVC_PEMU 0x4                /* with the persist callback registered at 14400 s */
#define SVC_MON 0x8                 /* device monitor on flash types 3-5, else the watchdog */
#define SVC_ALL 0xF
#define SVC_PEMU_CB 0x100           /* in started only: the persist callback is registered */

/* What the services called back, and what the callbacks answer. */
struct svc_calls {
    std::mutex lock;
    std::vector<std::array<u32, 3>> schan_bad;   /* slice, channel, subchannel */
    int schan_bad_rc = 0;
    int offline_temp = 0, offline_pwr = 0;
    int offline_rc = 0;
    std::vector<u32> perf;                       /* performance thresholds set, in percent */
    int persist = 0;
    int persist_rc = 0;
    void clear();
};

/* The harness's callbacks, recording into the running test's calls. */
int svc_cb_mark_schan_bad(struct ndm_dev *dev, u32 slice, u32 channel, u32 subchannel);
int svc_cb_offline_temp(struct ndm_dev *dev);
int svc_cb_offline_pwr(struct ndm_dev *dev);
void svc_cb_perf_threshold(struct ndm_dev *dev, u32 percent);
int svc_cb_persist(void *arg);

class SvcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Plugs a card of these options over this test's NOR image, brings it
     * up and fills dev. 0 or a negative errno. */
    int plug(const svc_card_opts &o = {});
    /* Runs the stages asked for, in order, stopping at the first error,
     * which is returned after what was started is undone (stop); entered in
     * initialised_dev_instances on success. */
    int start(unsigned stages = SVC_ALL);
    /* Undoes what start did, in reverse (safe when nothing was started). */
    void stop();
    /* stop, unplug, plug again with the same options over the same NOR. */
    int reload();
    /* Stops and unplugs; the NOR image stays for a later plug. */
    void unplug();

    /* NOR partition access through the live card's partition layer (offsets
     * and lengths aligned to the partition's read/write size). */
    int nor_read(u32 part, u64 off, void *buf, u32 len);
    int nor_write(u32 part, u64 off, const void *buf, u32 len);
    int nor_erase(u32 part, u64 off, u32 len);
    /* Sets a model knob on the live card; 0 or the knob's error. */
    int knob(const std::vector<std::string> &name_and_args);

    /* A register file of the card's controls by control and file name, as
     * text; empty when there is none. */
    std::string reg_text(const std::string &ctrl, const std::string &file);
    /* Dmesg lines containing text. */
    int log_count(const std::string &text);

    svc_card_opts opts;
    port_card pc;
    struct nand_st *st = nullptr;
    struct ndm_dev *dev = nullptr;
    svc_calls calls;
    unsigned started = 0;
    std::string nor_path;
    int nor_fd = -1;
    bool nor_seeded = false;        /* the factory contents went in with the first plug */
    bool bus_started = false;       /* htgw_init ran */
    bool registered = false;        /* the gateway callbacks are registered */
    bool mon_is_dm = false;
    int dbuf_idx = -1;              /* dev->ctrl's "dbuf" ring */         /* SVC_MON started the device monitor, not the watchdog */
    /* A card folder to plug instead of the test's NOR image: the card as a
     * host opens it (card.conf, nor.img), closed with card_end at unplug. */
    std::string card_dir;
    int card_end = 1;               /* hw_end: HW_END_RUNNING, a power cycle at the next open */
    /* What the services call back (the harness's recorders by default). */
    int (*persist_fn)(void *arg) = svc_cb_persist;
    void *persist_arg = nullptr;    /* null: dev */
    int (*schan_bad_fn)(struct ndm_dev *, u32, u32, u32) = svc_cb_mark_schan_bad;
    struct nemi_nand_params params = {};   /* what the port handed over at the last plug */

    /* The model card of opts, or the one of card_dir, not yet plugged. */
    int create_card();
    /* start's stages without the undo. */
    int start_stages(unsigned stages);
    /* Allocates and fills dev from params and opts, with its control "ztcsch" + drive. */
    virtual int fill_dev();
    /* The device monitor's start-up record from the setting records; -EINVAL
     * when field 4 fails its CRC. */
    int fill_dm_params(struct dm_params *dp);
};

