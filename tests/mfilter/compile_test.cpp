// The rules compiler: statements, continuations and comments, variables
// and "+" joins, conditions with comparisons and "and", calls, the action
// words, interning of names, every literal compile message with its line
// number, and the failures that switch the whole rules file off.
#include <string>
#include <vector>

#include "mfilter_fixture.h"

namespace {

using mft::said;

// Follows the next links, so the vector has the lines in the program's own order. The pointers
// still belong to the program and dangle once dfilter_free has run on it.
std::vector<LINE *> lines_of(FPROG *p)
{
    std::vector<LINE *> v;
    for (LINE *l = p->lines; l; l = l->next) v.push_back(l);
    return v;
}

// Gives the line's expressions in list order. A comparison takes one entry for each operand, so
// the tests index into this vector to reach either side.
std::vector<EXP *> exps_of(LINE *l)
{
    std::vector<EXP *> v;
    for (EXP *e = l->elist; e; e = e->next) v.push_back(e);
    return v;
}

// Holds the program under test in prog so that TearDown can free it even after a failed assertion.
// A test that compiles more than once must free the earlier program itself, because the next
// compile overwrites the pointer.
class Compile : public mft::Filter {
protected:
    FPROG *prog = nullptr;
    void TearDown() override
    {
        dfilter_free(prog);
        mft::Filter::TearDown();
    }
    // For rules that must compile as a whole; complaints about single statements are allowed and
    // land in mft::messages. On failure it returns an empty vector, so callers check the size
    // before indexing. The vector's pointers stay good only until prog is freed.
    std::vector<LINE *> ok(const std::string &rules)
    {
        prog = compile(rules);
        EXPECT_NE(prog, nullptr) << dfilter_error();
        EXPECT_STREQ(dfilter_error(), "No Error");
        return prog ? lines_of(prog) : std::vector<LINE *>{};
    }
};

// One statement that compiles to one line: its action, line number, reason
// and the message it writes (empty: none expected).
struct StmtRow {
    const char *rules;
    int action;
    // The physical line that holds the action word, counted from 1. For a continued statement this
    // is not the line it started on.
    int lineno;
    // Empty means the reason is not compared at all, not that it must be empty.
    const char *reason;
    const char *message;
};

const StmtRow stmt_rows[] = {
    {"if (exists(to)) \\\n reject \"x\"\n", A_REJECT, 2, "x", ""},
    {"if (exists(to)) \\\n# a note\n", A_NULL, 2, "", "Unknown action (#)"},
    {"accept\n", A_ACCEPT, 1, "(NULL_TOKEN)", ""},
    {"bounce \"no thanks\"\n", A_REJECT, 1, "no thanks", ""},
    {"drop junk\n", A_DROP, 1, "junk", ""},
    {"print hello\n", A_PRINT, 1, "hello", ""},
    {"forward other@remote.example\n", A_FORWARD, 1, "other@remote.example", ""},
    {"\n\nelse\n", A_ELSE, 3, "", ""},
    {"then\n", A_THEN, 1, "", ""},
    {"recipients\n", A_RECIPIENTS, 1, "", ""},
    {"end recipients\n", A_RECIPIENTS_END, 1, "", ""},
    {"end if\n", A_END, 1, "", ""},
    {"if (exists(to)) then reject x\n", A_NULL, 1, "", "'then' must be the last statement on the line"},
    {"if (exists(to) reject x\n", A_NULL, 1, "", "If exp must be followed by right bracket not (reject)"},
    {"if exists(to) reject x\n", A_NULL, 1, "", "If must be followed by left bracket not (exists)"},
    {"if (exists(to)) and exists(from) reject\n", A_NULL, 1, "", "If must be followed by left bracket not (exists)"},
    {"if (exists(to))\n", A_NULL, 1, "", "Expecting action, e.g. reject,accept,then.."},
    {"if (exists(to)) frobnicate\n", A_NULL, 1, "", "Unknown action (frobnicate)"},
    {"reject \"a\\\"b\\nc\\\\d\\qe\"\n", A_REJECT, 1, "a\"b\nc\\d\\qe", ""},
    {"reject \"ab\" + \"cd\"\n", A_REJECT, 1, "abcd", ""},
    {"reject ab\"cd\"\n", A_REJECT, 1, "ab\"cd\"", ""}, // a quote inside a word is part of it
    {"reject(x)\n", A_REJECT, 1, "(", ""},                // punctuation ends a word
};

TEST_F(Compile, StatementsGiveTheirLines)
{
    for (const StmtRow &r : stmt_rows) {
        // Without this, said() could match a message left by an earlier row.
        mft::messages.clear();
        std::vector<LINE *> v = ok(r.rules);
        ASSERT_EQ(v.size(), 1u) << r.rules;
        EXPECT_EQ(v[0]->action, r.action) << r.rules;
        EXPECT_EQ(v[0]->lineno, r.lineno) << r.rules;
        if (*r.reason) {
            EXPECT_EQ(v[0]->reason, r.reason) << r.rules;
        }
        if (*r.message) {
            EXPECT_TRUE(said(r.message)) << r.rules << " wants " << r.message;
        }
        EXPECT_TRUE(said("Compiling " + path("mfilter.rul")));
        // Each row compiles anew, so its program goes here. The null that follows keeps TearDown
        // from freeing it a second time.
        dfilter_free(prog);
        prog = nullptr;
    }
}

// Statements that add no line, with the message each writes.
struct NoLineRow {
    const char *rules;
    const char *message;
};

// These statements are reported and skipped, yet the compile as a whole succeeds. That is what
// separates them from the rows of FailuresSwitchTheFileOff.
const NoLineRow noline_rows[] = {
    {"end\n", "Invalid statement end"},
    {"frob\n", "Invalid statement frob"},
    {"frob nicate\n", "Invalid statement (frob)"},
    {"reject \"unterminated\n", "Terminating quote missing, on line 1,  reject \"unterminated"},
    {"$x = a b\n", "dfilter: Missing '+' in assignment"},
    {"x = 1\n", "Variable name must begin with $ (x) line 1"},
    {"$x = a\n$x = b\n", "Duplicate definition of variable ($x) line 2"},
    {"# a comment\n   # another\n\n", ""},
    {"if (exists(to)) \\\n", ""}, // still continued at the end: dropped
};

TEST_F(Compile, StatementsWithoutLines)
{
    for (const NoLineRow &r : noline_rows) {
        mft::messages.clear();
        // An empty vector alone could also mean a failed compile; the checks inside ok() tell the
        // two apart.
        EXPECT_TRUE(ok(r.rules).empty()) << r.rules;
        if (*r.message) {
            EXPECT_TRUE(said(r.message)) << r.rules << " wants " << r.message;
        }
        dfilter_free(prog);
        prog = nullptr;
    }
}

TEST_F(Compile, LongAssignmentIsRefused)
{
    // The line is 5 + 9901 = 9906 characters, short enough to be read as a line, so the
    // assignment's own limit is what refuses it. The one line that remains comes from the "if".
    EXPECT_TRUE(ok("$x = " + std::string(9901, 'v') + "\nif (isin(subject, $x)) reject y\n").size() == 1);
    EXPECT_TRUE(said("dfilter: Line too long in assign"));
    // The variable was never defined, so its name stays as plain text in the argument.
    EXPECT_EQ(exps_of(lines_of(prog)[0])[0]->p2, "$x");
}

TEST_F(Compile, VariablesAndJoins)
{
    std::vector<LINE *> v = ok("if (rexp(subject, $early)) reject a\n"
                               "$pat = \"ab\" + \"cd\"\n"
                               "$both = $pat + \"|x\"\n"
                               "if (rexp_case(subject, $pat)) reject b\n"
                               "if (isin(subject, $both)) reject c\n");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_TRUE(said("dfilter: Undefined variable, line 1 variable $early"));
    EXPECT_EQ(exps_of(v[0])[0]->p2, "$early");
    EXPECT_EQ(exps_of(v[1])[0]->p2, "abcd");
    // $pat is expanded when $both is assigned: "abcd" joined with "|x".
    EXPECT_EQ(exps_of(v[2])[0]->p2, "abcd|x");
    // variables are forgotten with the compile
    dfilter_free(prog);
    // The expected text is the bare name again, though the previous compile had given $pat a
    // value.
    v = ok("if (isin(subject, $pat)) reject a\n");
    EXPECT_EQ(exps_of(v[0])[0]->p2, "$pat");
}

TEST_F(Compile, ConditionsAndComparisons)
{
    std::vector<LINE *> v = ok("if (size() > 100000) reject big\n"
                               "if (exists(to)) and (!isin(from, \"x\")) then\n"
                               "if (head_len(subject) < 3 = 1) accept ok\n"
                               "call spamdetect(5, \"r1\")\n"
                               "if (12) accept\n");
    ASSERT_EQ(v.size(), 5u);
    std::vector<EXP *> e = exps_of(v[0]);
    ASSERT_EQ(e.size(), 2u);
    // Function numbers are written as literals here: 6 for size, 9 for isin, 28 for spamdetect.
    // Renumbering them in the compiler means changing these checks too.
    EXPECT_EQ(e[0]->fn, 6);
    // The operator is stored on its left operand, so "size() > 100000" is a call carrying
    // O_GREATERTHAN followed by a constant.
    EXPECT_EQ(e[0]->binop, O_GREATERTHAN);
    EXPECT_EQ(e[0]->p2, "noargs");
    // A constant is an expression with fn 0 and its value in header. The last operand of a
    // condition carries O_AND.
    EXPECT_EQ(e[1]->fn, 0);
    EXPECT_EQ(e[1]->header, 100000);
    EXPECT_EQ(e[1]->binop, O_AND);
    e = exps_of(v[1]);
    EXPECT_EQ(v[1]->action, A_THEN);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]->binop, O_AND);
    EXPECT_EQ(e[0]->isnot, 0);
    EXPECT_EQ(e[1]->isnot, 1);
    EXPECT_EQ(e[1]->fn, 9);
    // Comparisons chain without brackets: head_len carries "<", 3 carries "=", and 1 ends the
    // condition.
    e = exps_of(v[2]);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0]->binop, O_LESSTHAN);
    EXPECT_EQ(e[1]->binop, O_EQUALS);
    // A call has no action word; its line holds just the expression. Arguments stay text, so the 5
    // is the string "5".
    EXPECT_EQ(v[3]->action, A_NULL);
    ASSERT_EQ(exps_of(v[3]).size(), 1u);
    EXPECT_EQ(exps_of(v[3])[0]->fn, 28);
    EXPECT_EQ(exps_of(v[3])[0]->p2, "5");
    EXPECT_EQ(exps_of(v[3])[0]->p3, "r1");
    EXPECT_TRUE(said("spamdetect (5) (r1)"));
    EXPECT_EQ(exps_of(v[4])[0]->header, 12);
}

TEST_F(Compile, FlagActionsAndInterning)
{
    // Flag names get numbers in order of first use: spam 0, score 1, other 2. "Score" and
    // "score:x" share number 1. For flag actions p1 is that number and p2 the amount.
    std::vector<LINE *> v = ok("setflag(spam)\nset(Score, 5)\nadd(score:x, 2)\nsub(other, 1)\n"
                               "if (exists(Subject:)) and (rexp(SUBJECT, \"x\")) accept\n"
                               "if (isflag(spam)) accept\n");
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0]->action, A_SETFLAG);
    EXPECT_EQ(v[0]->p1, 0);
    EXPECT_EQ(v[1]->action, A_SET);
    EXPECT_EQ(v[1]->p1, 1);
    EXPECT_EQ(v[1]->p2, 5);
    EXPECT_EQ(v[2]->action, A_ADD);
    EXPECT_EQ(v[2]->p1, 1); // lower case, cut at ":"
    EXPECT_EQ(v[3]->p1, 2);
    EXPECT_EQ(prog->nflags, 3);
    EXPECT_EQ(prog->flags[1], "score");
    // Both spellings of Subject share one entry, and isflag(spam) adds none.
    EXPECT_EQ(prog->nheaders, 1);
    EXPECT_EQ(prog->headers[0], "subject");
    // For isflag the header field holds the flag's number, here 0 for spam.
    EXPECT_EQ(exps_of(v[5])[0]->header, 0);
}

TEST_F(Compile, NamesUpToTheLimit)
{
    std::string rules;
    // h0 to h90 are 91 different names, the most that fit; the extra rule below makes 92 and fails
    // the whole file.
    for (int i = 0; i < 91; i++) rules += "if (exists(h" + std::to_string(i) + ")) accept\n";
    EXPECT_EQ(ok(rules).size(), 91u);
    EXPECT_EQ(prog->nheaders, 91);
    dfilter_free(prog);
    prog = compile(rules + "if (exists(one-more)) accept\n");
    EXPECT_EQ(prog, nullptr);
    EXPECT_STREQ(dfilter_error(), "Too many different headers in rules file");
    std::string flags;
    // Flags have a separate table with a larger limit, which 292 names exceed.
    for (int i = 0; i < 292; i++) flags += "setflag(f" + std::to_string(i) + ")\n";
    prog = compile(flags);
    EXPECT_EQ(prog, nullptr);
    EXPECT_STREQ(dfilter_error(), "Too many different flags in rules file");
}

// Rules files that fail as a whole, with the failure text.
struct FailRow {
    std::string rules;
    // Compared as a prefix of the error text, so a row may leave out the tail.
    const char *derr;
};

TEST_F(Compile, FailuresSwitchTheFileOff)
{
    const FailRow rows[] = {
        {"accept fine\nif (inpath(x)) reject y\n", "Cant compile expression on line 2 inpath..."},
        {"if (rexp(subject, \"a{2\")) reject y\n", "Regular expression failed (No right brace found {2) (a{2)"},
        {"if (foo(to)) reject x\n", "Invalid expression on line 1 foo..."},
        {"if (exists to) reject x\n", "Invalid expression braces on line 1 exists..."},
        {"if (match(to x)) reject x\n", "Invalid expression braces on line 1 match..."},
        {"if () reject x\n", "Invalid expression on line 1 )..."},
        {"call\n", "No expression on line 1"},
        {"if (size() >\n", "No expression on line 1"},
        {"if (!\n", "Invalid expression on line 1 (NULL_TOKEN)..."},
        {"$x = a +\n", "dfilter: Missing value after '+' on line 1"},
        {"if (isin(subject, x)) " + std::string(1000, '!') + "\n", "Too many tokens on line 1"},
        {"reject " + std::string(5000, 'x') + " \\\n" + std::string(5000, 'y') + "\n", "Statement too long on line 2"},
        {std::string(10000, 'z') + "\n", "Line 1 too long"},
        {"if (rexp(body, \"" + std::string(600, '(') + "\")) reject x\n",
         "Regular expression failed (r_comp_all stack overflow) ("},
    };
    for (const FailRow &r : rows) {
        mft::messages.clear();
        prog = compile(r.rules);
        EXPECT_EQ(prog, nullptr) << r.rules.substr(0, 60);
        if (prog) dfilter_free(prog);
        prog = nullptr;
        // rfind with position 0 matches at the start or not at all, which makes it a prefix test.
        EXPECT_EQ(std::string(dfilter_error()).rfind(r.derr, 0), 0u) << r.rules.substr(0, 30) << ": " << dfilter_error();
        EXPECT_TRUE(said(r.derr)) << r.derr;
    }
    // Messages are cleared for each row, so this looks at the last one: a bad pattern also names
    // the line and function it stood in.
    EXPECT_TRUE(said("Cant compile expression on line 1 rexp..."));
}

TEST_F(Compile, NoSuchFunctionNamesIt)
{
    EXPECT_EQ(compile("\nif (frob(x)) reject y\n"), nullptr);
    EXPECT_TRUE(said("No such function (frob) on line 2"));
}

TEST_F(Compile, MissingFileSaysWhy)
{
    // Calls dfilter_compile directly, since compile() would first create the file.
    EXPECT_EQ(dfilter_compile(path("absent.rul").c_str()), nullptr);
    EXPECT_EQ(std::string(dfilter_error()), "Can't read (" + path("absent.rul") + ") (No such file or directory)\n");
}

TEST_F(Compile, TraceShowsEachStatement)
{
    // Tracing outlasts a single compile, so it is switched off again before the checks.
    dfilter_trace(1);
    ok("accept " + std::string(60, 'a') + "\nreject b\n");
    dfilter_trace(0);
    // The trace cuts the statement after 55 characters, "accept " and 48 letters, while src below
    // keeps all 7 + 60 = 67.
    EXPECT_TRUE(said("dfilter: Compile accept " + std::string(48, 'a') + "...\n"));
    EXPECT_TRUE(said("dfilter: Compile reject b\n"));
    EXPECT_EQ(lines_of(prog)[0]->src.size(), 67u);
}

TEST_F(Compile, RulesTextIsNeverAFormat)
{
    // The recorder formats with vsnprintf, so rules text passed as the format would have its %s
    // and %n acted on instead of shown.
    std::vector<LINE *> v = ok("%s%n%s\n");
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(said("Invalid statement %s%n%s"));
}

} // namespace
