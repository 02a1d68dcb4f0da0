/* Shared pieces of the kernel services' tests. */
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "kplat/host.h"
#include "test_util.h"
#include "kplat/kernel.h"

/* Waits in real time (up to 5 s) until n timed waits are on the clock, so an
 * advance finds the threads asleep. */
inline bool wait_timed_waiters(int n)
{
    return ztc_wait_for([n] { return plat_clock_timed_waiters() == n; }, 5000);
}

/* A test on a manual clock, with the log and injected failures cleared. */
class ManualClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_clock_set_manual();
        plat_dmesg_clear();
        plat_fail_clear();
        t0 = plat_clock_now_ns();
    }
    void TearDown() override
    {
        plat_fail_clear();
        plat_clock_set_speed(1);
    }
    /* Clock time since the test began. */
    static u64 since(u64 t0ns) { return plat_clock_now_ns() - t0ns; }
    u64 t0 = 0;
};

constexpr u64 MS = 1000000ULL;
constexpr u64 SEC = 1000000000ULL;
constexpr u64 TICK = 1000000000ULL / HZ;

/* In a death test's child: the kernel log goes to stderr as well, appended
 * so that it and the panic text do not overwrite each other. */
inline void log_to_stderr()
{
    fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_APPEND);
    plat_dmesg_set_file("/dev/stderr");
}
