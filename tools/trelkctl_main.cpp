// Entry point of the SMTP manager client trelkctl.
#include "tools/trelkctl.h"

int main(int argc, char **argv) { return trelkctl_main(argc, argv); }
