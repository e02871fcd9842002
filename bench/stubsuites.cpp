/*
 * Empty bodies: calling any of these suites returns at once.
 */
#include "suites.h"
void runStalledReaders() { }
void runLogMemory() { }
void runJoins() { }
