/* Helpers shared by the unit and end-to-end tests. */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

/* The build tree the tests belong to (holds bin/ and lib/). */
std::string ztc_build_dir();
/* The folder of a test program's run under the system's temporary folder,
 * made before the tests start and removed as the program ends. A child that
 * runs the program again (a death test) or a forked one dies without its
 * teardown: it makes its files in a part of the run's folder that goes at
 * the end of each test. */
void ztc_temp_begin();
void ztc_temp_end_test();
void ztc_temp_end(bool keep);
/* Where this process makes its temporary files. */
std::string ztc_temp_home();
/* A fresh private folder in ztc_temp_home(); removed by the caller with
 * ztc_remove_tree. */
std::string ztc_make_temp_dir(const std::string &tag);
void ztc_remove_tree(const std::string &path);
/* The process's resident memory in bytes, for checks that a large table
 * costs nothing until it is used. */
unsigned long long ztc_resident_bytes();
/* Bytes as lowercase hex, two digits each, nothing between. */
std::string ztc_hex(const void *data, size_t n);
inline std::string ztc_hex(const std::string &b) { return ztc_hex(b.data(), b.size()); }
inline std::string ztc_hex(const std::vector<unsigned char> &b) { return ztc_hex(b.data(), b.size()); }
/* Big-endian hex of v in n bytes, as a CDB field is written. */
std::string ztc_be_hex(unsigned long long v, int n);

#include <chrono>
#include <thread>

/* Polls pred in real time until it holds or timeout_ms pass; true when it
 * held. For waiting on other threads or processes, never on the clock. */
template <typename Pred> bool ztc_wait_for(Pred pred, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
