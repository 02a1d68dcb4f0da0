/* The scheduler core's card as the third generation's port brings it up:
 * the bus interface probes a 0x50 model card and the port submodule runs
 * both bring-up stages and takes its interrupt; the drive's geometry comes
 * from the port's parameter record. */
#pragma once

#include "sch3_fixture.h"

class Sch3Up : public Sch3Test {
protected:
    void SetUp() override;
    void plug_card() override;
    void stop_card() override;
    void unplug_card() override;
    /* The port masters the bus, resets the controller and owns the MSI. */
    void hooks_on() override {}
    void hooks_off() override {}
    void hook_in() override;
    void hook_out() override;

    bool bus_up = false, module_up = false;
};
