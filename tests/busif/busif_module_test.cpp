/* The base module as the host loads it: its default stack takes the cards
 * on the bus and lists them in the register "info". */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>

#include "bus/plat_bus.h"
#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "gen2/hw_gen2.h"
#include "kplat/host.h"
#include "kplat/pci.h"
#include "pxm_ioctl.h"
#include "test_util.h"

namespace {

/* A fresh V2 card as mkcard would describe it. */
hw_card *make_card()
{
    hw_conf c;
    std::string err;
    if (hw_conf_defaults(0x40, &c, &err))
        return nullptr;
    return hw_gen2_card_create(c, HW_START_POWER_CYCLE, {});
}

std::string read_info()
{
    struct plat_dev_file *f = nullptr;
    if (plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f))
        return "<no device>";
    char buf[4096] = {};
    struct pxm_proc_s r = {};
    r.version = PXM_PROC_VERSION;
    r.flag = PXM_PROC_READS;
    strcpy(r.filename, "info");
    strcpy(r.modname, "bus");
    r.buf = buf;
    r.len = sizeof(buf);
    r.blocking = 1;
    long rc = plat_dev_ioctl(f, PXM_IOC_PROC, (unsigned long)&r);
    plat_dev_close(f);
    return rc < 0 ? "<rc " + std::to_string(rc) + ">" : std::string(buf, r.len);
}

TEST(BaseModule, DefaultStackBindsTheCards)
{
    plat_module_set_dir(ztc_build_dir() + "/lib");
    plat_dmesg_clear();
    hw_card *a = make_card();
    hw_card *b = make_card();
    ASSERT_EQ(plat_bus_plug(a, 0, 64, 64), 0);
    ASSERT_EQ(plat_bus_plug(b, 1, 64, 64), 0);
    std::string what;
    ASSERT_EQ(plat_module_load("ztccommon", {}, &what), 0) << what;

    std::string text;
    ASSERT_GE(plat_proc_read("ztccommon", &text), 0);
    EXPECT_EQ(text, "Type: Module\ndic\n-------\nztcdebug\nztcinit\ncio\n");
    EXPECT_EQ(read_info(), "a 0000:03:00.0 Gen 2 x8, init-state 0x1\nb 0000:04:00.0 Gen 2 x8, init-state 0x1\n");
    EXPECT_NE(plat_pci_slot_dev(0)->driver, nullptr);

    EXPECT_EQ(plat_module_unload_all(&what), 0) << what;
    EXPECT_EQ(plat_pci_slot_dev(0)->driver, nullptr);
    bool unloading = false;
    for (const std::string &l : plat_dmesg_lines())
        unloading |= l.find("INFO. Unloading ztcinit driver.") != std::string::npos;
    EXPECT_TRUE(unloading);
    plat_bus_unplug(0);
    plat_bus_unplug(1);
    hw_card_destroy(a);
    hw_card_destroy(b);
}

}  // namespace
