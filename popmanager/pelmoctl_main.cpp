// The POP manager client program pelmoctl.
#include "pelmoctl.h"

int main(int argc, char **argv) { return pelmoctl_main(argc, argv); }
