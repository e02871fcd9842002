#pragma once

// Lets pending events run in the middle of a handler: first every socket's
// waiting output goes to the kernel, as far as it has room (a socket whose
// kernel buffer was full waits for epoll to report it writable, and costs
// the yield nothing), then the event loop takes one pass. After a pass that
// had nothing to do, the yields of the next millisecond look at the sockets
// alone; the window's own events wait that long at most.
// Socket handlers may nest inside; past a fixed depth they wait, and input
// is only read into the sockets' queues. What may run inside a yield, what
// waits and what holds across it: reentrancy.md.
void yieldToEventLoop();
