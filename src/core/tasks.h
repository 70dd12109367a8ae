// The task kit in one include: loops, serial executors, done signals,
// latest-wins slots and cancellation contexts. Prefer the single header a file
// needs; this one is for code that uses most of them.
#pragma once

#include "core/context.h"
#include "core/done_signal.h"
#include "core/latest_slot.h"
#include "core/loop.h"
#include "core/serial_executor.h"
