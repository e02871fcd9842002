// What every part of the benchmark run shares: the options, the cores, the
// tables printed so far, and the small helpers that format figures.
#pragma once

#include "fanout.h"
#include "peer.h"
#include "table.h"

#include <set>
#include <string>
#include <vector>

struct Options
{
    std::string bin; // the benchmark's programs
    std::string out; // this run's work folder
    std::string peers; // the IRC servers unpacked from Debian's packages
    bool quick = false;
    bool dump = false; // per-line latencies into the work folder
    int repetitions = 0; // of the lock-step runs; 0: 5, or 1 with --quick
    std::set<std::string> only; // parts of the run
    std::set<std::string> kinds; // for trying some servers alone
    std::vector<int> receivers; // likewise for receiver counts
    std::vector<int> cpus; // the cores to plan with, in order; empty: the idlest
    bool wants(const std::string &part) const { return only.empty() || only.count(part); }
    bool wantsKind(Kind kind) const { return kinds.empty() || kinds.count(kindName(kind)); }
};

extern Options g_options;
extern CpuPlan g_cpus;

// Prints a table, or any text, and keeps it for results.md.
void emit(const Table &table);
void emitText(const std::string &text);
// Everything printed so far.
const std::string &report();
void progress(const std::string &text);
std::string errorLog();

// How many client connections this process can hold at once.
int connectionBudget();

// A core for a part's own i-th client thread: one that neither the server
// nor the load generator has, in turn, or the load generator's last where
// there are none (-1: not pinned).
int spareCpu(std::size_t i);

// The kinds asked for, of those given.
std::vector<Kind> chosenKinds(const std::vector<Kind> &of);

// "key=value" out of a harness's answer line; -1 when missing.
double field(const std::string &line, const std::string &key);
std::string ratioText(double r);
// A ratio and whether it meets its target.
std::string judged(double ratio, bool met);
std::string thousands(double v);
std::string milliseconds(double ms);
double median(std::vector<double> v);
