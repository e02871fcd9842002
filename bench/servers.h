// Starting each kind of server measured, on loopback, on the server's core.
#pragma once

#include "child.h"
#include "peer.h"

#include <string>
#include <vector>

struct ServerPlaces
{
    std::string bin; // the benchmark's own programs
    std::string work; // this run's work folder
    std::string peers; // Debian packages unpacked: <peers>/inspircd, <peers>/ircd-hybrid
    std::string errorLog; // what the servers say
    std::vector<int> serverCpus; // the server under test
    std::vector<int> helperCpus; // the resolver that ircd-hybrid asks
};

void setServerPlaces(const ServerPlaces &places);

// Starts a server of that kind; its port in port, or why not in error.
bool startServer(Kind kind, Child &child, int &port, std::string &error);

// Starts Pratlin's server window through runOn, the command that runs a
// program on a host apart (Netlab::runOn); its port in port.
bool startPratlinOn(const std::vector<std::string> &runOn, Child &child, int &port,
                    std::string &error);

// Ends the helpers that outlive one server (the resolver).
void stopServerHelpers();
