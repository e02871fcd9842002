// The parts of the benchmark run; each prints its own tables.
#pragma once

// Tables 1, 1b, 2, 6a, 7 and 7b: one sender and N receivers, every server.
void runFanout();
// Tables 3, 4 and 6b: the log's growth and the join, Pratlin alone.
void runLogGrowthAndJoin();
// Table 5: the client window.
void runKlient();
// Table 8: senders on their own clocks.
void runOpenLoop();
// Table 9: one line to 10,000 clients.
void runCrowd();
// Table 10: readers that asked for the log and stopped reading.
void runStalledReaders();
// Table 11: memory per byte of log, server and client window.
void runLogMemory();
// Table 12: joins and lines between separate processes.
void runJoins();
// Tables 13a to 13d: what one client can make the server spend.
void runSpend();
// Tables 14 and 14b: whole messages, on loopback and between hosts apart.
void runWholeMessages();
// Table 15: a long line pasted into the input box.
void runPaste();
// Table 16: a flood against steady readers.
void runFlood();
// Table 16b: a fast log reader beside a chatter.
void runFastLogReader();
// Table 16c: what a queued message costs, by its size.
void runQueueCosts();
