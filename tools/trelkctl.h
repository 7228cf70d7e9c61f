// The SMTP manager client trelkctl (its whole run, for main and the tests).
#pragma once

// Runs trelkctl; 0 done, 1 an "-ERR" reply or no connection, 2 bad usage.
int trelkctl_main(int argc, char **argv);
