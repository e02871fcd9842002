#pragma once

// Lets pending events run in the middle of a handler: first every socket's
// waiting output goes to the kernel, then the event loop takes one pass.
// Socket handlers may nest inside; past a fixed depth they wait, and input
// is only read into the sockets' queues.
void yieldToEventLoop();
