/* Everything driver code calls of the kernel services. */
#pragma once

#include "kplat/types.h"
#include "kplat/list.h"
#include "kplat/atomic.h"
#include "kplat/printk.h"
#include "kplat/time.h"
#include "kplat/sched.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/vmk.h"
#include "kplat/module.h"
#include "kplat/seq.h"
#include "kplat/proc.h"
