/*
 * Passes the process arguments to Main and returns its exit status.
 */
#include "agent_main/app.h"

int main(int argc, char** argv) { return tarn::agent_main::Main(argc, argv); }
