/* What the vmhost client and the host share: the RUN folder and the control
 * protocol on RUN/ctl. A message is a list of byte strings: a count, then
 * each string's length and bytes (32-bit, host order). A request is the verb
 * and its arguments; the reply is {status, what, output}, where status is a
 * decimal 0 or negative errno and what says what failed. */
#pragma once

#include <string>
#include <vector>

namespace vmhost {

constexpr size_t ctl_max_strings = 4096;
constexpr size_t ctl_max_bytes = 64u << 20;

bool ctl_send(int fd, const std::vector<std::string> &msg);
/* False on a closed connection or a malformed message. */
bool ctl_recv(int fd, std::vector<std::string> *msg);

std::string run_path(const std::string &run, const char *leaf);

/* 0 when RUN is a directory of ours that no one else can reach; else a
 * negative errno and the reason in *why. */
int run_check_private(const std::string &run, std::string *why);

/* Runs the host in this process (after start has put it in the background)
 * with the card folders in slots 0, 1, ...; reports readiness or a failure
 * on ready_fd, then serves until stop. */
int host_main(const std::string &run, unsigned speed, int ready_fd, const std::vector<std::string> &cards);

} // namespace vmhost
