/* The module record of an in-process test program. Its allocations use the
 * unbounded default heap; its threads are checked like a module's. */
#include "kplat/module.h"

extern "C" {
struct module __this_module = {"test", nullptr, {MODULE_STATE_LIVE}, {0}, nullptr, 0, nullptr};
}
