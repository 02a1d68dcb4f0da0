/* Card images mapped shared into the host process. A mapped file's pages
 * fault with SIGBUS once the file lost them (cut short) or when a hole
 * cannot be backed (no disk left): an access through hw_map_guarded ends
 * as failed instead, and the model answers as the flash would. */
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>

/* The whole of fd, read and write; null when the file holds fewer than len
 * bytes or cannot be mapped, with why. */
uint8_t *hw_map_file(int fd, size_t len, std::string *why);
void hw_map_release(uint8_t *map, size_t len);

/* Bytes [off, off + len) of fd, read and write, whatever the file holds now
 * (a page past its end faults as a lost one); null when it cannot be mapped,
 * with why. Released with the same off and len. */
uint8_t *hw_map_range(int fd, uint64_t off, size_t len, std::string *why);
void hw_map_release_range(uint8_t *at, uint64_t off, size_t len);

/* The jump of the access in progress on this thread (the SIGBUS handler's). */
extern thread_local sigjmp_buf *volatile hw_map_guard;

/* Runs f on mapped memory; false when a page of it was gone. */
template <typename F> bool hw_map_guarded(F f)
{
    sigjmp_buf jb;
    if (sigsetjmp(jb, 0))
        return false;
    hw_map_guard = &jb;
    /* The handler must see the guard before the access, and the access
     * must be over before the guard goes. */
    std::atomic_signal_fence(std::memory_order_seq_cst);
    f();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    hw_map_guard = nullptr;
    return true;
}
