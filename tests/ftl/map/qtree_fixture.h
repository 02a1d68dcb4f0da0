/* The map trees in process over the base module's memory services, with
 * their assertions trapped so that a refused call is a checked result. */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "kplat/kernel.h"

namespace {

struct tree_bug {
    std::string unit, func, what;
};

[[noreturn]] inline void throw_tree_bug(const char *unit, int, const char *func, const char *what)
{
    throw tree_bug{unit, func, what};
}

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        plat_fail_clear();
        ASSERT_EQ(pxmdebug_init(), 0);
        pages0 = vmk_MemPoolPagesInUse(nemi_pool);
        plat_bug_set_trap(throw_tree_bug);
    }
    void TearDown() override
    {
        plat_bug_set_trap(nullptr);
        plat_fail_clear();
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages0) << "page runs left behind";
        pxmdebug_exit();
    }
    static int log_count(const std::string &text)
    {
        int n = 0;
        for (const std::string &l : plat_dmesg_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    /* The function that fired the assertion, or "" when none did. */
    template <typename F> static std::string bug_of(F f, const char *unit)
    {
        try {
            f();
        } catch (const tree_bug &b) {
            EXPECT_EQ(b.unit, unit);
            return b.func;
        }
        return "";
    }
    u64 pages0 = 0;
};

} // namespace
