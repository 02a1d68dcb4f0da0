/* Captures the model's log and hard errors for a test's lifetime; a host
 * DMA map of the test's own. */
#pragma once

#include "frame/hw_card.h"
#include "frame/hw_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class HwLogCapture {
public:
    HwLogCapture()
    {
        hw_log_set_sink([this](const std::string &l) {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back(l);
        });
        hw_set_hard_error_hook([this](const hw_card *, const std::string &what) {
            std::lock_guard<std::mutex> g(m_);
            hard_.push_back(what);
        });
    }
    ~HwLogCapture()
    {
        hw_log_set_sink(nullptr);
        hw_set_hard_error_hook(nullptr);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    std::vector<std::string> take_hard_errors()
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> h;
        h.swap(hard_);
        return h;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    std::vector<std::string> hard_;
};

/* A host DMA map of a few mappings, looked up as the host's would be. */
struct fake_map {
    std::vector<hw_dma_mapping> maps;
};

inline bool fake_find(void *ctx, hw_card *, uint64_t bus, hw_dma_mapping *m)
{
    for (const hw_dma_mapping &x : static_cast<fake_map *>(ctx)->maps)
        if (bus >= x.bus && bus - x.bus < x.len) {
            *m = x;
            return true;
        }
    return false;
}
