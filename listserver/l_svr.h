// The list server's admin port for the web administration client: a
// challenge per connection, the manager-password proof, the live copy of
// the log and the remote stop. Served only inside the server's waits
// (the cycle's pause and the checks between deliveries), never blocking.
#pragma once

#include <string>
#include <vector>

enum { SVR_SLOTS = 20, SVR_DEFAULT_PORT = 7111 };

// Opens the port (0 means 7110); 1 when listening, 0 after 30 attempts.
namespace corvel {
int ovsvr_init(int port);
} // namespace corvel
// True once the port is open.
bool ovsvr_listening();
// Serves the port until the clock shows more than secs whole seconds since
// the call (0: until the clock's whole second changes). Returns at once
// when the port is not open.
namespace corvel {
void ovsvr_sleep(int secs);
} // namespace corvel
// Sends a log line to every client with the live log on; never blocks and
// never logs.
void svr_log(const char *line);
// Splits text into words at runs of the separator characters, taking at
// most room - 5 words; returns the number of words.
namespace corvel {
int token_split(const std::string &text, std::vector<std::string> &words, const char *seps,
                int room);
} // namespace corvel
// The admin port number of the configuration: corvel_port, or 7111 when it
// is below 20 or missing.
int svr_port();

using namespace corvel; // see list.h
