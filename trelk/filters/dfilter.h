// The message filter rules: the compiled program of "mfilter.rul" (lines,
// expressions, interned header and flag names), the compiler
// (dfilter_compile.cpp) and the interpreter with its verdicts, rewrites
// and reports (dfilter_run.cpp). The SMTP server reaches them through the
// entry points of mfilter.h; the unit tests use the records below.
#pragma once

#include <string>

#include "mfilter.h"
#include "trelk/filters/regex.h"

struct fwddata;

enum {
    DF_MAXHEADERS = 100,
    DF_MAXFLAGS = 300,
    DF_MAXTOKENS = 1000,
    DF_STMTMAX = 9999,   // longest joined statement
    DF_LINEMAX = 9998,   // longest physical line
    DF_SINKMAX = 5000,   // longest sink message
    DF_MSGBUF = 100000,  // message buffer (99,999 bytes filtered)
    DF_SRCMAX = 100
};

// Actions of a compiled line.
enum {
    A_NULL = 0,
    A_ACCEPT = 1,
    A_REJECT = 2,
    A_THEN = 3,
    A_ELSE = 4,
    A_END = 5,
    A_SETFLAG = 6,
    A_CLEARFLAG = 7,
    A_PRINT = 8,
    A_SET = 9,
    A_ADD = 10,
    A_SUB = 11,
    A_SCORE_ONE = 12,
    A_SCORE_ALL = 13,
    A_RECIPIENTS = 14,
    A_RECIPIENTS_END = 15,
    A_FORWARD = 16,
    A_CALL = 17,
    A_DROP = 18
};

// How an expression relates to the next one.
enum { O_AND = 0, O_LESSTHAN = 1, O_GREATERTHAN = 2, O_EQUALS = 3 };

struct EXP {
    int fn = -1;
    int binop = O_AND;
    int header = 0;
    int isnot = 0;
    orvre::regex_t reg{nullptr};
    orvre::regex_t mask{nullptr};
    std::string p2;
    std::string p3;
    int srcline = 0;
    EXP *next = nullptr;
};

struct LINE {
    int action = A_NULL;
    int lineno = 0;
    int p1 = 0;
    int p2 = 0;
    std::string reason;
    std::string src;
    EXP *elist = nullptr;
    LINE *next = nullptr;
};

struct FPROG {
    LINE *lines = nullptr;
    std::string headers[DF_MAXHEADERS];
    int nheaders = 0;
    std::string flags[DF_MAXFLAGS];
    int nflags = 0;
};

// One row of the function table.
struct FNS {
    const char *name;
    int narg;
    int (*compile)(EXP *e, const char *a1, const char *a2, const char **a3);
    int (*run)(EXP *e);
};
extern const FNS flist[];
enum { FLIST_ROWS = 29 };

// ---- compiler (dfilter_compile.cpp) ----
FPROG *dfilter_compile(const char *fname);
void dfilter_free(FPROG *prog);
const char *dfilter_error();
void dfilter_trace(int on);
int dfilter_tracing();
// The rules file path: work_path followed by name.
const char *file_config(const char *name);
// The program being compiled or run.
extern FPROG *curprog;
namespace dfl {
// The compile sink and the information sink (null: silent).
extern dfilter_sink fmsg;
extern dfilter_sink imsg;
} // namespace dfl
// Sends one message through a sink as "%s" (text never acts as a format).
void df_say(dfilter_sink sink, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Index of an interned header or flag name of curprog (adding it).
int df_header_findadd(const char *name);
int df_flag_findadd(const char *name);

// ---- interpreter (dfilter_run.cpp) ----
// Run results besides 0 (reject) and 1 (go on).
enum { DF_UNDECIDED = -1 };
int dfilter_run(int chan, FPROG *prog, char *item, int len, fwddata *rcpts, const char *tfile, char *reason);
int dfilter_do(int chan, FPROG *prog, const char *fname, fwddata *rcpts, char *reason);
void df_send_report(const char *to, const char *subj);
// The run's collaborators, set by the program's start-up: a recipient
// record added to channel c for an address in angle brackets.
extern int (*dfilter_add_fwd_hook)(int c, const char *path);
// Queues a report file to one recipient (the spool intake's trelk_send_file).
extern int (*dfilter_send_hook)(const char *fname, const char *to);
// Per-run client address, sender and spam-tail switch (mfilter_reject sets them).
void df_set_session(const char *ip, const char *sender, int spamtail);
// The filter's run handlers (row order of flist), in dfilter_run.cpp.
int run_constant(EXP *e);
int run_rexp(EXP *e);
int run_match(EXP *e);
int run_equals(EXP *e);
int run_size(EXP *e);
int run_matchall(EXP *e);
int run_matchone(EXP *e);
int run_isin(EXP *e);
int run_ifflag(EXP *e);
int run_exists(EXP *e);
int run_isbinary(EXP *e);
int run_isbinaryn(EXP *e);
int run_ishtml(EXP *e);
int run_isencodedtext(EXP *e);
int run_isencodedhtml(EXP *e);
int run_isencodedurl(EXP *e);
int run_isuuencoded(EXP *e);
int run_isbase64(EXP *e);
int run_isimage(EXP *e);
int run_lines(EXP *e);
int run_allmod(EXP *e);
int run_get(EXP *e);
int run_forward_cc(EXP *e);
int run_replace(EXP *e);
int run_report(EXP *e);
int run_head_len(EXP *e);
int run_spamdetect(EXP *e);
