/* A modelled 0x50 card brought up by chip_init through the bus interface,
 * with the parts of the second stage its services rely on set up by the
 * fixture: each controller's queue area and response interrupt, the
 * card-wide masks and capacity, and the card's MSI handed to the current
 * interrupt record. */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "port/src/io/nand.h"
#include "port_test_util.h"

class V3Up : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* The card of gateway 0 up, or null with a failure recorded. */
    struct nand_st *up(unsigned controllers = 1);
    /* Everything released and set up again, for a test's next card. */
    void fresh();
    void knob(const std::string &name, const std::vector<std::string> &args);
    u32 mc_sram(unsigned ctrl, unsigned slice, unsigned chan, unsigned word) const;

    port_card pc;
    struct nand_st *st = nullptr;
    bool bus_started = false, irq_on = false;

public:
    static std::atomic<int> default_calls;   /* calls of the card's default handler */
};
