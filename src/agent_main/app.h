// Process entry of tarn-agent: command line, configuration, role selection,
// start order, signals and shutdown.
//
// Main() runs on the main thread only; it blocks SIGINT, SIGQUIT and SIGTERM
// before any other thread exists, so the first of them is taken by the main
// thread's wait and later ones stay pending with no effect.
#ifndef TARN_AGENT_MAIN_APP_H_
#define TARN_AGENT_MAIN_APP_H_

#include "utils/status.h"

namespace tarn::agent_main {

// Limits the calling thread, and every thread it starts afterwards, to at most
// n of the processor cores it may run on now. Nothing changes when n is at
// least that many.
Status LimitCpus(int n);

// Runs the program; returns the exit status of -h, -v and command-line
// errors. Every other path ends the process through abnormalExit.
int Main(int argc, char** argv);

// Waits one second, then ends the process with status 1.
[[noreturn]] void abnormalExit();

}  // namespace tarn::agent_main

#endif  // TARN_AGENT_MAIN_APP_H_
