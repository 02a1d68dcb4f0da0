/* A card's controllers filled by hand on a plugged model card, the way
 * bring-up will leave them: register window, slice maps, per-device
 * capabilities, part and ECC rows, register table, module controllers out
 * of reset, read page sizes and block-address widths. */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/src/regs/chipregs.h"
#include "port/src/io/nand.h"
#include "port_test_util.h"

struct fc_fixture_opts {
    uint16_t device = 0x40;
    unsigned controllers = 0;       /* 0: the device's default */
    const char *part = nullptr;     /* null: the device's default */
    const char *serial = "PORTTEST01";
    int slot = 0;                   /* also the gateway id: drive "a" + slot */
};

struct fc_fixture {
    port_card pc;
    struct nand_st *st = nullptr;
    struct vreg regs[NAND_MAX_FC][FC_CHIP_REGS_MAX];
    struct pxmdebug_ctrl *dbg[NAND_MAX_FC] = {};
};

/* Base module debug services as a fresh host starts them (log cleared,
 * severity 3, debug lock closed); undone by fc_debug_exit. */
int fc_debug_init(void);
void fc_debug_exit(void);

/* Plugs the card and fills st and its controllers. 0 or a negative errno;
 * on failure whatever was done is undone. */
int fc_fixture_setup(fc_fixture *f, const fc_fixture_opts &o = {});
/* imem_init(fc, "init") on every controller, so routines 8, 9, 10 have
 * headers. */
int fc_fixture_load_init_imem(fc_fixture *f);
void fc_fixture_teardown(fc_fixture *f);

/* Completed dmesg lines (newline removed) and line tests. */
std::vector<std::string> fc_log_lines(void);
bool fc_log_has(const std::string &text);      /* some line contains text */
/* Waits up to 10 s of real time for a line containing text. */
bool fc_log_wait(const std::string &text);

/* gtest base: debug services, then a card of the given options. */
class FcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fc_debug_init(), 0); }
    void TearDown() override
    {
        for (fc_fixture *f : made) {
            fc_fixture_teardown(f);
            delete f;
        }
        made.clear();
        fc_debug_exit();
    }
    /* A fixture owned by the test; null (with a test failure) on error. */
    fc_fixture *card(const fc_fixture_opts &o = {})
    {
        fc_fixture *f = new fc_fixture;
        int rc = fc_fixture_setup(f, o);
        EXPECT_EQ(rc, 0) << "fc_fixture_setup device 0x" << std::hex << o.device;
        if (rc) {
            delete f;
            return nullptr;
        }
        made.push_back(f);
        return f;
    }
    std::vector<fc_fixture *> made;
};

/* A register-file read (PXM_PROC_READS: *io gets the text) or write
 * (PXM_PROC_WRITES: *io is sent) through the management device. */
long fc_proc(char flag, const char *mod, const char *file, std::string *io);

/* The files a control lists (the debug lock decides which), one per line;
 * {"error"} when the listing fails. */
std::vector<std::string> fc_listing(struct pxmdebug_ctrl *ctrl);
