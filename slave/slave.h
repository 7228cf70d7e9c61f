// The POP slave process vassel: the request loop and its jobs (vassel.cpp,
// expire.cpp)
// and the slave's own POP-side log sink (slave_log.cpp).
#pragma once

#define VASSEL_VERSION "1.0.0"
#define VASSEL_OS "Linux"
#define VASSEL_BUILD_DATE __DATE__

#include "pmtypes.h"

#include <string>
#include <vector>

// Jobs: 1 done, 0 failed with reason (at most 199 characters) set.
int burst(const char *user, const char *drop, char *reason);
// The expiry job: bursts the drop, removes the messages of at least the
// "size " bytes stored at least "age " days ago, appends the notice. 1 done
// with the count and kilobytes removed, 0 failed with reason set.
int expire(const char *user, const char *drop, const char *params, char *reason, int *nexp, int *kbytes);
// A fresh session record for one job (what the last one held is released).
void slave_reset(pop3chan *p);
// Sets the record's bin directory from bin_path ("~": the user's home).
void set_user_bindir(pop3chan *p);
// The home directory of a system account; 0 (home unchanged) when unknown.
int get_user_homedir(const char *user, const char *password, char *home);
// Handles one request line; 1 to go on, 0 after "exit".
int slave_request(char *line);

// Appends the expiry notice for the expired descriptions to the user's
// working copy (the drop path and ".old").
void log_to_drop(pop3chan *p, std::vector<std::string> &expired, int count);

// The session record of the current job.
pop3chan *slave_chan();

// Logger parts of the slave only (the rest is log.h): its log sink, file
// names and rotation.
struct pop_log_sink;
const pop_log_sink *slave_log_sink();
int log_make_filename(char *bf, int i, int n);
int log_sep_rotate(int i);
int log_sep_append_rotate();
