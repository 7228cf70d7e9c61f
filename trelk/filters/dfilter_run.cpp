// The message filter interpreter: reads the message file of a channel,
// builds the header table and content findings the rules refer to, runs
// the compiled lines (once, or once per recipient inside a recipients
// block), and carries out the verdict: refusals, per-recipient bounces
// and drops, forwards and added copies, header rewrites, the spam score
// header and filter reports. Also the manager's test run and the
// server's entry points of mfilter.h (end-of-data chain, reload).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "dfilter.h"
#include "domains.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "wildrep.h"
#include "xmsg.h"
#include "sysutil.h"

using dfl::fmsg;
using dfl::imsg;

// Runs a compiled rule program over one message and turns the outcome into marks on the recipient
// chain, a rewritten message file and a reason text. The server's and the manager's paths meet in
// dfilter_do, which loads the file into msgbuf; dfilter_run then resets the global run, parses the
// headers, walks the lines and leaves the closing work to finish. The run_ functions reached
// through flist read and change that same run, so one message must be done before the next begins.
// Session data sits outside run, because the reset would wipe it, and is set before dfilter_do.
int (*dfilter_add_fwd_hook)(int c, const char *path) = nullptr;
// Given the path of a finished report file and its recipient; a nonzero return counts as queued.
// With no hook set, the report is logged as not queued.
int (*dfilter_send_hook)(const char *fname, const char *to) = nullptr;

namespace {

// The 451 code makes this a temporary refusal, so the sending server keeps the message and tries
// again.
const char *const UNDECIDED_TEXT = "451 Command DATA MFilter could not decide. Please try again later";
enum { HEAD_MAX = 31001, VALUE_PART = 400, HDRLINE_MAX = 9899, GROUP_VALUE_MAX = 4086, ORIG_MAX = 200 };

// ---- per-run state ----
struct Run {
    int chan = 0;
    bool test = false;             // a manager test run: private chain, nothing queued
    fwddata *chain = nullptr;      // the recipient chain
    std::vector<fwddata *> open;   // its records RCPT did not refuse
    std::string values[DF_MAXHEADERS];
    // Kept apart from values, so that a header present with an empty value still counts as
    // existing.
    bool has[DF_MAXHEADERS] = {};
    bool fake[DF_MAXHEADERS] = {};
    // Set by run_replace; finish rewrites the file when one of these is set, and replaced_header
    // looks only at headers marked here.
    bool changed[DF_MAXHEADERS] = {};
    std::vector<std::string> add;  // header lines to add
    std::string head;              // the header section
    const char *body = nullptr;    // start of the body in the buffer
    const char *end = nullptr;     // end of the buffer
    int isbase64 = 0, isimage = 0, ishtml = 0, istext = 0, isencodedtext = 0, isencodedhtml = 0,
        isencodedurl = 0, isuuencoded = 0, isbinary = 0, nbin = 0;
    long total_size = 0;           // bytes of the message buffer (what size() gives)
    long total_lines = 0;          // lines of the whole file
    // Zero at the start of a run and kept from one recipient to the next inside a block.
    int flags[DF_MAXFLAGS] = {};
    // The recipient a block is working on; null outside a block, which is how a reject is told to
    // hit one recipient or the whole message.
    fwddata *cur = nullptr;
    std::string recipient;
    std::string spam_header;       // the added X-SpamDetect line ("" none)
    std::vector<std::string> forward_cc;
    std::vector<std::pair<int, std::string>> splist; // newest first
    // The reason of the latest single bounce; finish hands it back when no recipient is left.
    std::string bounce_reason;
    // Turns a refusal into a silent one: texts then begin with 999 instead of 570. Inside a block
    // it holds for one recipient.
    bool drop = false;
    const LINE *line = nullptr;    // the line being run
};

// One shared instance, so runs cannot nest or overlap.
Run run;
std::string cur_ip, cur_sender, msgfile;
int spam_tail = 0;
char *msgbuf = nullptr;
long file_size = -1, file_lines = -1; // the whole message file, for the next run
FPROG *server_prog = nullptr;
bool started = false;
int test_chan = 0;

std::string lower(std::string s)
{
    // The cast matters: tolower is undefined for negative values, which bytes above 127 would give
    // where char is signed.
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

bool starts_nc(const std::string &s, const char *prefix) { return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0; }

// CR and LF of a text from the rules or the message made blanks (one header line).
std::string one_line(std::string s)
{
    for (char &c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

// The text of one sink message, formatted and cut to max bytes.
std::string sink_text(size_t max, const char *format, va_list ap)
{
    char bf[10000];
    vsnprintf(bf, sizeof bf, format, ap);
    // Cuts at max, which must be below the buffer size of 10000.
    bf[max] = 0;
    return bf;
}

// A sink message through the information sink, the compile sink with tracing.
void info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void info(const char *format, ...)
{
    if (!imsg) return;
    va_list ap;
    va_start(ap, format);
    std::string t = sink_text(DF_SINKMAX, format, ap);
    va_end(ap);
    imsg("%s", t.c_str());
}

void tr(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tr(const char *format, ...)
{
    if (!dfilter_tracing() || !fmsg) return;
    va_list ap;
    va_start(ap, format);
    std::string t = sink_text(DF_SINKMAX, format, ap);
    va_end(ap);
    fmsg("%s", t.c_str());
}

// A value shown in a trace line: CR and LF as ".", at most 99 characters.
std::string shown(const std::string &v)
{
    std::string s = v.substr(0, 99);
    for (char &c : s)
        if (c == '\r' || c == '\n') c = '.';
    return s;
}

// Names answered by value() from the state of the run. Header lines of the message never fill them
// and run_replace never changes them.
bool is_pseudo(const std::string &n)
{
    return n == "body" || n == "head" || n == "recipient" || n == "return-path" || n == "sender-ip";
}

const std::string &hname(int h)
{
    // Static because a reference is returned; an index outside the table gives this empty name.
    static const std::string none;
    return (curprog && h >= 0 && h < curprog->nheaders) ? curprog->headers[h] : none;
}

// The value of header h (pseudo headers from the run); has: whether it has one.
std::string value(int h, bool *has = nullptr)
{
    // The names are compared first, so a pseudo name never falls through to the table of real
    // headers.
    const std::string &n = hname(h);
    bool have = false;
    std::string v;
    if (n == "body") {
        have = run.body != nullptr;
        // Stops at the first zero byte or at the end of the buffer, whichever comes first.
        if (have) v.assign(run.body, strnlen(run.body, run.end - run.body));
    } else if (n == "head") {
        have = true;
        v = run.head;
    } else if (n == "recipient") {
        have = run.cur != nullptr;
        v = run.recipient;
    } else if (n == "return-path") {
        // Needs run.body as well, so a message without the blank line after its headers has no
        // return-path or sender-ip value.
        have = run.body && !cur_sender.empty();
        v = have ? cur_sender : "";
    } else if (n == "sender-ip") {
        have = run.body && !cur_ip.empty();
        v = have ? cur_ip : "";
    } else if (h >= 0 && h < DF_MAXHEADERS && run.has[h]) {
        have = true;
        v = run.values[h];
    }
    if (has) *has = have;
    return v;
}

// The original address of a record, without brackets.
std::string original(const fwddata *f)
{
    // rcpt wins when it is set, otherwise path is used. After forward_current has cleared rcpt,
    // this therefore gives the forward address.
    std::string a = f->rcpt.empty() ? f->path : f->rcpt;
    if (!a.empty() && a[0] == '<') a.erase(0, 1);
    if (!a.empty() && a.back() == '>') a.pop_back();
    return a.substr(0, ORIG_MAX);
}

// ---- reading the headers and the content findings ----
// Header name n matches the line as the whole name and ":" (any case).
bool name_matches(const std::string &line, const std::string &n)
{
    // The size test comes first so that reading the character after the name stays in range.
    // "Subject" matches "SUBJECT: x" but not "Subject-Id: x", as the colon must follow at once.
    return !n.empty() && line.size() > n.size() && line[n.size()] == ':' &&
           strncasecmp(line.c_str(), n.c_str(), n.size()) == 0;
}

// Only sets findings and never clears them, so callers can gather over several lines.
// "Content-Type: text/html" sets both html and text, since the shorter prefix fits too.
void content_line(const std::string &line, int *b64, int *image, int *html, int *text)
{
    if (starts_nc(line, "Content-Transfer-Encoding: base64")) *b64 = 1;
    if (starts_nc(line, "Content-Type: image")) *image = 1;
    if (starts_nc(line, "Content-Type: text/html")) *html = 1;
    if (starts_nc(line, "Content-Type: text")) *text = 1;
}

// Files one non-empty header line. last is the table index of the header that a following
// continuation line belongs to, or -1 when the line before was not one the rules use.
void header_line(const std::string &line, int &last)
{
    if ((line[0] == ' ' || line[0] == '\t') && last >= 0) {
        // Both sides are cut to 400 characters on every continuation: a value of 500 joined with a
        // line of 50 becomes 400 + 1 + 50 = 451. The line feed keeps the fold visible to the
        // rules.
        run.values[last] = run.values[last].substr(0, VALUE_PART) + "\n" + line.substr(0, VALUE_PART);
    } else {
        // Without this, the continuation of a header the rules do not use would be added to an
        // earlier one.
        last = -1;
        for (int i = 0; curprog && i < curprog->nheaders; i++) {
            const std::string &n = curprog->headers[i];
            if (is_pseudo(n) || !name_matches(line, n)) continue;
            size_t p = n.size() + 1;
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
            // A header that occurs more than once keeps the value of its last occurrence.
            run.values[i] = line.substr(p);
            run.has[i] = true;
            last = i;
        }
    }
    // A line that does not fit is left out, but a shorter one after it may still be added. The
    // section stays at 31000 bytes or less.
    if (run.head.size() + line.size() + 1 < HEAD_MAX) run.head += line + "\n";
    content_line(line, &run.isbase64, &run.isimage, &run.ishtml, &run.istext);
    // Tested after every line, because the encoding and the type may come in either order.
    if (run.isbase64 && run.istext) run.isencodedtext = 1;
    if (run.isbase64 && run.ishtml) run.isencodedhtml = 1;
}

bool has_nc(const std::string &line, const char *word) { return lower(line).find(word) != std::string::npos; }

// Reads the file name on a uuencode "begin" line. A .vcf name does not start uuencode counting,
// but it does not stop counting begun by an earlier line either.
void begin_line(const std::string &line, bool &in_uu)
{
    std::string l = lower(line);
    if (l.find(".vcf") == std::string::npos) in_uu = true;
    for (const char *ext : {".jpg", ".jpeg", ".bmp", ".tif", ".gif"})
        if (l.find(ext) != std::string::npos) run.isimage = 1;
    if (l.find(".txt") != std::string::npos || l.find(".text") != std::string::npos) run.isencodedtext = 1;
    // Also catches .html, as the search is for a part of the line.
    if (l.find(".htm") != std::string::npos) run.isencodedhtml = 1;
    if (l.find(".url") != std::string::npos) run.isencodedurl = 1;
}

// The content findings of the first 100 body lines.
void body_findings()
{
    const char *p = run.body;
    bool in_uu = false;
    // Findings of the part header being read, kept apart from the run so that the encoding of one
    // part is not combined with the type of another.
    int pb64 = 0, pimage = 0, phtml = 0, ptext = 0;
    for (int n = 0; p && p < run.end && n < 100; n++) {
        const char *lf = (const char *)memchr(p, '\n', run.end - p);
        // A last line without a line feed is not examined.
        if (!lf) break;
        std::string line(p, lf - p);
        size_t cr = line.find('\r');
        if (cr != std::string::npos) line.resize(cr);
        p = lf + 1;
        if (line.empty()) {
            // A blank line ends a part's header. Encoded text needs both findings since the
            // previous blank line; a base64 image followed by a plain text part does not count.
            if (pb64 && ptext) run.isencodedtext = 1;
            if (pb64 && phtml) run.isencodedhtml = 1;
            pb64 = pimage = phtml = ptext = 0;
            continue;
        }
        if (starts_nc(line, "begin ")) begin_line(line, in_uu);
        // A full uuencoded line carries 45 bytes: the length character M (32 + 45 = 77) and 60
        // data characters, 61 in all. The shorter last line of a file is not counted.
        if (in_uu && line.size() == 61 && line[0] == 'M') run.isuuencoded = 1, run.nbin++;
        // Long lines without a blank are taken as base64 data, once base64 has been declared in
        // the message header or in a part already passed.
        if (run.isbase64 && line.size() > 40 && line.find(' ') == std::string::npos) run.nbin++;
        // Blank lines count in n too, so the tag must stand in the first three lines of the body.
        if (n < 3 && has_nc(line, "<html>")) run.ishtml = 1;
        content_line(line, &pb64, &pimage, &phtml, &ptext);
        // Merged at the end of the pass, so a declaration affects the counting only from the next
        // line on.
        run.isbase64 |= pb64, run.isimage |= pimage, run.ishtml |= phtml, run.istext |= ptext;
    }
    run.isbinary = run.isuuencoded || run.isbase64 || run.isimage;
}

// Fills the header table, the head text and the body pointer from the buffer. The rule program
// must already be in curprog, as its header names decide what is stored, and the buffer must
// outlive the run because body and end point into it.
void df_hdrs_process(const char *item, int len)
{
    run.end = item + len;
    int last = -1;
    for (const char *p = item; p < run.end;) {
        const char *lf = (const char *)memchr(p, '\n', run.end - p);
        if (!lf) break;
        std::string line(p, std::min<size_t>(lf - p, HDRLINE_MAX));
        // Cuts at the first CR, so a CR LF blank line becomes empty and is recognized as the end
        // of the headers.
        size_t cr = line.find('\r');
        if (cr != std::string::npos) line.resize(cr);
        p = lf + 1;
        if (line.empty()) {
            // Set only when the blank line is found; otherwise body stays null and body_findings
            // examines nothing.
            run.body = p;
            break;
        }
        header_line(line, last);
    }
    body_findings();
}

// ---- run handlers ----
int group_match(const std::string &v, const std::string &patterns)
{
    std::string val = lower(v.substr(0, GROUP_VALUE_MAX));
    int result = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = patterns.find(',', start);
        std::string piece = lower(patterns.substr(start, comma == std::string::npos ? std::string::npos : comma - start))
                                .substr(0, 100);
        bool against = false;
        // "!", "@" or "!@" in front negates the pattern; the marks are removed before matching.
        if (!piece.empty() && piece[0] == '!') against = true, piece.erase(0, 1);
        if (!piece.empty() && piece[0] == '@') against = true, piece.erase(0, 1);
        if (match_wild(piece.c_str(), val.c_str())) result = against ? 0 : 1;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return result;
}

// The items of a value cut at ",", "!" and "|".
std::vector<std::string> items(const std::string &v)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : v) {
        if (c == ',' || c == '!' || c == '|') {
            out.push_back(cur.substr(0, GROUP_VALUE_MAX));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece is added even when empty: "a,,b" gives three items and an empty value gives
    // one empty item, which is why the callers test for an empty value first.
    out.push_back(cur.substr(0, GROUP_VALUE_MAX));
    return out;
}

void trace_exp(const EXP *e, const std::string &v, int result)
{
    // Indexed by e->fn, so the order must follow the function table. A row added without a name
    // here would leave a null pointer in the array.
    static const char *const shown_names[FLIST_ROWS] = {
        "constant", "rexp",   "rexp_case", "inpath", "match",  "equals", "size",    "matchall", "matchany", "isin",
        "ifflag",   "exists", "isbinary",  "isbinaryn", "ishtml", "isencodedtext", "isencodedhtml", "isencodedurl",
        "isuuencoded", "isbase64", "isimage", "lines", "allmod", "get", "forward_cc", "replace", "report",
        "head_len", "spamdetect"};
    const char *name = (e->fn >= 0 && e->fn < FLIST_ROWS) ? shown_names[e->fn] : "?";
    tr("drun: exp: %s(%.60s,%.60s,%.60s) value (%s) result %d\n", name, hname(e->header).c_str(), e->p2.c_str(),
       e->p3.c_str(), shown(v).c_str(), result);
}

} // namespace

// The number itself is stored in the header field; this lets constants stand on either side of a
// comparison.
int run_constant(EXP *e)
{
    trace_exp(e, std::to_string(e->header), e->header);
    return e->header;
}

int run_rexp(EXP *e)
{
    std::string v = value(e->header);
    // The optional mask is an exception: when it matches the value, the expression is false and
    // the main pattern is not searched.
    if (e->mask.list && orvre::regexec(&e->mask, v.c_str()) == 0) return 0;
    size_t where = 0;
    int r = orvre::regexec(&e->reg, v.c_str(), &where);
    if (r == orvre::RX_BUDGET) // the search gave up: no match, so one rule cannot hold mail back
        XMSG(3, MFILTER_MODNUM, "*** Warning *** MFilter search gave up at line %d, counted as no match: %.100s",
             run.line ? run.line->lineno : 0, run.line ? run.line->src.c_str() : "");
    // where is the offset at which the match begins; at most 20 characters from there are shown.
    if (r == 0) info("reg_match: Found from (%.30s)\n", v.substr(where, 20).c_str());
    trace_exp(e, v, r == 0);
    return r == 0;
}

int run_match(EXP *e)
{
    std::string v = value(e->header);
    int r = group_match(v, e->p2);
    trace_exp(e, v, r);
    return r;
}

int run_equals(EXP *e)
{
    std::string v = value(e->header);
    // Exact and case-sensitive, unlike run_match and run_isin.
    int r = v == e->p2;
    trace_exp(e, v, r);
    return r;
}

// Counts the bytes given to dfilter_run, which for a long message is only the part that fitted in
// the buffer. The cap keeps the conversion to int in range.
int run_size(EXP *) { return (int)std::min<long>(run.total_size, 0x7fffffff); }

int run_matchall(EXP *e)
{
    std::string v = value(e->header);
    // An empty or absent value counts as matching; otherwise a single item that fails makes the
    // result 0.
    int r = 1;
    if (!v.empty())
        for (const std::string &it : items(v))
            if (!group_match(it, e->p2)) r = 0;
    trace_exp(e, v, r);
    return r;
}

int run_matchone(EXP *e)
{
    std::string v = value(e->header);
    // An empty value gives 1 here as well. To demand that the header is there, a rule has to test
    // exists too.
    int r = v.empty() ? 1 : 0;
    if (!v.empty())
        for (const std::string &it : items(v))
            if (group_match(it, e->p2)) r = 1;
    trace_exp(e, v, r);
    return r;
}

int run_isin(EXP *e)
{
    std::string v = value(e->header);
    // An empty search text is found in any value, so it gives 1.
    int r = lower(v).find(lower(e->p2)) != std::string::npos;
    trace_exp(e, v, r);
    return r;
}

// The header field holds a flag number here. The flag's own value is returned, not just 0 or 1, so
// a flag used as a counter can be compared with a constant.
int run_ifflag(EXP *e)
{
    int r = (e->header >= 0 && e->header < DF_MAXFLAGS) ? run.flags[e->header] : 0;
    trace_exp(e, std::to_string(r), r);
    return r;
}

int run_exists(EXP *e)
{
    bool has = false;
    std::string v = value(e->header, &has);
    trace_exp(e, v, has);
    // Depends on presence and not on the text, so a header with an empty value still exists.
    return has ? 1 : 0;
}

// Demands 20 lines that look encoded besides a binary finding, so a declaration alone is not
// enough. run_isbinaryn takes its threshold from the rule instead.
int run_isbinary(EXP *) { return run.isbinary && run.nbin >= 20; }
int run_isbinaryn(EXP *e) { return run.isbinary && run.nbin >= e->header; }
int run_ishtml(EXP *) { return run.ishtml; }
int run_isencodedtext(EXP *) { return run.isencodedtext; }
int run_isencodedhtml(EXP *) { return run.isencodedhtml; }
int run_isencodedurl(EXP *) { return run.isencodedurl; }
int run_isuuencoded(EXP *) { return run.isuuencoded; }
int run_isbase64(EXP *) { return run.isbase64; }
int run_isimage(EXP *) { return run.isimage; }
// Covers the whole file when it came through read_message, even the part beyond the buffer.
int run_lines(EXP *) { return (int)std::min<long>(run.total_lines, 0x7fffffff); }

int run_allmod(EXP *e)
{
    trace_exp(e, value(e->header), 1);
    return 1;
}

int run_get(EXP *e) { return run_ifflag(e); }

// Only notes the address; the copy is added by finish. A reject outside a recipients block ends
// the run without finish, and then no copy is added.
int run_forward_cc(EXP *e)
{
    std::string a = e->p2;
    if (a.empty() || a[0] != '<') a = "<" + a + ">";
    // Line ends are made blanks, and the limit leaves room for the two brackets around 200
    // characters.
    run.forward_cc.push_back(one_line(a).substr(0, ORIG_MAX + 2));
    info("mfilter: Forwarding to (%s)\n", a.c_str());
    return 1;
}

// Gives 1 whether or not the pattern hit, so the rest of the condition goes on.
int run_replace(EXP *e)
{
    std::string v = value(e->header);
    char result[WILDREP_RESULTMAX + 1];
    int hit = wildrep(v.c_str(), e->p2.c_str(), e->p3.c_str(), result);
    trace_exp(e, v, hit);
    const std::string &n = hname(e->header);
    if (hit && !is_pseudo(n) && e->header < DF_MAXHEADERS) {
        tr("replace matched result (%.200s)\n", result);
        // Expressions that run later already see the new value; the file itself changes only in
        // finish.
        run.values[e->header] = result;
        run.has[e->header] = true;
        run.changed[e->header] = true;
    }
    return 1;
}

// Sends as soon as the expression is reached, before the verdict, so the report shows the message
// file as it was before any rewrite.
int run_report(EXP *e)
{
    trace_exp(e, e->p3, 1);
    df_send_report(e->p2.c_str(), e->p3.c_str());
    return 1;
}

int run_head_len(EXP *e)
{
    std::string v = value(e->header);
    trace_exp(e, v, (int)v.size());
    // The length of the value of the header named in the rule, for use in comparisons.
    return (int)v.size();
}

int run_spamdetect(EXP *e)
{
    info("runspamdetect (%s) (%s)\n", e->p2.c_str(), e->p3.c_str());
    // Scores add up over the run. Text that is not a number counts as 0, as atoi gives that.
    run.splist.insert(run.splist.begin(), {atoi(e->p2.c_str()), e->p3});
    trace_exp(e, e->p3, 1);
    return 1;
}

namespace {

// ---- the message file ----
// Reads the whole file: its first DF_MSGBUF - 1 bytes into msgbuf, its size
// and line count; -1 when it cannot be read.
long read_message(const char *fname, int *len)
{
    // Allocated once and reused for every message, so pointers into it hold only until the next
    // read.
    if (!msgbuf) msgbuf = new char[DF_MSGBUF];
    *len = 0;
    // O_NOFOLLOW makes the open fail when the name is a symbolic link.
    int fd = open(fname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    long total = 0, lines = 0;
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        // One byte is held back for the closing zero. When the buffer is full the loop still reads
        // on, to get the size and line count of the whole file.
        int room = DF_MSGBUF - 1 - *len;
        if (room > 0) {
            int k = (int)std::min<ssize_t>(room, n);
            memcpy(msgbuf + *len, chunk, k);
            *len += k;
        }
        for (ssize_t i = 0; i < n; i++) lines += chunk[i] == '\n';
        total += n;
    }
    close(fd);
    msgbuf[*len] = 0;
    file_size = total;
    file_lines = lines;
    return total;
}

// ---- rewriting the message ----
// The replaced header whose exact name heads line, or -1.
int replaced_header(const std::string &line)
{
    for (int i = 0; curprog && i < curprog->nheaders; i++)
        if (run.changed[i] && name_matches(line, curprog->headers[i])) return i;
    return -1;
}

// The rewritten text of the message file (every line copied whole).
bool rewritten(int in, std::string &out)
{
    std::string data;
    char chunk[16384];
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        data.append(chunk, (size_t)n);
    }
    // header is true up to the first blank line; skipping is true while the continuation lines of
    // a replaced header are being passed over.
    bool header = true, skipping = false;
    size_t p = 0;
    while (p < data.size()) {
        size_t lf = data.find('\n', p);
        size_t e = lf == std::string::npos ? data.size() : lf + 1;
        std::string raw = data.substr(p, e - p);
        p = e;
        if (!header) {
            out += raw;
            continue;
        }
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The line's own ending, reused for the lines written here so that a CR LF message stays
        // in CR LF.
        std::string nl = raw.substr(line.size());
        if (line.empty()) {
            // New lines go at the end of the header section, just before the blank line that
            // closes it.
            for (const std::string &h : run.add) out += h.substr(0, 300) + (nl.empty() ? "\n" : nl);
            out += raw;
            header = false;
            continue;
        }
        // The replacement is written on one line, so the old folded remainder must go; left in, it
        // would be read as part of the new value.
        if (skipping && (line[0] == ' ' || line[0] == '\t')) continue;
        skipping = false;
        int h = replaced_header(line);
        if (h >= 0) {
            // The name is copied from the message, which keeps its upper and lower case. Every
            // line with this name gets the same new value.
            out += line.substr(0, curprog->headers[h].size()) + ": " + one_line(run.values[h]).substr(0, 800) +
                   (nl.empty() ? "\n" : nl);
            skipping = true;
            continue;
        }
        out += raw;
    }
    // With spam_tail set, the spam line is also put at the very end of the file, besides its place
    // in the headers.
    if (spam_tail && !run.spam_header.empty()) out += "\n" + run.spam_header + "\n";
    return true;
}

// Rewrites the message file through "<file>_new"; the original stays on any
// failure. The file is the message being received: it is not synced here,
// as nothing is acknowledged before its copies in the drops or the queue
// are on disk, and a crash before that loses only unacknowledged mail.
void df_rewrite_message()
{
    std::string tmp = msgfile + "_new";
    int in = open(msgfile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        info("Could not open (%s) for rewrite %s\n", msgfile.c_str(), strerror(errno));
        return;
    }
    struct stat st {};
    std::string out;
    // The text is built fully in memory before the new file is opened, so a read error leaves
    // nothing behind.
    bool ok = fstat(in, &st) == 0 && rewritten(in, out);
    close(in);
    if (!ok) return;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        info("Could not create (%s) %s\n", tmp.c_str(), strerror(errno));
        return;
    }
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* kept as created when not allowed */
    }
    // Comes after fchown, because a change of owner may clear the set-id bits of the mode.
    ok = fchmod(fd, st.st_mode & 07777) == 0 && sys_write_all(fd, out.data(), out.size());
    if (close(fd) != 0) ok = false;
    // rename swaps the file in one step: a reader of the name finds either the old message or the
    // whole new one.
    if (ok && rename(tmp.c_str(), msgfile.c_str()) == 0) return;
    XMSG(4, MFILTER_MODNUM, "*** Error *** Rewrite of (%s) failed %s", msgfile.c_str(), strerror(errno));
    unlink(tmp.c_str());
}

// ---- the verdict ----
void bounce(fwddata *f, const std::string &reason)
{
    info("Bounce mfilter.rul %.100s %.100s\n", run.recipient.c_str(), reason.c_str());
    char bf[256];
    snprintf(bf, sizeof bf, "%s %.100s %.100s", run.drop ? "999" : "570", run.recipient.c_str(), reason.c_str());
    f->cur = 1;
    // A dropped recipient gets 0 here and a bounced one 1.
    f->rty = run.drop ? 0 : 1;
    f->uinfo = std::string(bf).substr(0, 200);
    run.bounce_reason = reason;
}

// The next record after f that a block examines (RCPT-refused records are skipped).
fwddata *eligible(fwddata *f)
{
    while (f && f->cur == 1) f = f->next;
    return f;
}

// Sets the record and its address text together, as the "recipient" pseudo header and the bounce
// texts read the text. Null ends the block.
void make_current(fwddata *f)
{
    run.cur = f;
    run.recipient = f ? original(f) : "";
    if (f) info("recipeient %s\n", run.recipient.c_str());
}

// The line after the block's end line (null: the end of the program).
const LINE *after_block(const LINE *start)
{
    // Takes the first end line after the start, so a block cannot hold another block.
    for (const LINE *l = start->next; l; l = l->next)
        if (l->action == A_RECIPIENTS_END) return l->next;
    return nullptr;
}

// Moves the block on to the next recipient; the line to run next.
const LINE *next_recipient(const LINE *block)
{
    // A drop applies to one recipient only. Flags and replaced header values are not reset here
    // and carry over to the next one.
    run.drop = false;
    fwddata *n = run.cur ? eligible(run.cur->next) : nullptr;
    if (n) {
        make_current(n);
        return block->next;
    }
    make_current(nullptr);
    return after_block(block);
}

// Every recipient refused; the reason handed back (0: reject).
int reject_all(char *reason, const std::string &why)
{
    // Used for the log line only; the loop below marks every record, also those refused before the
    // run.
    fwddata *first = run.cur ? run.cur : run.chain;
    info("Bounced mfilter.rul %.100s %.100s\n", first ? original(first).c_str() : "", why.c_str());
    char bf[300];
    snprintf(bf, sizeof bf, run.drop ? "999 Drop %.200s" : "570 Bounced %.200s", why.c_str());
    for (fwddata *f = run.chain; f; f = f->next) {
        f->cur = 1;
        f->uinfo = bf;
    }
    // The reason buffer must hold 4096 bytes. why is a separate string, so a caller may pass the
    // text of that same buffer. A drop hands back the 999 text, a reject the plain reason.
    snprintf(reason, 4096, "%s", run.drop ? bf : why.c_str());
    return 0;
}

void add_copies()
{
    for (const std::string &a : run.forward_cc) {
        std::string bare = a.substr(1, a.size() - 2);
        bool known = false;
        // Compared without regard to case against every record, bounced ones included, so an
        // address already in the chain is not added twice.
        for (fwddata *f = run.chain; f && !known; f = f->next) known = strcasecmp(original(f).c_str(), bare.c_str()) == 0;
        if (known) continue;
        if (run.test) {
            // Relies on a chain with at least one record, which dfilter_do ensures. The appended
            // record belongs to the chain and is released with it by test_run.
            fwddata *f = run.chain;
            while (f->next) f = f->next;
            f->next = new fwddata{};
            f->next->path = a;
        } else if (dfilter_add_fwd_hook) {
            dfilter_add_fwd_hook(run.chan, a.c_str());
        } else {
            XMSG(4, MFILTER_MODNUM, "*** Error *** no recipient chain to take %s", a.c_str());
        }
    }
}

// Sums the spam scores into the X-SpamDetect header.
void df_spamdetect_do()
{
    int total = 0;
    std::string reasons;
    for (const auto &s : run.splist) {
        total += s.first;
        // Checked before each addition, so the text may pass 99 characters by the last reason
        // added; the header line takes at most 200 of it.
        if (reasons.size() <= 99) reasons += (reasons.empty() ? "" : ",") + s.second;
    }
    // Scores of 30 and 15 give 45 and the level medium; exactly 10 gives no header, 11 gives low,
    // and high starts at 81.
    if (total > 10) {
        const char *level = total > 80 ? "high" : total > 40 ? "medium" : "low";
        char bf[400];
        snprintf(bf, sizeof bf, "X-SpamDetect: %s: %.200s", level, one_line(reasons).c_str());
        run.spam_header = bf;
        run.add.push_back(bf);
    }
    info("spam: %d %s\n", total, reasons.c_str());
}

// Decides what a run without an outright reject means. The message goes on when a recipient is
// left or a copy is to be sent; otherwise the whole message is refused.
int finish(char *reason)
{
    // Records RCPT refused before the run are no recipients of the filter's.
    bool someone = run.open.empty();
    // True from the start when no record was open before the run, so such a message is not refused
    // here.
    for (fwddata *f : run.open) someone = someone || f->cur != 1;
    if (someone || !run.forward_cc.empty()) {
        add_copies();
        df_spamdetect_do();
        // Must follow df_spamdetect_do, which may add a line. A message with nothing added or
        // replaced keeps its file untouched.
        bool rewrite = !run.add.empty();
        for (int i = 0; i < DF_MAXHEADERS; i++) rewrite = rewrite || run.changed[i];
        if (rewrite) df_rewrite_message();
        return 1;
    }
    info("Boucing message immediately as all recipients were bounced\n");
    std::string why = reason;
    if (!run.bounce_reason.empty()) why = run.bounce_reason.substr(0, 100);
    bool all_dropped = true;
    // next_recipient has cleared run.drop by now, so the drop is worked out from the records. If
    // all open ones start with "999 ", the message is dropped; a single 570 among them makes it a
    // bounce.
    for (fwddata *f : run.open) all_dropped = all_dropped && f->uinfo.rfind("999 ", 0) == 0;
    run.drop = run.drop || all_dropped;
    return reject_all(reason, why);
}

const char *action_name(int a)
{
    // In the order of the action numbers up to A_DROP, the last index the check below lets
    // through.
    static const char *const names[] = {"A_NONE", "A_ACCEPT", "A_REJECT", "A_THEN", "A_ELSE", "A_ENDIF", "SETFLAG",
                                        "CLEARFLAG", "PRINT", "SET", "ADD", "SUB", "SCORE_ONE", "SCORE_ALL",
                                        "RECIPIENTS", "RECIPIENTS_END", "FORWARD", "CALL", "DROP"};
    return (a >= 0 && a <= A_DROP) ? names[a] : "?";
}

// "not" is applied here, before any comparison: a negated value entering one is 0 or 1.
int eval(EXP *e)
{
    int v = flist[e->fn].run(e);
    if (e->isnot) v = !v;
    return v;
}

// The line's condition: true when every expression gave true.
bool condition(const LINE *l)
{
    static const char *const ops[] = {"and", "lessthan", "greaterthan", "equals"};
    for (EXP *e = l->elist; e;) {
        int v = eval(e);
        // A comparison uses up two expressions. With lines at 120, "lines greaterthan 100"
        // evaluates lines, then the constant, and gives 120 > 100, which is true; the walk then
        // goes on after the constant.
        if (e->binop != O_AND && e->next) {
            int r = eval(e->next);
            int left = v;
            v = e->binop == O_GREATERTHAN ? left > r : e->binop == O_LESSTHAN ? left < r : left == r;
            tr("drun: Result %s %d %.90s %d\n", ops[e->binop], left, flist[e->next->fn].name, r);
            e = e->next->next;
        } else {
            if (v) tr("drun: Expression Result=%s %d\n", flist[e->fn].name, v);
            e = e->next;
        }
        // Stops at the first false result, so expressions with effects, such as forward_cc,
        // replace or report, run only when all those before them held. A line without expressions
        // is true.
        if (!v) return false;
    }
    return true;
}

void set_flag(int i, int v, bool add)
{
    // Flag numbers outside the array are ignored.
    if (i < 0 || i >= DF_MAXFLAGS) return;
    run.flags[i] = add ? run.flags[i] + v : v;
}

void reset_run(int chan, fwddata *rcpts)
{
    bool test = run.test;
    // Destroyed and built anew in place, so every field is back at its default and nothing of the
    // last message remains. test is saved around this because the callers set it beforehand.
    run.~Run();
    new (&run) Run();
    run.test = test;
    run.chan = chan;
    run.chain = rcpts;
    for (fwddata *f = rcpts; f; f = f->next)
        if (f->cur != 1) run.open.push_back(f);
}

void forward_current(const LINE *l, char *reason)
{
    snprintf(reason, 4096, "line %d: forward %.200s", l->lineno, l->reason.c_str());
    std::string a = one_line(l->reason);
    if (a.empty() || a[0] != '<') a = "<" + a.substr(0, 200) + ">";
    run.cur->path = a;
    run.cur->uinfo.clear();
    // Cleared so that original() gives the new address; the other fields make the record an
    // accepted one again.
    run.cur->rcpt.clear();
    run.cur->cur = 0;
    run.cur->rty = 0;
}

} // namespace

// Runs prog over the message in item and marks the records of rcpts. Gives 1 when the message goes
// on and 0 when it is refused, with the text in reason, which must hold 4096 bytes. item must stay
// in place for the whole call.
int dfilter_run(int chan, FPROG *prog, char *item, int len, fwddata *rcpts, const char *tfile, char *reason)
{
    snprintf(reason, 4096, "No Rule Applied");
    reset_run(chan, rcpts);
    run.total_size = len;
    // The count read_message left for the whole file is used when there is one, otherwise the
    // lines of the buffer are counted.
    run.total_lines = file_lines >= 0 ? file_lines : std::count(item, item + len, '\n');
    // Used up at once, so a later run on a bare buffer does not take the counts of an older file.
    file_size = file_lines = -1;
    msgfile = tfile ? tfile : "";
    FPROG *keep = curprog;
    // Must come before the headers are read, as header names are looked up through curprog; the
    // earlier program is put back at the end.
    curprog = prog;
    df_hdrs_process(item, len);
    const LINE *block = nullptr;
    // 0 while lines run; otherwise the nesting level of the branch being skipped.
    int depth = 0;
    // -2 means no verdict yet and -3 means stop and let finish decide.
    int result = -2;
    const LINE *l = prog->lines;
    while (l && result == -2) {
        run.line = l;
        tr("drun: %.90saction=%.90s Line: %.40s...\n", depth ? "SKIP " : "", action_name(l->action), l->src.c_str());
        // While skipping, a nested "then" adds a level and its end takes it off, so an inner
        // "else" is passed over at depth 2. Only an "else" at depth 1 belongs to the failed
        // condition and resumes running.
        if (depth >= 1) {
            if (l->action == A_THEN) depth++;
            else if (l->action == A_END) depth--;
            else if (l->action == A_ELSE && depth == 1) depth = 0;
            l = l->next;
            continue;
        }
        // Reached while running, "else" means its "then" branch has just been done, so everything
        // up to the matching end is skipped.
        if (l->action == A_ELSE) {
            depth = 1;
            l = l->next;
            continue;
        }
        bool ok = condition(l);
        if (!ok) {
            if (l->action == A_THEN) depth = 1;
            l = l->next;
            continue;
        }
        const LINE *next = l->next;
        switch (l->action) {
        case A_ACCEPT:
            snprintf(reason, 4096, "line %d: %.200s", l->lineno, l->reason.c_str());
            result = -3; // finish
            break;
        case A_DROP:
        case A_REJECT:
            snprintf(reason, 4096, "line %d: %.200s", l->lineno, l->reason.c_str());
            if (l->action == A_DROP) run.drop = true;
            // Inside a block only the current recipient is refused and the block restarts for the
            // next one; elsewhere the whole message is refused and the run ends.
            if (run.cur && block) {
                bounce(run.cur, reason);
                next = next_recipient(block);
                depth = 0;
            } else {
                result = reject_all(reason, reason);
            }
            break;
        case A_PRINT:
            df_say(fmsg, "PRINT line %d:%.90s\n", l->lineno, l->reason.c_str());
            break;
        case A_SETFLAG:
            set_flag(l->p1, 1, false);
            break;
        case A_CLEARFLAG:
            set_flag(l->p1, 0, false);
            break;
        case A_SET:
            set_flag(l->p1, l->p2, false);
            break;
        case A_ADD:
            set_flag(l->p1, l->p2, true);
            break;
        case A_SUB:
            set_flag(l->p1, -l->p2, true);
            break;
        case A_SCORE_ONE:
        case A_SCORE_ALL:
            set_flag(l->p1, 0, true);
            break;
        case A_FORWARD:
            if (run.cur && block) {
                forward_current(l, reason);
                // Ends the program for the whole message; recipients the block has not reached
                // stay as they are.
                result = -3;
            }
            break;
        case A_RECIPIENTS:
            block = l;
            make_current(eligible(run.chain));
            // With no recipient left to examine, the lines of the block are stepped over.
            if (!run.cur) next = after_block(block);
            break;
        case A_RECIPIENTS_END:
            // Goes back to the first line of the block while recipients remain, otherwise on past
            // its end.
            if (run.cur && block) {
                next = next_recipient(block);
                depth = 0;
            }
            break;
        default:
            break;
        }
        l = next;
    }
    if (result == -2) tr("dfilter: No rules applied, so accepting\n");
    // A program that runs out of lines is treated like an accept.
    if (result == -2 || result == -3) result = finish(reason);
    for (fwddata *f = run.chain; f; f = f->next)
        tr("Recipient (%.90s) %.90s %.50s\n", f->path.c_str(), f->cur == 1 ? "Bounced" : "Accepted", f->uinfo.c_str());
    curprog = keep;
    return result;
}

int dfilter_do(int chan, FPROG *prog, const char *fname, fwddata *rcpts, char *reason)
{
    // Answered before the file is read; code further on relies on a chain that is not empty.
    if (!rcpts) {
        snprintf(reason, 4096, "Rejected, No recipients");
        return 0;
    }
    int len = 0;
    long total = read_message(fname, &len);
    if (total < 0) {
        XMSG(4, MFILTER_MODNUM, "Error reading (%s) %s", fname, strerror(errno));
        snprintf(reason, 4096, "%s", UNDECIDED_TEXT);
        return DF_UNDECIDED;
    }
    // An empty file is answered like a read failure, with a temporary refusal, so the sender can
    // deliver again.
    if (total == 0) {
        XMSG(4, MFILTER_MODNUM, "Read zero bytes from temp file %s", fname);
        snprintf(reason, 4096, "%s", UNDECIDED_TEXT);
        return DF_UNDECIDED;
    }
    int r = dfilter_run(chan, prog, msgbuf, len, rcpts, fname, reason);
    info("Running filter and result was %d (%.100s)\n", r, reason);
    return r;
}

// To be called before each message, as the values stay until the next call. Null counts as empty,
// which makes the return-path or sender-ip header absent.
void df_set_session(const char *ip, const char *sender, int spamtail)
{
    cur_ip = ip ? ip : "";
    cur_sender = sender ? sender : "";
    spam_tail = spamtail;
}

// ---- the filter report ----
namespace {

// True when the header section of the message holds "X-MFilter-Report:".
bool is_report(FILE *in)
{
    char bf[4096];
    bool seen = false;
    while (fgets(bf, sizeof bf, in)) {
        // The blank line ends the header section, so a report quoted in a body does not count.
        if (bf[0] == '\n' || (bf[0] == '\r' && bf[1] == '\n')) break;
        if (strstr(bf, "X-MFilter-Report:")) seen = true;
    }
    // Puts the file back at its start, since write_report copies from there.
    rewind(in);
    return seen;
}

bool write_report(FILE *out, FILE *in, const char *to, const char *subj)
{
    // The second line written here is the mark is_report looks for; the two must stay in step.
    bool ok = fprintf(out, "From: <postmaster@%s>\nX-MFilter-Report: This is a report generated by mfilter.rul\n",
                      lib_domainname()) > 0 &&
              fprintf(out, "Subject: %.300s\nTo: %s\n\nTop 100 lines of message attached below\n\n",
                      one_line(subj).c_str(), one_line(to).c_str()) > 0;
    std::string line;
    int n = 0, c;
    while (ok && n < 100 && (c = getc(in)) != EOF) {
        if (putc(c, out) == EOF) ok = false;
        if (c == '\n') n++;
    }
    return ok && fflush(out) == 0; // not synced: the intake's queue copy is
}

} // namespace

void df_send_report(const char *to, const char *subj)
{
    FILE *in = fopen_nofollow(msgfile.c_str(), "r", 0600);
    if (!in) {
        info("Could not read (%s) for report %s\n", msgfile.c_str(), strerror(errno));
        return;
    }
    // Prevents a loop: a report passing through the same rules would otherwise trigger the next
    // report.
    if (is_report(in)) {
        fclose(in);
        info("Not sending report as that message is a report!!\n");
        return;
    }
    std::string path = smtp::file_work("df_send.tmp");
    FILE *out = fopen_nofollow(path.c_str(), "w", 0600);
    bool ok = out && write_report(out, in, to, subj);
    // Buffered data may fail to reach the disk only at fclose, so its result counts as part of the
    // writing.
    if (out && fclose(out) != 0) ok = false;
    fclose(in);
    if (!ok) {
        info("Could not write temp file %s\n", path.c_str());
        return;
    }
    // A test run leaves the file in place to be looked at.
    if (run.test) {
        tr("Report to %s written to %s, not queued in a test run\n", to, path.c_str());
        return;
    }
    if (!dfilter_send_hook || !dfilter_send_hook(path.c_str(), to))
        info("Could not queue report %s to %s\n", path.c_str(), to);
    unlink(path.c_str()); // copied into the queue, or never to be sent
}

// ---- the server's entry points ----
namespace {

void df_imsg(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Log messages are cut to 500 characters, then lose their trailing line ends.
    std::string t = sink_text(500, format, ap);
    va_end(ap);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    msgwrap("%s", t.c_str());
}

// The manager channel's sink: each line as "+DATA ...".
void df_cmsg(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string t = sink_text(DF_SINKMAX, format, ap);
    va_end(ap);
    char *p = t.data();
    // A message of several lines must be split so that each gets its own prefix: "a", line feed,
    // "b", line feed gives two +DATA lines, and the last line feed adds no empty third.
    while (*p) {
        char *nl = strchr(p, '\n');
        if (nl) *nl = 0;
        XMSG(-test_chan, MFILTER_MODNUM, "+DATA %s", p);
        if (!nl) break;
        p = nl + 1;
    }
}

void use_log_sinks()
{
    dfilter_emsg(df_imsg);
    dfilter_imsg(df_imsg);
}

void first_compile()
{
    // Compiles the rules once, on first use. If that fails, later messages do not try again; it
    // takes a call of mfilter_reload.
    if (started) return;
    started = true;
    use_log_sinks();
    mfilter_reload();
}

} // namespace

void dfilter_emsg(dfilter_sink sink) { fmsg = sink; }

void dfilter_imsg(dfilter_sink sink)
{
    imsg = sink;
    // The pattern library reports through the same sink, so switching the sink redirects its
    // messages too.
    orvre::reg_init(sink);
}

int mfilter_reload()
{
    if (!started) {
        started = true;
        use_log_sinks();
    }
    const char *path = file_config("mfilter.rul");
    std::string p = path;
    FPROG *prog = dfilter_compile(p.c_str());
    // On failure the program already loaded stays in force and 0 is returned. An unreadable file
    // is logged as information, any other compile failure as an error.
    if (!prog) {
        const char *err = dfilter_error();
        if (strncmp(err, "Can't read", 10) == 0) info("No dfilter file (%s) %s\n", p.c_str(), err);
        else XMSG(4, MFILTER_MODNUM, "No dfilter file (%s) %s", p.c_str(), err); // a rules file that does not compile
        return 0;
    }
    // The old program goes only once the new one is ready, and curprog is moved along so that it
    // does not keep pointing to freed memory.
    dfilter_free(server_prog);
    server_prog = prog;
    curprog = prog;
    return 1;
}

// Gives 0 when the message may go on and 1 for any other result, an undecided one included; reason
// then holds the text. Without a rule program every message goes on.
int mfilter_reject(int c, const char *fname, fwddata *rcpts, char *reason, const char *ip, const char *sender,
                   int spamtail)
{
    reason[0] = 0;
    first_compile();
    if (!server_prog) return 0;
    df_set_session(ip, sender, spamtail);
    // Needed because reset_run carries test over from one run to the next.
    run.test = false;
    int r = dfilter_do(c, server_prog, fname, rcpts, reason);
    return r == 1 ? 0 : 1;
}

namespace {

// The test message in CR LF lines (at most 90,000 bytes); false when unreadable.
bool read_test_message(const char *tfile, std::string &text)
{
    FILE *f = fopen_nofollow(tfile, "r", 0600);
    if (!f) return false;
    char bf[1000];
    while (fgets(bf, sizeof bf, f)) {
        // A full buffer holds 999 characters, so a line longer than that is kept up to there.
        size_t n = strlen(bf);
        bool whole = n && bf[n - 1] == '\n';
        while (n && (bf[n - 1] == '\n' || bf[n - 1] == '\r')) bf[--n] = 0;
        if (!whole && !feof(f)) { // the rest of an over-long line is dropped
            int c;
            while ((c = getc(f)) != EOF && c != '\n') {
            }
        }
        // Counts the two line-end bytes as well; the first line that would pass the limit ends the
        // reading.
        if (text.size() + n + 2 > 90000) break;
        text += std::string(bf) + "\r\n";
    }
    fclose(f);
    return true;
}

// The made-up recipient chain of the To, Cc and Bcc lines.
fwddata *test_recipients(const std::string &text)
{
    // tail points to the link to fill next, so records are appended in order without a special
    // case for the first.
    fwddata *first = nullptr, **tail = &first;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find("\r\n", p);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(p, e - p);
        p = e + 2;
        // The chain is made from the header section only. Without any To, Cc or Bcc line it is
        // empty, and dfilter_do then answers that there are no recipients.
        if (line.empty()) break;
        size_t skip = starts_nc(line, "To: ") || starts_nc(line, "Cc: ") ? 4 : starts_nc(line, "Bcc: ") ? 5 : 0;
        if (!skip) continue;
        // Stays when the line has no word with "@", so each To, Cc or Bcc line gives one record in
        // any case.
        std::string addr = "Novalidemailfound";
        std::string rest = line.substr(skip);
        size_t s = 0;
        // Cuts the line at brackets, commas and blanks and takes the first word with "@"; further
        // addresses on the line are not used.
        while (s < rest.size()) {
            size_t w = rest.find_first_of("<>, \t\r\n", s);
            std::string word = rest.substr(s, w == std::string::npos ? std::string::npos : w - s);
            if (word.find('@') != std::string::npos) {
                addr = "<" + word + ">";
                break;
            }
            if (w == std::string::npos) break;
            s = w + 1;
        }
        info("madeup fwd list (%s)\n", addr.c_str());
        *tail = new fwddata{};
        (*tail)->path = addr;
        tail = &(*tail)->next;
    }
    info("End list of recipients found\n");
    return first;
}

bool write_copy(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = sys_write_all(fd, text.data(), text.size());
    // close stands first so that it runs even when the write failed.
    return close(fd) == 0 && ok;
}

void free_chain(fwddata *f)
{
    while (f) {
        // The link is read before its record is deleted.
        fwddata *n = f->next;
        delete f;
        f = n;
    }
}

void final_line(int c, const std::string &text) { XMSG(-c, MFILTER_MODNUM, "%s", text.c_str()); }

// The test run proper, with the sinks on the manager channel.
void test_run(int c, const char *tfile, const char *rfile)
{
    std::string text;
    if (!read_test_message(tfile, text)) {
        char bf[800];
        snprintf(bf, sizeof bf, "Could not read (%.300s) failed (%.200s)", tfile, strerror(errno));
        info("%s\n", bf);
        return final_line(c, std::string("-ERR ") + bf);
    }
    fwddata *chain = test_recipients(text);
    FPROG *prog = dfilter_compile(rfile);
    if (!prog) {
        char bf[800];
        snprintf(bf, sizeof bf, "Compile of (%.100s) failed (%.400s)", rfile, dfilter_error());
        free_chain(chain);
        return final_line(c, std::string("-ERR ") + bf);
    }
    // The filter works on this copy, so header rewrites never touch the message file the manager
    // named.
    std::string copy = smtp::file_work("mfilter_test.tmp");
    char reason[4096] = "";
    std::string verdict;
    if (!write_copy(copy, text)) {
        verdict = std::string("-ERR Could not write (") + copy + ") " + strerror(errno);
    } else {
        int r = dfilter_do(1, prog, copy.c_str(), chain, reason);
        // Sent as the closing line, after the +DATA lines. Undecided becomes -ERR, while accepted
        // and rejected are both +OK, because the test itself worked.
        verdict = r == DF_UNDECIDED ? std::string("-ERR ") + reason
                                     : std::string(r == 1 ? "+OK ACCEPTED IT (" : "+OK REJECTED IT (") + reason + ")";
    }
    unlink(copy.c_str());
    dfilter_free(prog);
    free_chain(chain);
    final_line(c, verdict);
}

} // namespace

void mfilter_test(int c, const char *tfile, const char *rfile)
{
    // Has to come before the sinks are saved: on first use it installs the log sinks, which are
    // then the ones put back afterwards.
    if (!started) first_compile();
    dfilter_sink keep_f = fmsg, keep_i = imsg;
    FPROG *keep = curprog;
    // Set before df_cmsg becomes the sink, as that function sends its lines to this channel.
    test_chan = c;
    dfilter_emsg(df_cmsg);
    dfilter_imsg(df_cmsg);
    dfilter_trace(1);
    run.test = true;
    // Without a name the server's own rules file is tested; a given name is cut to 100 characters.
    std::string rules = (rfile && *rfile) ? std::string(rfile).substr(0, 100) : file_config("mfilter.rul");
    test_run(c, tfile ? tfile : "", rules.c_str());
    run.test = false;
    dfilter_trace(0);
    dfilter_emsg(keep_f);
    dfilter_imsg(keep_i);
    // The test program has been freed by now, so curprog returns to the one in use before.
    curprog = keep;
}
