/* Controller 0 of the minimal card record (hal_card.h) with its debug
 * control, for the controller toolbox's tests; the register table is the
 * test's to build. */
#pragma once

#include <gtest/gtest.h>

#include "hal_card.h"

class FcCardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    hal_card card;
    struct nand_st *st = nullptr;
    struct nand_fc *fc = nullptr;
};
