/* Captures the model's log and hard errors for a test's lifetime. */
#pragma once

#include "frame/hw_log.h"

#include <gtest/gtest.h>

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
