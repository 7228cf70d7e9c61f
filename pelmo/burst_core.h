// Message-storing core of the store's bursts, shared by the burst of mbox
// working copies (burst.cpp) and of maildir files (maildir.cpp): the state
// of one burst, the storing of header and body lines into a bin, the
// completion of a message with its length line and index record, and the
// opening of the folder's message index. Private to the store library.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "store.h"

namespace bcore {

struct msgstate {
    msgrec r;
    long start = 0;        // position of the length line
    int64_t size = 0;
    bool placed = false;   // the placeholder length line is written
    bool xpelmo = false;   // an X-PELMO: line was seen
    bool prev_blank = false;
    int last_blank = 0;    // bytes of the last body line when it is a bare line end
    bool blank_added = false;
    bool inhdr = true;
    bool refused = false;  // too large: not stored
    std::string hfrom, hdate; // its "From:" and "Date:" values, for a notice
};

struct burst {
    pop3chan *p;
    char *reason;
    burst_reader rd;
    char sep = 0;
    bool unstuff = false;
    bool begun = false;    // the first message has begun
    bool no_xpelmo = false;
    bool cont = false;     // the last text read did not end its line
    bool skipping = false; // the line being continued is not stored
    bool maildir = false;  // maildir files: the texts name the maildir burst
    binrec br;
    int msgno = 0;         // number of the message being burst
    int stored = 0;        // messages completed by this burst
    msgstate m;
    std::set<std::string> uids;
    bool uids_loaded = false;
    int64_t line_at = 0;   // working copy offset of the line being handled
    int64_t msg_at = 0;    // where the current message's text (its separator line) begins
    std::string msg_from;  // its separator line, "" when it had none
};

enum { LINE_MAX_BYTES = 5000 };

// Sets the burst's reason text (512 bytes).
void why(burst &b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool blank_line(const char *s);
// Appends text to the message; strip applies the line-start unquoting.
int store(burst &b, const char *s, size_t n, bool strip);
void start_message(burst &b);
// Writes the current bin's record into the bin index.
int write_binrec(burst &b);
// Completes the current message; last: at the end of the input (no bin
// switch); tag ends its debug line.
int complete(burst &b, bool last, const char *tag);
int header_line(burst &b, const char *line, size_t n, bool piece);
void close_all(pop3chan *p);
// Opens the folder's message index as a temporary copy positioned after
// the counted records; 1, 0 failure. A damaged index is rebuilt from the
// bins (every whole entry no other folder names, live and unread).
int open_msg_idx(burst &b, pop::msghdr &mh);
// Sets bindir_dir from bin_path when the login left it empty.
int derive_bindir(burst &b);

} // namespace bcore
