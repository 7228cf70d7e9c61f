// The POP3 server pelmo: the program's entry point; the start-up is the
// server library's (pelmo.cpp).
#include "server.h"

int main(int argc, char **argv) { return pelmo_main(argc, argv); }
