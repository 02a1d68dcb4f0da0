/*
 * Formats lines about a card and sends each to a log file and a sink, where set. A hard error is
 * logged the same way, then goes to a hook, or to stderr and abort without one. One mutex guards
 * file, sink and hook. The sink runs with it held, so it must not log or change these settings;
 * the hook runs without it and may.
 */
#include "frame/hw_log.h"

#include "frame/hw_card.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex log_mutex;
FILE *log_file;
std::function<void(const std::string &)> log_sink;
std::function<void(const hw_card *, const std::string &)> hard_error_hook;

std::string vformat(const hw_card *card, const char *fmt, va_list ap)
{
    // Longer messages are cut to 1023 bytes, not counting the card prefix.
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    std::string line = card ? "card " + hw_card_name(card) + ": " : "";
    return line + buf;
}

void emit(const std::string &line)
{
    std::lock_guard<std::mutex> g(log_mutex);
    if (log_file) {
        fprintf(log_file, "%s\n", line.c_str());
        // Gets the line out of the buffer before a hard error can abort.
        fflush(log_file);
    }
    if (log_sink)
        log_sink(line);
}

} // namespace

void hw_log_set_file(const std::string &path)
{
    std::lock_guard<std::mutex> g(log_mutex);
    if (log_file)
        fclose(log_file);
    // If the open fails, log_file is null and file logging stays off.
    log_file = path.empty() ? nullptr : fopen(path.c_str(), "ae");
}

void hw_log_set_sink(std::function<void(const std::string &)> sink)
{
    std::lock_guard<std::mutex> g(log_mutex);
    log_sink = std::move(sink);
}

void hw_log(const hw_card *card, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(card, fmt, ap);
    va_end(ap);
    emit(line);
}

void hw_set_hard_error_hook(std::function<void(const hw_card *, const std::string &)> hook)
{
    std::lock_guard<std::mutex> g(log_mutex);
    hard_error_hook = std::move(hook);
}

void hw_hard_error(const hw_card *card, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(card, fmt, ap);
    va_end(ap);
    emit("hard error: " + line);
    std::function<void(const hw_card *, const std::string &)> hook;
    {
        std::lock_guard<std::mutex> g(log_mutex);
        hook = hard_error_hook;
    }
    if (hook) {
        hook(card, line);
        return;
    }
    fprintf(stderr, "hw: hard error: %s\n", line.c_str());
    abort();
}
