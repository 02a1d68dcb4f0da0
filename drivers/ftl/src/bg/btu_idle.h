/* The body of a background thread that has no work yet: it sleeps until
 * it is stopped. */
#pragma once

int btu_idle_until_stopped(void *unused);
