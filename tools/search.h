// The SSDP search the commands wait on: the library's search runs in a
// thread of its own for its whole time, while the program looks at the
// registry as each device's description arrives, and may stop waiting as
// soon as it has what it came for.
#pragma once

#include <functional>

// Searches for devices of kind (1 servers, 2 renderers, 3 both) for
// timeout_ms.  step runs on the calling thread whenever the registry may
// have grown (right after each description is read, and at least every
// 100 ms) and returns true once the program has what it wants.  Returns
// true when step said so before the search ended: unless may_leave is
// false the program then goes on without waiting for the rest of the
// search, which finishes in its thread (the program will end with
// finish_at_once).  Otherwise waits for the search to end and returns
// whether step said so; *rc is the search's result (0 while it runs on).
bool search_watch(int kind, int timeout_ms, bool may_leave, const std::function<bool()> &step, int *rc);
