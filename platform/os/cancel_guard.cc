/*
 * Acts on a pending pthread cancel; returns at once while cancellation is disabled.
 */
#include "platform/os/cancel_guard.h"

#include <pthread.h>

namespace zb::os {

void TerminationPoint() { pthread_testcancel(); }

}  // namespace zb::os
