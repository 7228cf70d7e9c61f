// The configuration file reader: line splitting, comma lists, duplicates,
// unknown keys, includes, domain blocks and vdomain lines, fallbacks, path
// substitution, limits, and the include-flattening copy.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "conf_fixture.h"
#include "ov_conf/ovc_internal.h"

namespace {

// Tests pass a configuration text to read_text, check its result code, then look at the stored
// values through the ovc getters and at the messages through errors() or the captured callbacks.
// The store, the selected domain and the fast switch are shared by the whole process, so TearDown
// puts them back. Domain 0 holds the global settings, and domain blocks and vdomain lines get the
// ids from 1 upwards. The last tests cover ovc_combine, which writes a copy with the includes
// filled in.
struct Reader : ::testing::Test {
    TempDir dir;
    void TearDown() override
    {
        // A failed ASSERT leaves a test early, possibly with the fast switch still on, and later
        // tests would then stop reading after 2000 lines.
        ov_set_nocheck(0);
        ovc_clear();
    }
    std::string errors() const { return ovc_serrors(); }
};

struct ListCase {
    const char *line;
    int key;
    // All values expected for the key, in order; empty when the line should store nothing.
    std::vector<std::string> want;
};

TEST_F(Reader, ValuesBySplittingRule)
{
    // Only comma-list keys are split: "25, 26 ,27" gives three trimmed pieces, while gateway keeps
    // "a,b" as one value. Blanks around a value are dropped, those inside it stay for the keys
    // used here.
    ListCase cases[] = {
        {"smtp_port 25, 26 ,27", M_SMTP_PORT, {"25", "26", "27"}},
        {"tarpit_except a,,b", M_TAREXCEPT, {"a", "", "b"}},
        {"tarpit_except a,b,", M_TAREXCEPT, {"a", "b", ""}}, // the written trailing comma ends an empty piece
        {"gateway a,b", M_GATEWAY, {"a,b"}},
        {"  \tsysadmin   root@x   \t ", M_SYSADMIN, {"root@x"}},
        {"bulletin_from The   Desk", C_BULL_FROM, {"The   Desk"}},
        {"smtp_welcome hello  there", M_SMTPWELCOME, {"hello  there"}},
        {"log_lvl debug", M_LOGLEVEL, {"debug"}},
        {"sysadmin", M_SYSADMIN, {}}, // no value: ignored
    };
    for (auto &c : cases) {
        ASSERT_EQ(read_text(dir, std::string(c.line) + "\n"), 0) << c.line;
        auto got = values(c.key);
        // A key with a default reports that default as one value even when nothing was stored, so
        // it must not count against an empty want.
        if (c.want.empty() && ini[c.key].dflt) got.clear();
        EXPECT_EQ(got, c.want) << c.line;
    }
}

TEST_F(Reader, RepeatedLinesByFlags)
{
    // log_level takes one value, so the first line wins and the second is reported; gateway takes
    // many and keeps both in file order.
    ASSERT_EQ(read_text(dir, "log_level info\nlog_level debug\ngateway a\ngateway b\n"), 0);
    EXPECT_STREQ(ovc_get(M_LOGLEVEL), "info");
    EXPECT_NE(errors().find("Duplicate lines for non  multi setting 0 {log_level=debug} ignored\n"),
              std::string::npos);
    EXPECT_EQ(values(M_GATEWAY), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Reader, UnknownAndSilentKeys)
{
    ASSERT_EQ(read_text(dir, "bogus_key 1\ncorvel_whatever 2\nIMAPD_thing 3\n# comment\n\n   \n"), 0);
    // The comparison is exact because corvel_whatever and IMAPD_thing must be passed over without
    // a message.
    EXPECT_EQ(errors(), "Unknown ini file setting {bogus_key} ignored\n");
}

TEST_F(Reader, ForwardFromIpRangeWithWildcardIsRefused)
{
    // The first line joins a wildcard and a range in one address and is refused. Wildcards alone
    // are fine, so both pieces of the second line are stored.
    ASSERT_EQ(read_text(dir, "forward_from_ip 10.*.1-5.1\nforward_from_ip 10.1.1.1,10.*.*.*\n"), 0);
    EXPECT_NE(errors().find("Invalid forward_from_ip line forward_from_ip"), std::string::npos);
    EXPECT_EQ(values(M_FORWARDIP), (std::vector<std::string>{"10.1.1.1", "10.*.*.*"}));
}

TEST_F(Reader, NumericSettingsThatAreNoNumbers)
{
    struct Case {
        const char *line;
        int key;
        const char *want;    // the value the getter gives afterwards
        const char *warning; // null: taken without a message
    } cases[] = {
        {"max_msgsize notanumber", M_MAXMSG, "2048",
         "Numeric setting max_msgsize {notanumber} is not a number, default 2048 used\n"},
        {"max_msgsize 512", M_MAXMSG, "512", nullptr},
        // The servers read kilobytes as a plain number: a unit would be misread.
        {"max_msgsize 10M", M_MAXMSG, "2048", "Numeric setting max_msgsize {10M} is not a number"},
        {"max_msgsize 1.5", M_MAXMSG, "2048", "Numeric setting max_msgsize {1.5} is not a number"},
        {"tcp_timeout 5m", M_TCPTIMEOUT, "300", "Numeric setting tcp_timeout {5m} is not a number, default 300"},
        {"tcp_timeout -1", M_TCPTIMEOUT, "-1", nullptr},
        {"bin_pfull 0.75", C_BIN_PFULL, "0.75", nullptr}, // its default has a fraction
        {"max_rcvd 12.5", M_MAXRCVD, "30", "Numeric setting max_rcvd {12.5} is not a number"},
        {"max_rcpts many", M_MAXRCPT, "", "Numeric setting max_rcpts {many} is not a number, ignored\n"},
        {"writetofile_default_user -1", M_FILEUID, "-1", nullptr},
        {"user_quota false", M_USER_QUOTA, "false", nullptr}, // a word is its default
        {"robot_defaultuser mail", M_ROBOTDEFUID, "mail", nullptr}, // names are allowed
        {"fromip_max 1 127.0.0.1", M_FROMIP_MAX, "1 127.0.0.1", nullptr}, // a limit and a pattern
        {"max_simultaneous 50%", M_MAXSIMUL, "50%", nullptr},
        {"smtp_port 25, 2525", M_SMTP_PORT, "25", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each row reads a new file into a cleared store: after "max_msgsize 512" the row with 10M
        // must give the default 2048, not the 512 left from before.
        ASSERT_EQ(read_text(dir, std::string(c.line) + "\n"), 0);
        // A refused number reads as the key's default, or as "" for max_rcpts, which has none; its
        // message then says "ignored".
        EXPECT_STREQ(ovc_get(c.key), c.want);
        if (c.warning) {
            EXPECT_NE(errors().find(c.warning), std::string::npos) << errors();
            EXPECT_TRUE(saw(g_err, c.warning)); // reported through the error callback too
        } else {
            // Earlier rows left warnings, so this also relies on each read starting with an empty
            // error text.
            EXPECT_EQ(errors(), "");
        }
    }
    // In a domain block the key keeps no value, so the global one applies.
    ASSERT_EQ(read_text(dir, "tcp_timeout 60\ndomain d.ex\nprefix p\nsuffix d.ex\ndrop_path /d\n"
                             "tcp_timeout soon\nend_domain\n"),
              0);
    // The message names no default here although tcp_timeout has one: domain 1 falls back to the
    // global 60, not to 300.
    EXPECT_NE(errors().find("Numeric setting tcp_timeout {soon} is not a number, ignored\n"), std::string::npos);
    ovc_set_did(1);
    EXPECT_STREQ(ovc_get(M_TCPTIMEOUT), "60");
    ovc_set_did(0);
}

TEST_F(Reader, DomainBlock)
{
    // work_path stands after end_domain, so it must land in the global domain and leave domain 1
    // without a value of its own.
    ASSERT_EQ(read_text(dir, "domain example.com\nprefix x\nsuffix example.com\ndrop_path /m/\n"
                             "end_domain\nwork_path /w\n"),
              0);
    // The first block in the file gets id 1, as 0 is the global domain.
    ovc_set_did(1);
    EXPECT_STREQ(ovc_get_nodefault(D_DOMAIN), "example.com");
    EXPECT_STREQ(ovc_get_nodefault(D_PREFIX), "x");
    EXPECT_STREQ(ovc_get_nodefault(D_SUFFIX), "example.com");
    EXPECT_STREQ(ovc_get_nodefault(M_DROPDIR), "/m/");
    // ovc_get would fall back to the global value; only the nodefault getter shows that the domain
    // holds nothing itself.
    EXPECT_EQ(ovc_get_nodefault(M_WORK), nullptr);
    ovc_set_did(0);
    EXPECT_STREQ(ovc_get(M_WORK), "/w/");
    // A block is also offered as a vdomain line made of prefix, suffix, domain name and drop path,
    // in that order.
    EXPECT_STREQ(ovc_get(M_VDOMAIN), "x example.com example.com /m/");
}

TEST_F(Reader, DomainBlockRequirements)
{
    // Prefix and drop_path are both missing and both are reported, so the check goes on after its
    // first finding.
    EXPECT_EQ(read_text(dir, "domain a.example\nsuffix a\nend_domain\n"), 1);
    EXPECT_NE(errors().find("ovc_read: No value for required setting drop_path in domain a.example"),
              std::string::npos);
    EXPECT_NE(errors().find("ovc_read: Prefix not supplied for domain a.example"), std::string::npos);
    // This block has neither suffix nor to_ip. One of them is enough, as the derived lines in the
    // next test show, but without either no line can be built.
    EXPECT_EQ(read_text(dir, "domain b.example\nprefix p\ndrop_path /d\nend_domain\n"), 1);
    EXPECT_NE(errors().find("Malformed VDOMAIN block within orvane.conf"), std::string::npos);
    EXPECT_EQ(ovc_n(M_VDOMAIN), 0); // counting never stops the program
}

struct VdCase {
    // Settings placed between "domain d.ex, prefix p" and end_domain.
    const char *block;
    std::vector<std::string> lines;
};

TEST_F(Reader, DerivedVdomainLines)
{
    // Lines go through the names, first the domain itself and then its aliases, and for each name
    // give the suffix before to_ip. Two addresses and three names make six lines in the first
    // case. In the second, suffix and to_ip are equal and count once, which leaves three. In the
    // third, the blank piece between the commas becomes blank_alias instead of vanishing.
    VdCase cases[] = {
        {"suffix s.ex\nto_ip 10.0.0.1\nalias a1\nalias a2\ndrop_path /d\n",
         {"p s.ex d.ex /d/", "p 10.0.0.1 d.ex /d/", "p s.ex a1 /d/", "p 10.0.0.1 a1 /d/", "p s.ex a2 /d/",
          "p 10.0.0.1 a2 /d/"}},
        {"suffix same\nto_ip same\nalias a1,a2\ndrop_path /d\n", {"p same d.ex /d/", "p same a1 /d/", "p same a2 /d/"}},
        {"to_ip 10.0.0.2\nalias a1, ,a2\ndrop_path /d\n",
         {"p 10.0.0.2 d.ex /d/", "p 10.0.0.2 a1 /d/", "p 10.0.0.2 blank_alias /d/", "p 10.0.0.2 a2 /d/"}},
    };
    for (auto &c : cases) {
        ASSERT_EQ(read_text(dir, std::string("domain d.ex\nprefix p\n") + c.block + "end_domain\n"), 0) << c.block;
        // The count is checked apart from the values, since a loop that runs up to ovc_n relies on
        // the two agreeing.
        EXPECT_EQ(ovc_n(M_VDOMAIN), (int)c.lines.size()) << c.block;
        EXPECT_EQ(values(M_VDOMAIN), c.lines) << c.block;
    }
}

TEST_F(Reader, OneLineVdomainEntries)
{
    // "p s" names no domain, so it is skipped and takes up no entry. The last block has no
    // end_domain and is closed by the end of the file.
    ASSERT_EQ(read_text(dir, "vdomain p s example.org\nvdomain p2 10.1.1.1 other.org /drops\nvdomain p s\n"
                             "domain third.org\nprefix q\nsuffix t\ndrop_path /t\n"),
              0);
    EXPECT_NE(errors().find("vdomain line (no domain) ignored = p s\n"), std::string::npos);
    // Without a drop path the line keeps the blank after the domain, hence "p s example.org ".
    EXPECT_EQ(values(M_VDOMAIN),
              (std::vector<std::string>{"p s example.org ", "p2 10.1.1.1 other.org /drops/", "q t third.org /t/"}));
    ovc_set_did(1);
    // The missing drop path is stored as an empty value, not left null, so the global drop_path
    // does not show through for this domain.
    EXPECT_STREQ(ovc_get_nodefault(M_DROPDIR), "");
    // The second word of a one-line entry is stored as D_TO_IP, even when it is no address.
    EXPECT_STREQ(ovc_get_nodefault(D_TO_IP), "s");
    ovc_set_did(0);
    EXPECT_EQ(ovc_get_did(), 0); // the reader leaves the global domain selected
}

TEST_F(Reader, DomainArraysGrowPastTheFirstHundred)
{
    // A fresh store accepts domain ids only up to 99, so 250 entries force the arrays to grow
    // while reading.
    std::string text;
    for (int i = 1; i <= 250; i++) text += "vdomain p" + std::to_string(i) + " s d" + std::to_string(i) + ".ex /m\n";
    ASSERT_EQ(read_text(dir, text), 0);
    EXPECT_EQ(ovc_n(M_VDOMAIN), 250);
    // List positions count from 0 and domain ids from 1, so position 249 is the entry of domain
    // 250.
    EXPECT_STREQ(ovc_getn(M_VDOMAIN, 249), "p250 s d250.ex /m/");
    EXPECT_EQ(ovc_find_did(D_DOMAIN, "d230.ex"), 230);
    // Id 230 can be selected only because the limit on ids grew along with the arrays.
    ASSERT_EQ(ovc_set_did(230), 1);
    EXPECT_STREQ(ovc_get(D_PREFIX), "p230");
    ovc_set_did(0);
}

TEST_F(Reader, TooManyVirtualDomains)
{
    // Three entries come before max_vdomain and are taken under the default limit of 2048; the
    // read fails only with 2 in force.
    EXPECT_EQ(read_text(dir, "vdomain a b c\nvdomain a b d\nvdomain a b e\nmax_vdomain 2\nvdomain a b f\n"), -1);
    EXPECT_NE(errors().find("The current setting is 2, but more"), std::string::npos);
    // This hint goes with the default limit: it is absent when the file has set its own and
    // present in the 2048 case below.
    EXPECT_EQ(errors().find("Note that if you have"), std::string::npos);
    std::string many;
    // 2049 entries are one more than the default limit allows.
    for (int i = 0; i < 2049; i++) many += "vdomain p s d" + std::to_string(i) + ".ex\n";
    many += "sysadmin never@read\n";
    EXPECT_EQ(read_text(dir, many), -1);
    EXPECT_NE(errors().find("The current setting is 2048, but more virtual domains than that are specified in "
                            "the conf file.  Note that if you have specified a max_vdomain line"),
              std::string::npos);
    // Passing the limit ends the read at once, so the sysadmin line after the entries is never
    // stored.
    EXPECT_STREQ(ovc_get(M_SYSADMIN), "");
}

TEST_F(Reader, FallbacksAndPathSubstitution)
{
    // Only work_path is given, so the values below show what the other keys take from it, directly
    // or through a further key.
    ASSERT_EQ(read_text(dir, "work_path /w\n"), 0);
    EXPECT_STREQ(ovc_get(M_LOGPATH), "/w/");
    EXPECT_STREQ(ovc_get(C_STATS_PATH), "/w/");
    EXPECT_STREQ(ovc_get(M_RECENT_DIRECTORY), "/w/");
    EXPECT_STREQ(ovc_get(M_BOMBDIR), "/w/");
    // Here the fallback supplies only the directory, and the file name is set behind it.
    EXPECT_STREQ(ovc_get(C_USERS_FILE), "/w/users.idx");
    EXPECT_STREQ(ovc_get(C_BULL_PATH), "/w/bulletins/");
    EXPECT_STREQ(ovc_get(C_SLV_PROCESS), "/usr/local/orvane/vassel");
    EXPECT_STREQ(ovc_get(C_BIN_PATH), "./mail/"); // from drop_path's default
    EXPECT_FALSE(ovc_true(C_USE_DROP_DIR)); // "./mail" is not the unstripped default "./mail/"
    EXPECT_STREQ(ovc_get(C_PELMO_HOST), "127.0.0.1"); // host_domain's default
    EXPECT_STREQ(ovc_get(M_RETRIES), "24");            // max_retrytime's default

    ASSERT_EQ(read_text(dir, "log_path /l/\nbin_path /b\nhost_domain mail.ex\nusers_file /u/x.idx\npelmo_path /opt/o\n"),
              0);
    // stats_path takes log_path first and reached work_path above only because log_path was not
    // set.
    EXPECT_STREQ(ovc_get(C_STATS_PATH), "/l/");
    // The fallback runs one way: setting log_path leaves work_path at its own default.
    EXPECT_STREQ(ovc_get(M_WORK), "./work/");
    // A users_file given in the file is used as written, with no directory put in front.
    EXPECT_STREQ(ovc_get(C_USERS_FILE), "/u/x.idx");
    EXPECT_STREQ(ovc_get(C_SLV_PROCESS), "/opt/o/vassel");
    EXPECT_STREQ(ovc_get(C_PELMO_HOST), "mail.ex");
    EXPECT_STREQ(ovc_get(M_DOMAIN), "mail.ex");
    EXPECT_FALSE(ovc_true(C_USE_DROP_DIR));

    ASSERT_EQ(read_text(dir, "drop_path /d\n"), 0);
    EXPECT_STREQ(ovc_get(C_BIN_PATH), "/d/");
    // bin_path is not set and takes drop_path's value, so the two agree and the switch turns on;
    // above, an explicit /b kept it off.
    EXPECT_TRUE(ovc_true(C_USE_DROP_DIR));

    // host_domain is copied into pelmo_host, but the copy must not overwrite a value that an
    // earlier line gave.
    ASSERT_EQ(read_text(dir, "pelmo_host pop.ex\nhost_domain mail.ex\n"), 0);
    EXPECT_STREQ(ovc_get(C_PELMO_HOST), "pop.ex");
    // a pelmo_host line after host_domain replaces the copy, without a
    // duplicate message; a second pelmo_host line is a duplicate
    ASSERT_EQ(read_text(dir, "host_domain mail.ex\npelmo_host pop.ex\n"), 0);
    EXPECT_STREQ(ovc_get(C_PELMO_HOST), "pop.ex");
    EXPECT_STREQ(ovc_get(M_DOMAIN), "mail.ex");
    EXPECT_STREQ(ovc_serrors(), "");
    ASSERT_EQ(read_text(dir, "host_domain mail.ex\npelmo_host pop.ex\npelmo_host pop2.ex\n"), 0);
    EXPECT_STREQ(ovc_get(C_PELMO_HOST), "pop.ex");
    EXPECT_NE(std::string(ovc_serrors()).find("Duplicate lines for non  multi setting 0 {pelmo_host=pop2.ex}"),
              std::string::npos);
}

TEST_F(Reader, Includes)
{
    // main -> inc1 -> ... -> inc10 -> inc11: levels 1..10 are read, the eleventh is refused.
    for (int i = 1; i <= 11; i++) {
        // inc11 names an inc12 that is never written, which goes unnoticed because inc11 itself is
        // not opened.
        std::string next = dir.path + "/inc" + std::to_string(i + 1) + ".conf";
        dir.write("inc" + std::to_string(i) + ".conf",
                  "gateway g" + std::to_string(i) + "\n#include " + next + "\n");
    }
    // The directive is accepted in capitals too, and neither a missing include nor one nested too
    // deep makes the read fail.
    ASSERT_EQ(read_text(dir, "#INCLUDE " + dir.path + "/inc1.conf\ngateway main\n#include /nonexistent/x.conf\n"), 0);
    auto got = values(M_GATEWAY);
    ASSERT_EQ(got.size(), 11u);
    // An included file is read at the place of its directive, so its values come before those of
    // the lines that follow in the main file.
    EXPECT_EQ(got.front(), "g1");
    EXPECT_EQ(got[9], "g10");
    EXPECT_EQ(got.back(), "main");
    EXPECT_NE(errors().find("Include level too deep 10 ignoring include file " + dir.path + "/inc11.conf"),
              std::string::npos);
    EXPECT_NE(errors().find("ovc_readn: Can't open orvane.conf include file /nonexistent/x.conf"), std::string::npos);
    EXPECT_TRUE(saw(g_info, "Opening lvl 1 include file " + dir.path + "/inc1.conf"));
    EXPECT_TRUE(saw(g_info, "Include file lvl 1 finished"));
}

TEST_F(Reader, IncludedFileContinuesTheDomainBlock)
{
    // The block is opened in the main file, filled by the include and closed in the main file
    // again, so the open domain has to carry over both changes of file.
    std::string inc = dir.write("dom.conf", "prefix p\nsuffix s\ndrop_path /d\n");
    ASSERT_EQ(read_text(dir, "domain d.ex\n#include " + inc + "\nend_domain\nsysadmin a@b\n"), 0);
    EXPECT_EQ(values(M_VDOMAIN), (std::vector<std::string>{"p s d.ex /d/"}));
    EXPECT_STREQ(ovc_get(M_SYSADMIN), "a@b");
}

TEST_F(Reader, LongAndUnterminatedLines)
{
    std::string longline = "gateway " + std::string(3000, 'x') + " tail\nsysadmin ok\n";
    ASSERT_EQ(read_text(dir, longline + "work_path /last"), 0); // last line has no newline
    auto g = values(M_GATEWAY);
    ASSERT_EQ(g.size(), 1u);
    // The line is cut to 1995 characters, of which "gateway " takes 8, leaving 1987 of the 3000 x.
    EXPECT_EQ(g[0].size(), 1995u - 8u);
    EXPECT_NE(errors().find("ovc_read: ini line truncated {gateway xxx"), std::string::npos);
    EXPECT_EQ(errors().find("Unknown ini file setting"), std::string::npos); // the rest is not a new line
    EXPECT_STREQ(ovc_get(M_SYSADMIN), "ok");
    EXPECT_STREQ(ovc_get(M_WORK), "/last/");
    EXPECT_TRUE(saw(g_dbg, "ovc_read: missing \\n added to ini line {work_path /last"));
}

TEST_F(Reader, FastModeStopsAfter2000Lines)
{
    std::string text;
    for (int i = 0; i < 2500; i++) text += "gateway g" + std::to_string(i) + "\n";
    ov_set_nocheck(1);
    // The notice about stopping early goes to standard output, not to the message callbacks, so it
    // is caught there.
    testing::internal::CaptureStdout();
    // Stopping after 2000 lines is no failure, so the result is still 0.
    ASSERT_EQ(read_text(dir, text), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ovc_n(M_GATEWAY), 2000);
    EXPECT_NE(out.find("-fast so not reading rest of config file"), std::string::npos);
    ov_set_nocheck(0);
    ASSERT_EQ(read_text(dir, text), 0);
    EXPECT_EQ(ovc_n(M_GATEWAY), 2500);
}

TEST_F(Reader, MissingMainFile)
{
    // read_text is not used here, so the test clears the store and starts the message capture
    // itself.
    ovc_clear();
    conf_capture();
    EXPECT_EQ(ovc_read((dir.path + "/none.conf").c_str()), 1);
    EXPECT_TRUE(saw(g_err, "ovc_readn: Can't open config file " + dir.path + "/none.conf"));
    // Even a failed read leaves a working store with defaults; after ovc_clear alone this would be
    // "".
    EXPECT_STREQ(ovc_get(M_SMTP_PORT), "25");
}

TEST_F(Reader, CombineFlattensIncludes)
{
    // The files are written innermost first, as each text needs the path of the file it includes.
    std::string inc2 = dir.write("b.conf", "b1\n");
    std::string inc1 = dir.write("a.conf", "a1\n#include " + inc2 + "\na2\n");
    std::string main = dir.write("m.conf", "m1\n#include " + inc1 + "\n#INCLUDE kept\nm2\n");
    std::string out = dir.path + "/flat.conf";
    ovc_clear();
    conf_capture();
    // 0 means there is more to copy, so the call is repeated; 1 means finished and -1 means
    // failure.
    int rc;
    int calls = 0;
    while ((rc = ovc_combine(out.c_str(), main.c_str(), 5)) == 0) calls++;
    ASSERT_EQ(rc, 1);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    // Each #include line gives way to the lines of its file, at both levels, while the line in
    // capitals is copied as plain text.
    EXPECT_EQ(ss.str(), "m1\na1\nb1\na2\n#INCLUDE kept\nm2\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask drops the file-type bits in st_mode; what remains must give access to the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ovc_combine(out.c_str(), (dir.path + "/missing").c_str(), 5), -1);
    EXPECT_NE(errors().find("ovc_combine: Can't open input file"), std::string::npos);
}

// The flat copy must read back as the configuration it was made from.
struct FlatCase {
    const char *what;
    std::string main; // "@INC@" stands for the include file's path
    // Content of the include file, written for each case even when main does not include it.
    std::string inc;
    std::string want; // the flat copy
};

TEST_F(Reader, CombineCopyReadsBackTheSame)
{
    const std::string tail = "sysadmin b@x\n";
    // The first case needs an added newline, or the copy would read "gateway asysadmin b@x". The
    // NUL case passes the length 12 because a plain literal would end at the NUL. In the long line
    // the include text starts after 1998 characters, beyond the reader's cut at 1995, and must not
    // be taken for a directive. In the last case \v belongs to the name, so no such file exists
    // and the line simply drops out.
    FlatCase cases[] = {
        {"included file without a final newline", "#include @INC@\n" + tail, "gateway a", "gateway a\n" + tail},
        {"NUL byte inside a line", std::string("gateway a\0z\n", 12) + tail, "",
         std::string("gateway a\0z\n", 12) + tail},
        {"include text inside a long line", "gateway " + std::string(1990, 'x') + "#include @INC@\n" + tail,
         "gateway a\n", "gateway " + std::string(1990, 'x') + "#include @INC@\n" + tail},
        {"rest of an over-long include line", "#include @INC@ " + std::string(2000, 'y') + "\n" + tail,
         "gateway a\n", "gateway a\n" + tail},
        {"name ended only by a blank or a tab", "#include @INC@\vx\n" + tail, "gateway a\n", tail},
    };
    std::string inc = dir.path + "/inc.conf", out = dir.path + "/flat.conf";
    auto subst = [&](std::string t) {
        // Replaces every marker, 5 being the length of "@INC@"; it ends because the path put in
        // does not contain the marker.
        for (size_t at; (at = t.find("@INC@")) != std::string::npos;) t.replace(at, 5, inc);
        return t;
    };
    // The values a read of the file gives for the keys the cases use.
    auto read_back = [&](const std::string &file) {
        ovc_clear();
        ovc_read(file.c_str());
        std::vector<std::string> v = values(M_GATEWAY);
        // The sysadmin line closes each case, so a tail lost or joined to the line before shows up
        // here.
        v.push_back(ovc_get(M_SYSADMIN));
        return v;
    };
    for (auto &c : cases) {
        dir.write("inc.conf", c.inc);
        std::string main = dir.write("m.conf", subst(c.main));
        ovc_clear();
        int rc;
        while ((rc = ovc_combine(out.c_str(), main.c_str(), 5)) == 0) {}
        ASSERT_EQ(rc, 1) << c.what;
        std::ifstream f(out);
        std::stringstream ss;
        ss << f.rdbuf();
        // The marker is replaced in want as well, because a line copied as text still contains the
        // path.
        EXPECT_EQ(ss.str(), subst(c.want)) << c.what;
        // The expected values come from reading main itself, so the copy is held to the reader's
        // own view of the file.
        EXPECT_EQ(read_back(out), read_back(main)) << c.what;
    }
}

TEST_F(Reader, CombineWorksInSlices)
{
    std::string main = dir.write("m.conf", "x\ny\n");
    std::string out = dir.path + "/flat.conf";
    EXPECT_EQ(ovc_combine(out.c_str(), main.c_str(), -1), 0); // a negative budget stops after each line
    EXPECT_EQ(ovc_combine(nullptr, nullptr, -1), 0);           // continues the same copy
    // The two lines took one call each; the third call finds the end of the input and reports that
    // the copy is finished.
    EXPECT_EQ(ovc_combine(nullptr, nullptr, -1), 1);
}

} // namespace
