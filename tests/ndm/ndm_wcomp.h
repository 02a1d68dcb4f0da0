/* Waiting for writes that complete on the card's own completion worker:
 * the tests look at what the real path left (end_io and its status, the
 * requests' counts in their zio, the card's recorder), never stand in for
 * it. */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "gen2/hw_exec.h"
#include "kplat/io.h"
#include "port/src/nand.h"
#include "port/src/port_api.h"
#include "sch/src/comp.h"
#include "sch/src/ndm_api.h"
#include "sch/src/ndm_dev.h"

namespace wcomp {

/* The completion interrupt as the card's initialisation installs and arms
 * it, for tests that bring the scheduler up stage by stage; gone with the
 * object (the rings are drained by then). */
class RealCompletion {
public:
    void on(struct ndm_dev *dev)
    {
        dev_ = dev;
        intr_.handler = comp_intr_handler;
        intr_.arg = dev;
        nemi_nand_register_interrupt_handlers(dev->port, &intr_);
        writeq(1, (u8 __iomem *)dev->port->csr + COMP_REARM_REG);
    }
    void off()
    {
        if (dev_)
            nemi_nand_unregister_interrupt_handlers(dev_->port);
        dev_ = nullptr;
    }
    ~RealCompletion() { off(); }

private:
    struct ndm_dev *dev_ = nullptr;
    struct nemi_nand_intr_handler intr_ = {};
};

/* Polls pred until it holds; false after ms. */
inline bool until(const std::function<bool()> &pred, int ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* Requests of z the completion hooks have counted. */
inline u32 completed(const struct zio *z)
{
    return __atomic_load_n(&z->msc_completed, __ATOMIC_ACQUIRE);
}

/* end_io records its status (+ 1000, so that 0 means "not yet") in the
 * word end_io_data points at. */
inline void record_end_io(struct nio *n, int status)
{
    auto *w = reinterpret_cast<std::atomic<int> *>(n->end_io_data);
    w->store(status + 1000, std::memory_order_release);
}
inline void arm(struct nio *n, std::atomic<int> *w)
{
    w->store(0);
    n->end_io_data = (u64)(uintptr_t)w;
    n->end_io = record_end_io;
}
/* The status end_io reported; -1000 once ms passed without it. */
inline int wait_end(const std::atomic<int> *w, int ms = 15000)
{
    if (!until([&] { return w->load(std::memory_order_acquire) != 0; }, ms))
        return -1000;
    return w->load() - 1000;
}

/* Responses word w on controller ctrl in the recorder. */
inline int resp_count(hw_card *card, unsigned ctrl, u16 w)
{
    int n = 0;
    for (const auto &e : hw_exec_log_of(card, HW_EXEC_RESP, ctrl))
        n += e.resp == w;
    return n;
}
inline bool errors_none(hw_card *card, unsigned ctrl) { return hw_exec_log_of(card, HW_EXEC_ERR, ctrl).empty(); }

} // namespace wcomp
