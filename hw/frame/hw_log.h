/* The model's log (RUN/hw.log in vmhost) and its hard errors: things a driver
 * may not do to a card. */
#pragma once

#include <functional>
#include <string>

struct hw_card;

/* Lines are appended to this file ("" stops it). */
void hw_log_set_file(const std::string &path);
/* Lines also go to this sink (empty: none); tests capture with it. */
void hw_log_set_sink(std::function<void(const std::string &line)> sink);
void hw_log(const hw_card *card, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Called after a hard error's line is logged. The default ends the process;
 * a test installs its own (empty restores the default), and the model then
 * goes on as if the access had been refused. */
void hw_set_hard_error_hook(std::function<void(const hw_card *card, const std::string &what)> hook);
void hw_hard_error(const hw_card *card, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
