// Plain TCP transfers, the line of what a link allows: one end listens, the
// other connects, both threads of the driver pinned to a core of their own,
// each on a host of a netlab or both on this machine's loopback. No
// framing, no event loop: blocking sends and reads with TCP_NODELAY, as the
// programs' sockets have it.
#pragma once

#include "netlab.h"

#include <string>
#include <vector>

// Where one end runs: on a host of network, or, without one, on loopback.
struct Place
{
    const Netlab *network = nullptr;
    std::string host;
    int cpu = -1;
};

// A newcomer's history: each run connects, writes one byte and reads bytes
// that the other end writes in one blocking send. The time of each run in
// ms, from the connect to the last byte; empty on failure.
std::vector<double> plainHistory(const Place &server, const Place &client, long long bytes,
                                 int runs);

// Lines in one send each, over one connection from one end to the other,
// idleMs apart: the time of each in ms, from the send to its last byte at
// the reader; empty on failure. The connection's smoothed round-trip time
// at the end (TCP_INFO) in roundTripMs.
std::vector<double> plainLines(const Place &from, const Place &to, int bytes, int lines, int idleMs,
                               double &roundTripMs);
