// Program entry of the SMTP server trelk: hands the command line to the
// start-up sequence, which ends in the connection engine's main loop.
#include "startup.h"

int main(int argc, char **argv) { return trelk_main(argc, argv); }
