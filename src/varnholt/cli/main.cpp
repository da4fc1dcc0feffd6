/*
 * Process entry point: cli_main does the work and its result becomes the exit status.
 */
#include "varnholt/cli/cli.h"

int main(int argc, char** argv) { return varnholt::cli_main(argc, argv); }
