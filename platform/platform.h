#pragma once
// Everything of the platform layer in one include.

#include "platform/atomics.h"
#include "platform/clock.h"
#include "platform/crc32.h"
#include "platform/fixed_string.h"
#include "platform/hash.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "platform/random.h"
#include "platform/result.h"
#include "platform/shared_pointer.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/timeouts.h"
#include "platform/tk_api.h"
