// The message filter compiler: reads "mfilter.rul" statement by statement
// (continuation lines, comments), tokenizes, substitutes compile-time
// variables, joins "+" runs, and builds the program of lines and
// expressions from the function table. A rules file compiles whole or not
// at all. Serves the interpreter (dfilter_run.cpp) and its entry points.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "dfilter.h"
#include "monitor.h"

// Turns a rules file into a linked program of lines, each with its list of expressions.
// dfilter_compile drives the work: compile_file gathers physical lines into statements, and
// df_statement passes each one through df_token, substitute_vars and df_concat, in that order,
// before df_comp_statement chooses a parser by the first word. The steps share toks, vars, lineno,
// fatal and curprog, so two compiles must not overlap. Errors come in two grades: some are only
// reported to fmsg and cost one statement or its action, while those recorded by fail stop the
// reading and discard the whole program.
FPROG *curprog = nullptr;

namespace dfl {
dfilter_sink fmsg = nullptr;
dfilter_sink imsg = nullptr;
} // namespace dfl

using dfl::fmsg;
using dfl::imsg;

namespace {

enum { CONCAT_MAX = 10000, TOKEN_TEXT_MAX = 10010, ASSIGN_MAX = 9900 };

// Counts physical lines, so a continued statement is reported under the number of its last line.
int lineno = 0;
std::string derr = "No Error";
// Name and value pairs; the names keep their leading "$". They live for one compile only.
std::vector<std::pair<std::string, std::string>> vars;
int trace = 0;
std::vector<std::string> toks; // tokens of the statement being compiled
std::string fatal;             // a failure that ends the compile ("" none)

const char *const NULL_TOKEN = "(NULL_TOKEN)";

// Reading past the last token gives the NULL_TOKEN text, so parsers may look ahead without
// checking the size first. The pointer is good only until toks changes.
const char *gp(size_t i) { return i < toks.size() ? toks[i].c_str() : NULL_TOKEN; }

bool is(size_t i, const char *word) { return strcmp(gp(i), word) == 0; }

// Records the failure that ends the compile (the first one holds).
void fail(const std::string &text)
{
    // An empty fatal means "no failure", so an empty text has to be replaced or the failure would
    // go unnoticed.
    if (fatal.empty()) fatal = text.empty() ? std::string("Compile failed") : text;
}

std::string strip_nl(const char *s)
{
    std::string t = s;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// Formats like the sinks do, at most DF_SINKMAX characters.
std::string vformat(const char *format, va_list ap)
{
    // The buffer is larger than DF_SINKMAX, so the cut at index 5000 is always inside it; shorter
    // texts already end earlier.
    char bf[10000];
    vsnprintf(bf, sizeof bf, format, ap);
    bf[DF_SINKMAX] = 0;
    return bf;
}

// A message to the compile sink that also ends the compile.
void fail_msg(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail_msg(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string t = vformat(format, ap);
    va_end(ap);
    // The sink may be null; the failure is recorded all the same.
    if (fmsg) fmsg("%s", t.c_str());
    // Messages end in a newline for the sink, but the text kept for dfilter_error has none.
    fail(strip_nl(t.c_str()));
}

bool is_sep(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The test for c comes first because strchr also finds the terminating null character and would
// count it as punctuation.
bool is_punct(char c) { return c && strchr("()!,<>=+", c) != nullptr; }

// One quoted token from just after its opening quote; false when unterminated.
bool quoted_token(const char *&s, std::string &out)
{
    for (;;) {
        char c = *s;
        if (!c) return false;
        s++;
        if (c == '"') return true;
        // An unknown escape keeps its backslash and leaves the next character to the following
        // round, so regular expressions survive: "a\.b" stays a\.b, while "a\\b" becomes a\b.
        if (c == '\\' && *s) {
            char e = *s;
            if (e == '"') out += '"', s++;
            else if (e == 'r') out += '\r', s++;
            else if (e == 'n') out += '\n', s++;
            else if (e == '\\') out += '\\', s++;
            else out += '\\';
            continue;
        }
        out += c;
    }
}

enum { TOK_OK = 0, TOK_QUOTE = 1, TOK_MANY = 2 };

// Splits a statement into toks.
int df_token(const char *s)
{
    // Separators vanish, each punctuation character is a token by itself, and the rest forms
    // words: match("subject","x") gives the six tokens match ( subject , x ). Quotes are not kept,
    // so later steps cannot tell a quoted token from a bare one.
    toks.clear();
    while (*s) {
        if (is_sep(*s)) {
            s++;
            continue;
        }
        // At most 999 tokens are stored; the next one ends the compile through df_statement.
        if (toks.size() >= DF_MAXTOKENS - 1) return TOK_MANY;
        std::string t;
        if (*s == '"') {
            s++;
            if (!quoted_token(s, t)) return TOK_QUOTE;
        } else if (is_punct(*s)) {
            t = *s++;
        } else {
            while (*s && !is_sep(*s) && !is_punct(*s)) t += *s++;
        }
        toks.push_back(t);
    }
    return TOK_OK;
}

const std::string *var_find(const std::string &name)
{
    for (auto &v : vars)
        if (v.first == name) return &v.second;
    return nullptr;
}

void substitute_vars()
{
    // Starts at 1 so that the name on the left of an assignment stays a name when the variable is
    // defined again. Each token is looked up once and the inserted value is not expanded further;
    // a value using other variables was already expanded when it was assigned.
    for (size_t i = 1; i < toks.size(); i++) {
        if (toks[i].empty() || toks[i][0] != '$') continue;
        const std::string *v = var_find(toks[i]);
        if (v) toks[i] = *v;
        else if (fmsg) df_say(fmsg, "dfilter: Undefined variable, line %d variable %.90s\n", lineno, toks[i].c_str());
    }
}

// Joins every a + b + c run into one token.
void df_concat()
{
    // Expressions take one token per argument, so joining must come before parsing. For "a" + "b"
    // + "c", a is pushed, then each "+" appends its right neighbour to the last output token,
    // leaving abc. A leading "+" has nothing to join and is kept as a token.
    std::vector<std::string> out;
    for (size_t i = 0; i < toks.size(); i++) {
        if (toks[i] == "+" && !out.empty()) {
            if (i + 1 >= toks.size()) {
                fail_msg("dfilter: Missing value after '+' on line %d\n", lineno);
                return;
            }
            out.back() += toks[++i];
            if (out.back().size() >= CONCAT_MAX) {
                fail_msg("dfilter: Joined text too long on line %d\n", lineno);
                return;
            }
            continue;
        }
        out.push_back(toks[i]);
    }
    toks.swap(out);
}

std::string lower_name(const char *name)
{
    // Takes at most 100 characters, cuts at the first colon and folds case, so "Subject:" and
    // "subject" share one entry.
    std::string n(name, strnlen(name, 100));
    size_t colon = n.find(':');
    if (colon != std::string::npos) n.resize(colon);
    for (char &c : n) c = (char)tolower((unsigned char)c);
    return n;
}

// Interns name into a table of curprog; index 0 (and a failed compile) when full.
int findadd(std::string *table, int &count, int size, const char *name, const char *full)
{
    std::string n = lower_name(name);
    // Known names are looked up before the size check, so a full table still serves them.
    for (int i = 0; i < count; i++)
        if (table[i] == n) return i;
    // Stops short of the array's end: with size 100 a name is added while count is at most 90,
    // which gives 91 entries. Index 0 is also a valid result, so only fatal tells a full table
    // from the first entry.
    if (count + 10 > size) {
        fail_msg("%s", full);
        return 0;
    }
    table[count] = n;
    return count++;
}

// A minus sign counts only when a digit follows it: "-5" is a number, "-x" is not.
bool is_number(const char *t) { return isdigit((unsigned char)t[0]) || (t[0] == '-' && isdigit((unsigned char)t[1])); }

// ---- compile handlers of flist ----
int comp_constant(EXP *e, const char *a1, const char *, const char **)
{
    // For a constant the header field holds the value itself, not an index into the header table.
    e->header = atoi(a1);
    e->p2 = "";
    return 1;
}

int comp_regex(EXP *e, const char *a1, const char *a2, int flags)
{
    e->header = df_header_findadd(a1);
    e->p2 = a2;
    // The pattern is compiled here, once, so that a bad one rejects the rules file at load time
    // and not at the first message.
    if (orvre::regcomp(&e->reg, a2, flags) != 0) {
        char bf[401];
        orvre::regerror(1, &e->reg, bf, sizeof bf);
        fail_msg("Regular expression failed (%.40s) (%.40s)\n", bf, a2);
        return 0;
    }
    return 1;
}

int comp_rexp(EXP *e, const char *a1, const char *a2, const char **) { return comp_regex(e, a1, a2, 15); }
int comp_rexp_case(EXP *e, const char *a1, const char *a2, const char **) { return comp_regex(e, a1, a2, 13); }
// Returning 0 makes df_comp_exp end the compile, so a rules file that uses inpath is refused as a
// whole.
int comp_inpath(EXP *, const char *, const char *, const char **) { return 0; }

// Handlers keeping a header and the second argument.
int comp_hdr_text(EXP *e, const char *a1, const char *a2, const char **)
{
    e->header = df_header_findadd(a1);
    e->p2 = a2;
    return 1;
}

int comp_size(EXP *e, const char *, const char *, const char **)
{
    e->p2 = "noargs";
    e->header = 0;
    return 1;
}

int comp_flag(EXP *e, const char *a1, const char *, const char **)
{
    // Here header is an index into the flag table, not the header table; the run handler of the
    // same flist row must read it that way.
    e->header = df_flag_findadd(a1);
    return 1;
}

int comp_hdr(EXP *e, const char *a1, const char *, const char **)
{
    e->header = df_header_findadd(a1);
    return 1;
}

int comp_isbinaryn(EXP *e, const char *a1, const char *, const char **)
{
    // A plain number again, as in comp_constant, not a table index.
    e->header = atoi(a1);
    return 1;
}

int comp_forward_cc(EXP *e, const char *a1, const char *, const char **)
{
    e->p2 = a1;
    return 1;
}

int comp_replace(EXP *e, const char *a1, const char *a2, const char **a3)
{
    e->header = df_header_findadd(a1);
    e->p2 = a2;
    // The third argument comes through a pointer because the handler signature has room for only
    // two direct ones.
    e->p3 = *a3;
    return 1;
}

int comp_text2(EXP *e, const char *a1, const char *a2, const char **)
{
    e->p2 = a1;
    e->p3 = a2;
    return 1;
}

int comp_spamdetect(EXP *e, const char *a1, const char *a2, const char **)
{
    e->p2 = a1;
    e->p3 = a2;
    if (imsg) df_say(imsg, "spamdetect (%s) (%s)\n", a1, a2);
    return 1;
}

// ---- statements ----
LINE *new_line(int action)
{
    LINE *l = new LINE;
    l->action = action;
    return l;
}

void free_exps(EXP *e)
{
    // The next pointer is read before the delete. Both expressions are released even if they were
    // never compiled, so regfree has to accept their initial null state.
    while (e) {
        EXP *n = e->next;
        orvre::regfree(&e->reg);
        orvre::regfree(&e->mask);
        delete e;
        e = n;
    }
}

struct Action {
    const char *word;
    int action;
    // Tells df_find_action which tokens follow the word.
    int kind; // 0 reason, 1 none, 2 flag, 3 flag and number
};

const Action actions[] = {
    {"accept", A_ACCEPT, 0},       {"reject", A_REJECT, 0},         {"bounce", A_REJECT, 0},
    {"drop", A_DROP, 0},           {"forward", A_FORWARD, 0},       {"print", A_PRINT, 0},
    {"then", A_THEN, 1},           {"recipients", A_RECIPIENTS, 1}, {"setflag", A_SETFLAG, 2},
    {"clearflag", A_CLEARFLAG, 2}, {"score_one", A_SCORE_ONE, 2},   {"score_all", A_SCORE_ALL, 2},
    {"set", A_SET, 3},             {"add", A_ADD, 3},               {"sub", A_SUB, 3},
};

const Action *action_word(const char *w)
{
    for (const Action &a : actions)
        if (strcmp(a.word, w) == 0) return &a;
    return nullptr;
}

// Reads the action at token i into l; false when the word is unknown.
bool df_find_action(LINE *l, size_t i)
{
    const Action *a = action_word(gp(i));
    if (!a) return false;
    // "then" opens a block whose statements stand on lines of their own, so tokens after it are
    // refused.
    if (a->action == A_THEN && i + 1 != toks.size()) {
        if (fmsg) df_say(fmsg, "'then' must be the last statement on the line\n");
        return false;
    }
    l->action = a->action;
    // The reason is the single token after the word; if there is none, it becomes the NULL_TOKEN
    // text.
    if (a->kind == 0) l->reason = gp(i + 1);
    // Offsets count the brackets and the comma: in set(score,5) the flag is at i + 2 and the
    // number at i + 4. The punctuation itself is not checked here.
    if (a->kind >= 2) l->p1 = df_flag_findadd(gp(i + 2));
    if (a->kind == 3) l->p2 = atoi(gp(i + 4));
    return true;
}

void unknown_action(LINE *l, size_t i)
{
    if (fmsg) df_say(fmsg, "Unknown action (%.40s)\n", gp(i));
    // The line stays in the program without an action, and the compile goes on.
    l->action = A_NULL;
}

// One expression at token i stored at *tail; the position after it, or -1.
long df_comp_exp(size_t i, EXP **tail)
{
    if (i >= toks.size()) {
        fail_msg("No expression on line %d\n", lineno);
        return -1;
    }
    // The expression is linked into the list before anything can fail, so dfilter_free reaches it
    // on every error path.
    EXP *e = new EXP;
    *tail = e;
    if (is(i, "!")) e->isnot = 1, i++;
    const char *name = gp(i);
    for (int row = 0; flist[row].name; row++) {
        if (strcmp(flist[row].name, name) != 0) continue;
        int n = flist[row].narg;
        // Arguments sit at every second token from i + 2. With n = 2, as in match(h,t), the comma
        // is at i + 3 and the closing bracket at i + 5; with n = 0 the closing bracket is at i +
        // 2.
        bool ok = is(i + 1, "(") && is(i + 2 + (n ? 2 * n - 1 : 0), ")");
        for (int k = 1; ok && k < n; k++) ok = is(i + 1 + 2 * k, ",");
        if (!ok) {
            fail_msg("Invalid expression braces on line %d %.90s...\n", lineno, name);
            return -1;
        }
        // Arguments the function does not have are still passed, as whatever token stands there;
        // its handler must ignore them.
        const char *a3 = gp(i + 6);
        if (!flist[row].compile(e, gp(i + 2), gp(i + 4), &a3)) {
            fail_msg("Cant compile expression on line %d %.90s...\n", lineno, name);
            return -1;
        }
        e->fn = row;
        // One past the closing bracket: i + 6 for two arguments, i + 3 for none.
        return (long)(i + 3 + (n ? 2 * n - 1 : 0));
    }
    if (is_number(name)) {
        comp_constant(e, name, "", nullptr);
        // A bare number is compiled as row 0 of flist, so "constant" must stay the first row.
        e->fn = 0;
        return (long)(i + 1);
    }
    if (fmsg) df_say(fmsg, "No such function (%.40s) on line %d\n", name, lineno);
    fail_msg("Invalid expression on line %d %.90s...\n", lineno, name);
    return -1;
}

int op_of(const char *t)
{
    if (strcmp(t, "<") == 0) return O_LESSTHAN;
    if (strcmp(t, ">") == 0) return O_GREATERTHAN;
    if (strcmp(t, "=") == 0) return O_EQUALS;
    // "and" is no operator here; it only joins bracket groups in df_comp_list.
    return -1;
}

// Appends expressions from token i; the position after the list, or -1.
// With brackets: groups "( E [op E]... )" joined by "and" (a line kept
// without action on a syntax slip: *slip set).
long df_comp_list(LINE *l, size_t i, bool brackets, bool *slip)
{
    // For (size() > 5000) and (isflag(x)) the list becomes size, 5000, isflag. size carries
    // O_GREATERTHAN towards 5000, and 5000 keeps the default O_AND towards isflag, so groups need
    // no node of their own.
    EXP **tail = &l->elist;
    for (;;) {
        long p = df_comp_exp(i, tail);
        if (p < 0) return -1;
        while (*tail) tail = &(*tail)->next;
        i = (size_t)p;
        int op = op_of(gp(i));
        if (op >= 0) {
            EXP *last = l->elist;
            while (last->next) last = last->next;
            // The operator is stored on its left operand, and the loop then reads the right one.
            last->binop = op;
            i++;
            continue;
        }
        if (!brackets) {
            while (is(i, ")")) i++;
            return (long)i;
        }
        if (!is(i, ")")) {
            if (fmsg) df_say(fmsg, "If exp must be followed by right bracket not (%.40s)\n", gp(i));
            *slip = true;
            return (long)i;
        }
        i++;
        if (!is(i, "and")) return (long)i;
        i++;
        if (!is(i, "(")) {
            if (fmsg) df_say(fmsg, "If must be followed by left bracket not (%.40s)\n", gp(i));
            *slip = true;
            return (long)i;
        }
        i++;
    }
}

LINE *df_comp_if()
{
    LINE *l = new_line(A_NULL);
    if (!is(1, "(")) {
        if (fmsg) df_say(fmsg, "If must be followed by left bracket not (%.40s)\n", gp(1));
        return l;
    }
    bool slip = false;
    long p = df_comp_list(l, 2, true, &slip);
    // Returned even on failure: df_statement links the line into the program, and dfilter_free
    // then releases it with its expressions.
    if (p < 0) return l;
    if (slip) return l;
    size_t i = (size_t)p;
    if (i >= toks.size()) {
        if (fmsg) df_say(fmsg, "Expecting action, e.g. reject,accept,then..\n");
        unknown_action(l, i);
        return l;
    }
    if (!df_find_action(l, i)) unknown_action(l, i);
    return l;
}

LINE *df_comp_call()
{
    LINE *l = new_line(A_NULL);
    bool slip = false;
    // The returned position is not needed, since a failure is already recorded in fatal.
    df_comp_list(l, 1, false, &slip);
    return l;
}

void df_comp_assign()
{
    const std::string &name = toks[0];
    const char *value = gp(2);
    if (strlen(value) > ASSIGN_MAX) {
        if (fmsg) df_say(fmsg, "dfilter: Line too long in assign\n");
        return;
    }
    // Joining has already happened, so a valid assignment has just three tokens: name, "=" and
    // value.
    if (toks.size() > 3 && toks[3] != "+") {
        if (fmsg) df_say(fmsg, "dfilter: Missing '+' in assignment\n");
        return;
    }
    if (name[0] != '$') {
        if (fmsg) df_say(fmsg, "Variable name must begin with $ (%.90s) line %d\n", name.c_str(), lineno);
        return;
    }
    for (auto &v : vars)
        if (v.first == name) {
            if (fmsg) df_say(fmsg, "Duplicate definition of variable (%.90s) line %d\n", name.c_str(), lineno);
            // The later definition wins from here on; statements compiled earlier keep the old
            // value.
            v.second = value;
            return;
        }
    vars.emplace_back(name, value);
}

// The line of a tokenized statement, or null when it adds none.
LINE *df_comp_statement()
{
    const char *first = gp(0);
    // Action words are tried first, since some, such as "then", form a complete statement alone
    // and would fail the one-token test below.
    if (action_word(first)) {
        LINE *l = new_line(A_NULL);
        if (!df_find_action(l, 0)) unknown_action(l, 0);
        return l;
    }
    if (strcmp(first, "else") == 0) return new_line(A_ELSE);
    if (strcmp(first, "call") == 0) return df_comp_call();
    if (toks.size() == 1) {
        if (fmsg) df_say(fmsg, "Invalid statement %.40s\n", first);
        return nullptr;
    }
    // Tested before "if" and "end", so a second token "=" makes an assignment whatever the first
    // word is.
    if (is(1, "=")) {
        df_comp_assign();
        return nullptr;
    }
    if (strcmp(first, "if") == 0) return df_comp_if();
    // "end" reaches this point only with a second word: "end recipients" closes a recipients
    // block, and another word gives a plain A_END.
    if (strcmp(first, "end") == 0) return new_line(is(1, "recipients") ? A_RECIPIENTS_END : A_END);
    if (fmsg) df_say(fmsg, "Invalid statement (%.40s)\n", first);
    return nullptr;
}

// Compiles one joined statement (its line appended at *tail).
void df_statement(LINE **&tail, const std::string &text)
{
    if (trace && fmsg) df_say(fmsg, "dfilter: Compile %.55s%s\n", text.c_str(), text.size() >= 56 ? "..." : "");
    int t = df_token(text.c_str());
    if (t == TOK_MANY) {
        fail_msg("Too many tokens on line %d\n", lineno);
        return;
    }
    if (t == TOK_QUOTE) {
        if (fmsg) df_say(fmsg, "Terminating quote missing, on line %d,  %.40s\n", lineno, text.c_str());
        return;
    }
    // A token can be empty when it was written as ""; index 0 of an empty string reads as the null
    // character, so the test still holds.
    if (toks.empty() || toks[0][0] == '#') return;
    for (const std::string &tk : toks)
        if (tk.size() >= TOKEN_TEXT_MAX) {
            fail_msg("Token too long on line %d\n", lineno);
            return;
        }
    substitute_vars();
    df_concat();
    // Nothing may be parsed after a failed join, because df_concat then leaves toks unjoined.
    if (!fatal.empty() || toks.empty()) return;
    LINE *l = df_comp_statement();
    if (!l) return;
    l->lineno = lineno;
    l->src = text.substr(0, DF_SRCMAX);
    *tail = l;
    // tail is a reference to the caller's pointer, so the next statement is linked after this
    // line.
    tail = &l->next;
}

// One physical line without its newline; false at the end of the file.
bool read_line(FILE *f, std::string &line, bool &too_long)
{
    line.clear();
    too_long = false;
    int c;
    bool any = false;
    // An overlong line is read to its end with the excess dropped, so the caller sees one flagged
    // line and not several pieces. A last line without a newline still counts, through any.
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < (size_t)DF_LINEMAX) line += (char)c;
        else too_long = true;
    }
    return any;
}

bool first_is_hash(const std::string &line)
{
    size_t p = line.find_first_not_of(" \t");
    return p != std::string::npos && line[p] == '#';
}

void compile_file(FILE *f, FPROG *prog)
{
    LINE **tail = &prog->lines;
    std::string joined, line;
    bool too_long = false;
    // fatal is tested first, so nothing more is read after a failure.
    while (fatal.empty() && read_line(f, line, too_long)) {
        lineno++;
        if (too_long) {
            fail_msg("Line %d too long\n", lineno);
            break;
        }
        // Removed before the backslash test, so that continuation also works in files with CRLF
        // line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        joined += line;
        if (joined.size() > (size_t)DF_STMTMAX) {
            fail_msg("Statement too long on line %d\n", lineno);
            break;
        }
        // A comment line ends its statement even with a final backslash, so it cannot swallow the
        // rule below it.
        bool ends = first_is_hash(line) || line.empty() || line.back() != '\\';
        if (!ends) {
            // Only the backslash goes and no space is put in its place: "rej\" followed by "ect"
            // reads as "reject".
            joined.pop_back();
            continue;
        }
        df_statement(tail, joined);
        joined.clear();
    }
    // a statement still continued at the end of the file is dropped
}

} // namespace

void df_say(dfilter_sink sink, const char *format, ...)
{
    if (!sink) return;
    va_list ap;
    va_start(ap, format);
    std::string t = vformat(format, ap);
    va_end(ap);
    sink("%s", t.c_str());
}

const char *file_config(const char *name)
{
    static char bf[4200];
    const char *w = ovc_get(M_WORK);
    // No separator is added, so the configured path has to end in one. The static buffer is
    // overwritten by the next call.
    snprintf(bf, sizeof bf, "%s%s", w ? w : "./work/", name ? name : "");
    return bf;
}

int df_header_findadd(const char *name)
{
    // Without a current program there is no table to search, and index 0 is returned.
    if (!curprog) return 0;
    return findadd(curprog->headers, curprog->nheaders, DF_MAXHEADERS, name, "Too many different headers in rules file");
}

int df_flag_findadd(const char *name)
{
    if (!curprog) return 0;
    return findadd(curprog->flags, curprog->nflags, DF_MAXFLAGS, name, "Too many different flags in rules file");
}

// EXP::fn stores the row number, and the name search stops at the null row. A new row must keep
// "constant" first and be counted in FLIST_ROWS.
const FNS flist[] = {
    {"constant", 1, comp_constant, run_constant},
    {"rexp", 2, comp_rexp, run_rexp},
    {"rexp_case", 2, comp_rexp_case, run_rexp},
    {"inpath", 1, comp_inpath, run_rexp},
    {"match", 2, comp_hdr_text, run_match},
    {"strcmp", 2, comp_hdr_text, run_equals},
    {"size", 0, comp_size, run_size},
    {"matchall", 2, comp_hdr_text, run_matchall},
    {"matchone", 2, comp_hdr_text, run_matchone},
    {"isin", 2, comp_hdr_text, run_isin},
    {"isflag", 1, comp_flag, run_ifflag},
    {"exists", 1, comp_hdr, run_exists},
    {"isbinary", 0, comp_size, run_isbinary},
    {"isbinaryn", 1, comp_isbinaryn, run_isbinaryn},
    {"ishtml", 0, comp_size, run_ishtml},
    {"isencodedtext", 0, comp_size, run_isencodedtext},
    {"isencodedhtml", 0, comp_size, run_isencodedhtml},
    {"isencodedurl", 0, comp_size, run_isencodedurl},
    {"isuuencoded", 0, comp_size, run_isuuencoded},
    {"isbase64", 0, comp_size, run_isbase64},
    {"isimage", 0, comp_size, run_isimage},
    {"lines", 0, comp_size, run_lines},
    {"allmod", 1, comp_hdr, run_allmod},
    {"get", 1, comp_flag, run_get},
    {"forward_cc", 1, comp_forward_cc, run_forward_cc},
    {"replace", 3, comp_replace, run_replace},
    {"report", 2, comp_text2, run_report},
    {"head_len", 1, comp_hdr, run_head_len},
    {"spamdetect", 2, comp_spamdetect, run_spamdetect},
    {nullptr, 0, nullptr, nullptr},
};

FPROG *dfilter_compile(const char *fname)
{
    df_say(fmsg, "Compiling %s\n", fname ? fname : "");
    lineno = 0;
    vars.clear();
    fatal.clear();
    FILE *f = fname ? fopen_nofollow(fname, "r", 0600) : nullptr;
    if (!f) {
        char bf[600];
        snprintf(bf, sizeof bf, "Can't read (%.300s) (%.200s)\n", fname ? fname : "", strerror(errno));
        derr = bf;
        return nullptr;
    }
    // Clears the text of an earlier failure once the file is open.
    derr = "No Error";
    FPROG *prog = new FPROG;
    // Interning works on curprog, so it points to the new program during the compile and is then
    // put back. The caller decides when to switch to the result, which it owns and releases with
    // dfilter_free.
    FPROG *keep = curprog;
    curprog = prog;
    compile_file(f, prog);
    fclose(f);
    vars.clear();
    curprog = keep;
    if (!fatal.empty()) {
        derr = fatal;
        // The partly built program is complete enough to free, since lines and expressions are
        // linked even on failure.
        dfilter_free(prog);
        return nullptr;
    }
    return prog;
}

void dfilter_free(FPROG *prog)
{
    // Does not touch curprog; a caller freeing the program it points to must repoint it, or later
    // interning would use freed memory.
    if (!prog) return;
    LINE *l = prog->lines;
    while (l) {
        LINE *n = l->next;
        free_exps(l->elist);
        delete l;
        l = n;
    }
    delete prog;
}

// Points into derr, so the text must be copied if it has to outlast the next compile.
const char *dfilter_error() { return derr.c_str(); }

void dfilter_trace(int on) { trace = on; }

int dfilter_tracing() { return trace; }
