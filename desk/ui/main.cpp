/*
 * Passes the arguments to run_client and returns its exit code.
 */
#include "startup.h"

int main(int argc, char** argv) { return zdesk::run_client(argc, argv); }
