/* Shared pieces of the base module's in-process tests. */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxm_timer.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "test_util.h"
#include "kplat/kernel.h"

/* Completed log lines without their newline. */
inline std::vector<std::string> log_lines()
{
    std::vector<std::string> out = plat_dmesg_lines();
    for (std::string &l : out)
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
    return out;
}

inline bool has_line(const std::string &want)
{
    for (const std::string &l : log_lines())
        if (l == want)
            return true;
    return false;
}

inline int count_lines_with(const std::string &text)
{
    int n = 0;
    for (const std::string &l : log_lines())
        n += l.find(text) != std::string::npos;
    return n;
}

/* Waits in real time until n timed waits of the test's own threads are on
 * the clock, so that an advance finds the threads asleep. The timer
 * service's thread sleeps on it too whenever "ztcdebug" runs. */
inline bool wait_timed_waiters(int n)
{
    return ztc_wait_for([n] { return plat_clock_timed_waiters() == n + (global.thread ? 1 : 0); }, 10000);
}

/* "ztcdebug" started as the base module starts it, with the log, injected
 * failures and the debug lock as a fresh host has them. */
class DebugServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dmesg_clear();
        plat_fail_clear();
        default_severity = 3;
        advanced = 0;
        ASSERT_EQ(pxmdebug_init(), 0);
    }
    void TearDown() override
    {
        pxmdebug_exit();
        plat_fail_clear();
        advanced = 0;
        if (plat_clock_is_manual())
            plat_clock_set_speed(1);
    }
};
