#pragma once
// The raw fuzz target's resident worker. A fork per input costs more than
// most fuzz inputs' decodes, so while it is on, the sessions of this process
// go one after the other to a single worker of the helper's server that
// outlives them (replaced after a thousand, so that what LibRaw leaks stays
// bounded), and only one decoder may be open at a time. The program itself
// never uses it: there every session has a worker of its own.

namespace lumivane::raw::helper {

/// Switches the resident worker on or off (the default). Any thread.
void use_resident_worker(bool on);

/// Whether the resident worker ended every session since the last call
/// alive, waiting for the open one to be closed first. A worker that died
/// is replaced by the next session. True when no resident worker runs.
/// In a fuzzing build the worker's coverage of those sessions is added to
/// this process's, so that the fuzzer sees the code that ran there.
bool resident_worker_survived();

}  // namespace lumivane::raw::helper
