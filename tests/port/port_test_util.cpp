/*
 * Builds a modelled card from a configuration, seeds its NOR and brings it up on the platform's
 * PCI bus. The three plug functions form a chain, each doing its part and calling the next, so a
 * test can enter with a device number, a configuration or a finished card. A step that fails
 * returns at once and leaves what exists in the port_card, which port_card_unplug then takes
 * apart. Hard errors go to one list shared by every card.
 */
#include "port_test_util.h"

#include <mutex>

#include "bus/plat_bus.h"
#include "frame/hw_log.h"
#include "gen2/hw_gen2.h"
#include "gen3/hw_gen3.h"
#include "kplat/host.h"

namespace {
// Guards errors, since the hook may be called from a thread other than the test's.
std::mutex errors_lock;
std::vector<std::string> errors;
}

void port_hard_errors_capture()
{
    hw_set_hard_error_hook([](const hw_card *, const std::string &what) {
        std::lock_guard<std::mutex> g(errors_lock);
        errors.push_back(what);
    });
}

std::vector<std::string> port_hard_errors()
{
    std::lock_guard<std::mutex> g(errors_lock);
    return errors;
}

void port_hard_errors_clear()
{
    std::lock_guard<std::mutex> g(errors_lock);
    errors.clear();
}

int port_card_plug(port_card *pc, uint16_t device, int slot, const char *serial)
{
    std::string err;
    int rc = hw_conf_defaults(device, &pc->conf, &err);
    if (rc)
        return rc;
    pc->conf.serial = serial;
    return port_card_plug_conf(pc, slot);
}

int port_card_plug_conf(port_card *pc, int slot)
{
    // Installed before the card is created, so errors during its creation are collected too.
    port_hard_errors_capture();
    std::string err;
    if (hw_conf_validate(pc->conf, &err))
        return -EINVAL;
    // The lookup result is used without a check, which relies on the validation above having
    // accepted the device.
    bool v3 = hw_gen2_find_device(pc->conf.device)->gen == HW_GEN_V3;
    pc->card = v3 ? hw_gen3_card_create(pc->conf, HW_START_POWER_CYCLE, {})
                  : hw_gen2_card_create(pc->conf, HW_START_POWER_CYCLE, {});
    pc->chip = hw_nor_chip_of(pc->card);
    if (!pc->chip)
        return -ENODEV;
    int rc = v3 ? hw_gen3_nor_seed(pc->conf, hw_nor_chip_img(pc->chip))
                : hw_gen2_nor_seed(pc->conf, hw_nor_chip_img(pc->chip));
    if (rc)
        return rc;
    return port_card_plug_card(pc, slot);
}

int port_card_plug_card(port_card *pc, int slot)
{
    int rc = plat_bus_plug(pc->card, slot, 64, 64);
    if (rc)
        return rc;
    pc->slot = slot;
    pc->pdev = plat_pci_slot_dev(slot);
    if (!pc->pdev)
        return -ENODEV;
    rc = pci_enable_device(pc->pdev);
    if (rc)
        return rc;
    // The resource end is inclusive, hence the added one.
    pc->bar0 = ioremap_nocache(pci_resource_start(pc->pdev, 0),
                               pci_resource_end(pc->pdev, 0) - pci_resource_start(pc->pdev, 0) + 1);
    return pc->bar0 ? 0 : -ENOMEM;
}

// Undoes the plug steps in reverse and clears each field, so a second call does nothing.
void port_card_unplug(port_card *pc)
{
    if (pc->bar0)
        iounmap(pc->bar0);
    pc->bar0 = nullptr;
    if (pc->pdev)
        pci_disable_device(pc->pdev);
    pc->pdev = nullptr;
    if (pc->slot >= 0)
        plat_bus_unplug(pc->slot);
    pc->slot = -1;
    if (pc->card)
        hw_card_destroy(pc->card);
    pc->card = nullptr;
    pc->chip = nullptr;
}

int port_dmesg_count(const std::string &text)
{
    int n = 0;
    for (const std::string &l : plat_dmesg_lines())
        n += l.find(text) != std::string::npos;
    return n;
}
