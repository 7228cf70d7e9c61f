// Unit tests of the list mail road: header reading with its bounce and
// loop tests, the drop takeover and split, access rules, the post as
// distributed, the per-copy text with footers, templates and language
// files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "ls_fixture.h"
#include "l_mail.h"

namespace {

// Runs list posts through the mail road on real files under a test directory and checks what comes
// out. A test loads a list configuration, writes a drop, a message or a template, calls a stage of
// the road and then looks at its result, the files left behind or the log. The stages share the
// global msg: header reading fills it, while the access and post tests set its approval flags by
// hand in place of that step. SetUp therefore clears msg, the template variables and the language
// before a test starts.
class Road : public ListTree {
protected:
    // The base SetUp has to run first because root is used right after it. The resets that follow
    // clear process-wide state, so a language or variable set by an earlier test in the same
    // process does not reach this one.
    void SetUp() override
    {
        ListTree::SetUp();
        lang_init();
        tpl_var_free();
        msg = MsgState{};
        ini_set(I_HOST_DOMAIN, "d.example");
        ini_set(I_DROP_PATH, root + "/drop");
        mkdir((root + "/drop").c_str(), 0700);
        ini_set(I_SMTP_HOST, "127.0.0.1:1");  // nothing listens: replies fail fast
        // Several tests search the log for text, so the level is opened to debug; at info the dmsg
        // lines would be left out.
        log_set("debug");
    }
    // Uses one fixed file name, so a second call overwrites the text of the first. The caller
    // closes the returned stream.
    FILE *text_file(const std::string &text)
    {
        put("m.txt", text);
        return fopen((root + "/m.txt").c_str(), "r");
    }
    // The case texts lack a final newline; the one added here ends their last header. What
    // process_headers finds is left in the global msg for the caller to check. A failed ASSERT
    // leaves this helper but not the test that called it.
    void headers(List *l, const std::string &text)
    {
        FILE *f = text_file(text + "\nbody\n");
        ASSERT_NE(f, nullptr);
        process_headers(l, f);
        fclose(f);
    }
    std::string log() { return get("corvel.log"); }
};

TEST_F(Road, HeaderBounceAndLoopTests)
{
    // An option belongs to the list line above it, so skip_mailer_check applies to mods and talk
    // keeps the check.
    load("list talk\nlist mods\nskip_mailer_check true\n");
    // user is the address expected in msg.h_user, which is filled in for bounces too. The
    // postmaster pair shows that this sender alone is not enough: the status report subject makes
    // the bounce, while an ordinary question passes.
    struct Case {
        const char *head;
        bool bounce;
        const char *user;
    } cases[] = {
        {"From: A <a@x.example>\nSubject: hi", false, "a@x.example"},
        {"From: a@x.example\nReturn-Path: <>", true, "a@x.example"},
        {"From: a@x.example\nX-Mailing-List: other@d.example\nX-Mailing-List: talk@d.example", true,
         "a@x.example"},  // any of them naming the list
        {"From: a@x.example\nX-Mailing-List: other@d.example", false, "a@x.example"},
        {"From: list-request@x.example", true, "list-request@x.example"},
        {"From: MAILER-DAEMON@x.example", true, "MAILER-DAEMON@x.example"},
        {"From: postmaster@x.example\nSubject: Mail Status report", true, "postmaster@x.example"},
        {"From: postmaster@x.example\nSubject: question", false, "postmaster@x.example"},
        // Identity: Resent-From wins over From; Reply-To never counts.
        {"From: a@x.example\nReply-To: boss@x.example", false, "a@x.example"},
        {"From: a@x.example\nResent-From: <r@x.example>\nReply-To: boss@x.example", false,
         "r@x.example"},
    };
    List *talk = list_find_name("talk");
    // msg is not reset between cases, so the fourth one, expected false right after a true, also
    // shows that process_headers clears the flag left by the message before.
    for (const Case &c : cases) {
        headers(talk, c.head);
        EXPECT_EQ(msg.isbounce, c.bounce) << c.head;
        EXPECT_EQ(msg.h_user, c.user) << c.head;
    }
    // The same sender was a bounce at talk in the table above; here the list's skip_mailer_check
    // lets it through.
    headers(list_find_name("mods"), "From: MAILER-DAEMON@x.example");
    EXPECT_FALSE(msg.isbounce);
    // This option is global, not per list: with it on, the list-request sender that talk took for
    // a bounce above is accepted.
    ini_set(I_ACCEPT_FROM_REQUEST, "true");
    headers(talk, "From: list-request@x.example");
    EXPECT_FALSE(msg.isbounce);
}

TEST_F(Road, TakeoverSplitsOnlyAtRealFromLines)
{
    // The drop below holds two lines that must not split it: a From line among the first message's
    // headers and a quoted one in its body. Splitting at the first would part subject one from its
    // null Return-Path. The second message follows a body line with no blank line between and must
    // still be split off.
    load("list talk\n");
    List *l = list_find_name("talk");
    std::string drop = list_drop(l, "");
    // Three bounces (null Return-Path): each one is logged with its subject.
    put("drop/talk",
        "From a@x Mon\nReturn-Path: <>\nFrom someone in the header\nSubject: one\n\nbody\n"
        ">From quoted\n"
        "From b@x Mon\nReturn-Path: <>\nSubject: two\n\nbody\n"
        "From c@x Mon\nReturn-Path: <>\nSubject: three\n\nlast\n");
    // Bounces are logged and not distributed, so the run ends well although no SMTP server
    // listens.
    EXPECT_EQ(scan_drop(l, "", M_LIST), SEND_OK);
    std::string lg = log();
    size_t a = lg.find("bounce () (one)"), b = lg.find("(two)"), c = lg.find("(three)");
    ASSERT_NE(a, std::string::npos) << lg;
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    // Rising positions in the log show that the messages were taken in file order.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // After a complete run the drop, its working copy and the position file are gone; what remains
    // is the numbered backup.
    EXPECT_FALSE(file_exists(drop));
    EXPECT_FALSE(file_exists(drop + ".old"));
    EXPECT_FALSE(file_exists(drop + ".old.pos"));
    EXPECT_NE(get("drop/talk.old_b1").find("Subject: three"), std::string::npos);  // the backup
    // An empty drop is left alone with its reason.
    put("drop/talk", "");
    // An empty name returned by drop_rename means that nothing was taken over, and why then tells
    // the reason.
    std::string why;
    EXPECT_EQ(drop_rename(drop, why), "");
    EXPECT_EQ(why, "File is empty");
    // A drop the writer holds locked stays where it is, with use_flock at
    // its default (a configuration file that does not name it).
    put("drop/talk", "From a@x\n\n");
    put("c.conf", "corvel_path " + root + "\ndrop_path " + root + "/drop\nhost_domain d.example\n");
    // The file restates the paths the test relies on, because the loaded options are released
    // before it is read.
    ini_free();
    ASSERT_EQ(ini_read(root + "/c.conf"), 1);
    // A flock lock belongs to the open file, not to the process, so this second open of the drop
    // conflicts with the one made by drop_rename even though both are in the same process.
    int held = open(drop.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(drop_rename(drop, why), "");
    // 38 characters reach up to and including the blank after "written"; the rest of the message
    // is left open.
    EXPECT_EQ(why.substr(0, 38), "Cant lock file, must be being written ");
    // Closing the descriptor gives up the lock, so the next call can rename the drop.
    close(held);
    EXPECT_EQ(drop_rename(drop, why), drop + ".old");
    unlink((drop + ".old").c_str());
    // A copy left by an earlier run is taken up first, unlocked.
    put("drop/talk.old", "From a@x\n\n");
    // The drop itself was renamed away above, so the name returned here can come only from the
    // leftover copy.
    EXPECT_EQ(drop_rename(drop, why), drop + ".old");
}

// The first message is a bounce and is finished without a delivery; the second is a real post that
// fails at the dead SMTP host. The working copy must then stay, with a position file that points
// at the failed post, so a retry does not repeat what is done.
TEST_F(Road, FailedDeliveryKeepsTheDropAtItsMessage)
{
    load("list talk\n");
    List *l = list_find_name("talk");
    // The list has no access_post option, so a sender must be a member; without this entry the
    // second post would be refused before any delivery.
    put("talk/users.lst", "u:m1@x\tf:\tp:\tt:0\n");
    put("drop/talk", "From a@x\nReturn-Path: <>\nSubject: one\n\nbody\n"
                "From m1@x\nFrom: m1@x\nSubject: two\n\nbody\n");
    EXPECT_EQ(scan_drop(l, "", M_LIST), SEND_RETRY);  // no SMTP server
    std::string old = list_drop(l, "") + ".old";
    ASSERT_TRUE(file_exists(old));
    long off = 0;
    int served = -1;
    FILE *f = fopen((old + ".pos").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The position file holds two numbers: the byte offset of the message to resume at and the
    // number already served of it.
    ASSERT_EQ(fscanf(f, "%ld %d", &off, &served), 2);
    fclose(f);
    // The first message is 9 + 16 + 13 + 1 + 5 = 44 bytes long, so the offset is 44, the start of
    // the second From line. The 11 characters compared reach one past that line, into the From:
    // header.
    EXPECT_EQ(get("drop/talk.old").substr(size_t(off), 11), "From m1@x\nF");
    EXPECT_EQ(served, 0);
    // The next attempt starts at that message: the bounce is not seen again.
    unlink((root + "/corvel.log").c_str());
    EXPECT_EQ(scan_drop(l, "", M_LIST), SEND_RETRY);
    EXPECT_EQ(log().find("(one)"), std::string::npos);
}

TEST_F(Road, AccessRules)
{
    // talk sets no access option and so shows the defaults: members may post and anyone may join.
    load("list talk\nlist open\naccess_post anyone\naccess_join noone\n"
         "list pats\naccess_post *@good.example,!bad@good.example\n"
         "list mod\naccess_post moderator\nmoderator boss@x, other@x\n"
         "list pw\naccess_post password\nlist blocked\naccess_post anyone\naccess_block *@spam.example\n");
    // t:0 is an active member and t:2 a disabled one, who is refused with a reason of his own
    // rather than as a stranger.
    put("talk/users.lst", "u:m@x\tf:\tp:\tt:0\nu:off@x\tf:\tp:c\tt:2\n");
    // forward tells whether a refused request goes on to a moderator, as for the mod and pw lists.
    // The blocked list refuses without a reason: access_block wins over access_post anyone, and
    // the text stays empty.
    struct Case {
        const char *list, *who;
        int action, allowed, forward;
        const char *reason;
    } cases[] = {
        {"talk", "m@x", A_POST, 1, 0, ""},
        {"talk", "M@X", A_POST, 1, 0, ""},
        {"talk", "z@y", A_POST, 0, 0, "z@y is not a member of the list"},
        {"talk", "off@x", A_POST, 0, 0,
         "off@x is currently disabled so cannot post, possibly you have not responded to the "
         "cookie yet"},
        {"talk", "z@y", A_JOIN, 1, 0, ""},
        {"open", "z@y", A_POST, 1, 0, ""},
        {"open", "z@y", A_JOIN, 0, 0, "this action is not allowed on this group by anyone"},
        {"pats", "a@good.example", A_POST, 1, 0, ""},
        {"pats", "bad@good.example", A_POST, 0, 0,
         "bad@good.example does not match the access rules for this action"},
        {"mod", "other@x", A_POST, 1, 0, ""},
        {"mod", "m@x", A_POST, 0, 1, "m@x is not a list moderator"},
        {"pw", "boss@x", A_POST, 0, 1, "boss@x does not match the access rules for this action"},
        {"blocked", "x@spam.example", A_POST, 0, 0, ""},
    };
    for (const Case &c : cases) {
        // Starting from a nonempty text proves that access_test clears the reason where it has
        // none to give.
        std::string reason = "stale";
        List *l = list_find_name(c.list);
        EXPECT_EQ(access_test(l, c.who, c.action, reason), c.allowed) << c.list << " " << c.who;
        EXPECT_EQ(reason, c.reason) << c.list << " " << c.who;
        EXPECT_EQ(access_forward(l, c.who, c.action), c.forward) << c.list << " " << c.who;
    }
    // Approval is read from the global msg, not passed in. It opens the password list to a
    // stranger, and a post that is allowed is no longer forwarded.
    msg.isapproved = true;
    std::string reason;
    EXPECT_EQ(access_test(list_find_name("pw"), "z@y", A_POST, reason), 1);
    EXPECT_EQ(access_forward(list_find_name("pw"), "z@y", A_POST), 0);
}

// Follows one post through three lists. Return-Path and Received get an X- prefix, the approval
// header is dropped, and the list's own headers go after the original ones, before the blank line.
// Reply-To is kept with reply_to_user true; otherwise it is renamed, and the list address or the
// configured address takes its place.
TEST_F(Road, PostAsDistributed)
{
    load("list talk\nsubject_prefix [talk]\npassword Pw1\n"
         "list keep\nreply_to_user true\nlist other\nreply_to_user boss@x.example\n");
    const char *post =
        "Return-Path: <a@x>\nReceived: by relay\nReply-To: a@x\nX-CORVEL-Approved: pw1\n"
        "Subject: hello\n\napproved PW1\nkept line pw1 here\n";
    // For talk the password matches in any case: the line "approved PW1" goes, and pw1 inside
    // another line becomes three blanks, which with the two around it gives the five in the
    // expected text.
    struct Case {
        const char *list;
        bool approve_line;
        const char *want;
    } cases[] = {
        {"talk", true,
         "X-Return-Path: <a@x>\nX-Received: by relay\nX-Reply-To: a@x\nSubject: [talk] hello\n"
         "X-Mailing-List: talk@d.example\nReply-To: talk@d.example\n\nkept line     here\n"},
        {"keep", false,
         "X-Return-Path: <a@x>\nX-Received: by relay\nReply-To: a@x\nSubject: hello\n"
         "X-Mailing-List: keep@d.example\n\napproved PW1\nkept line pw1 here\n"},
        {"other", false,
         "X-Return-Path: <a@x>\nX-Received: by relay\nX-Reply-To: a@x\nSubject: hello\n"
         "X-Mailing-List: other@d.example\nReply-To: <boss@x.example>\n\napproved PW1\n"
         "kept line pw1 here\n"},
    };
    for (const Case &c : cases) {
        // post_prepare takes this from the global msg, so it has to be set before the call.
        msg.remove_approve = c.approve_line;
        FILE *f = text_file(post);
        std::string out;
        post_prepare(list_find_name(c.list), f, out);
        fclose(f);
        EXPECT_EQ(out, c.want) << c.list;
    }
    // A subject that holds the prefix already stays as it is.
    msg.remove_approve = false;
    FILE *f = text_file("Subject: Re: [talk] hello\n\nx\n");
    std::string out;
    post_prepare(list_find_name("talk"), f, out);
    fclose(f);
    // The 26 characters are the whole subject line with its newline, so a second prefix would
    // show.
    EXPECT_EQ(out.substr(0, 26), "Subject: Re: [talk] hello\n");
}

TEST_F(Road, CopyTextFootersAndHeaders)
{
    load("list talk\nfooter foot.txt\nfooter_html hfoot.txt\nto_user true\n");
    List *l = list_find_name("talk");
    // The second line starts with a dot to test SMTP dot stuffing: in the finished copy it has to
    // begin with two dots, as a single one at the start of a line is special to the server.
    put("talk/foot.txt", "--\n.for ||list_member|| of ||list_name||\n");
    put("talk/hfoot.txt", "<p>footer</p>\n");
    // Gives ||list_name|| its value before any copy is made. ||list_member|| changes with the
    // recipient passed to copy_text, as the m1 and m2 copies show.
    set_template_variables(l);
    std::string post =
        "To: someone@else\nSubject: s\nContent-Type: multipart/alternative; boundary=\"BB\"\n\n"
        "--BB\nContent-Type: text/plain\n\nplain\n--BB\nContent-Type: text/html\n\n<p>hi</p>\n"
        "--BB--\n";
    // The original To gives way to the recipient because of to_user, and line ends become CRLF.
    // The HTML footer goes inside the HTML part, before the closing boundary, while the plain
    // footer follows the last boundary.
    std::string c = copy_text(post, l, "m1@x", false);
    EXPECT_EQ(c,
              "Subject: s\r\nContent-Type: multipart/alternative; boundary=\"BB\"\r\n"
              "X-listMember: m1@x [talk-request]\r\nTo: m1@x\r\n\r\n--BB\r\n"
              "Content-Type: text/plain\r\n\r\nplain\r\n--BB\r\nContent-Type: text/html\r\n\r\n"
              "<p>hi</p>\r\n<p>footer</p>\r\n--BB--\r\n--\r\n..for m1@x of talk\r\n");
    // Fast mode adds no per-recipient header.
    std::string fast = copy_text("Subject: s\n\nbody\n", l, "m2@x", true);
    EXPECT_EQ(fast.find("X-listMember"), std::string::npos);
    EXPECT_NE(fast.find("..for m2@x of talk"), std::string::npos);
}

// Two functions share one set of variables but know different markers: tpl_var_replace expands
// double bars, tpl_replace_vars double percent signs, and both leave the other's marker alone. An
// unknown name becomes empty text, and an unclosed pair of bars comes out as a single bar.
TEST_F(Road, TemplateVariables)
{
    tpl_var_add("a", "1");
    tpl_var_add("v", "%%a%%");
    struct Case {
        const char *in, *bars, *percents;
    } cases[] = {
        {"x ||a|| y", "x 1 y", "x ||a|| y"},
        {"%%a%% and %%none%%.", "%%a%% and %%none%%.", "1 and ."},
        {"%%v%%", "%%v%%", "%%a%%"},  // a value is not expanded again
        {"open ||a", "open |a", "open ||a"},
        {"||none||", "", "||none||"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tpl_var_replace(c.in), c.bars) << c.in;
        EXPECT_EQ(tpl_replace_vars(c.in), c.percents) << c.in;
    }
}

TEST_F(Road, ResponseFiles)
{
    load("list talk\n");
    List *l = list_find_name("talk");
    // A leading dash says that the template brings its own headers: the dash is removed, From is
    // kept, and the missing Subject and To are added before the blank line.
    put("talk/join.tpl", "-From: %%list_address%%\n\nWelcome to %%list_name%%.\n");
    put("plain.tpl", "Just text\n");
    std::string out;
    ASSERT_TRUE(respond_text(l, "new@x", "join.tpl", out));
    EXPECT_EQ(out, "From: talk@d.example\nSubject: CORVEL: Response\nTo: new@x\n\nWelcome to talk.\n");
    ASSERT_TRUE(respond_text(l, "new@x", "plain.tpl", out));  // the master copy
    EXPECT_EQ(out,
              "Subject: CORVEL: Response\nFrom: talk-request@d.example\nTo: new@x\nJust text\n");
    // Found neither in the list's directory nor among the master copies, the template yields
    // false.
    EXPECT_FALSE(respond_text(l, "new@x", "missing.tpl", out));
}

TEST_F(Road, FooterCacheSeesChanges)
{
    put("f.txt", "one\n");
    std::string d;
    ASSERT_TRUE(cache_get(root + "/f.txt", d));
    EXPECT_EQ(d, "one\n");
    // Both versions may be written within the same second, so a check of whole-second file times
    // alone could miss the change; they also differ in length, 4 and 8 bytes.
    put("f.txt", "changed\n");
    ASSERT_TRUE(cache_get(root + "/f.txt", d));
    EXPECT_EQ(d, "changed\n");
    unlink((root + "/f.txt").c_str());
    // A file that is gone counts as a failure, even though its text was cached a moment ago.
    EXPECT_FALSE(cache_get(root + "/f.txt", d));
}

TEST_F(Road, LanguageFiles)
{
    // A language file holds pairs of lines, the English text and then its translation, with #
    // lines skipped. The English line is the key and has to match exactly, down to the blank at
    // the end of the Reason line.
    put("de.txt",
        "# replies\nSorry, you are not authorized to post messages to this list\nNicht erlaubt\n"
        "Reason (%.200s) \nGrund (%.200s) \nSubject: %s\nBetreff: %d\nYour post\n\n");
    put("fr.txt", "Reason (%.200s) \nRaison (%.200s)\\n\n");
    put("es.txt", "Reason (%.200s) \nMotivo (%.200s) \n");
    lang_read(root + "/de.txt");
    EXPECT_STREQ(lang_get("Sorry, you are not authorized to post messages to this list"),
                 "Nicht erlaubt");
    EXPECT_STREQ(lang_get("Reason (%.200s) "), "Grund (%.200s) ");
    EXPECT_STREQ(lang_get("Subject: %s"), "Subject: %s");  // conversions differ: English
    EXPECT_STREQ(lang_get("Your post"), "Your post");      // empty translation
    lang_read(root + "/fr.txt");
    // The file holds a backslash and an n as two characters; reading turns them into a newline.
    EXPECT_STREQ(lang_get("Reason (%.200s) "), "Raison (%.200s)\n");
    // A third file replaces the slot loaded longest ago (de); fr stays cached.
    lang_read(root + "/es.txt");
    EXPECT_STREQ(lang_get("Reason (%.200s) "), "Motivo (%.200s) ");
    lang_read(root + "/fr.txt");
    EXPECT_NE(log().find("already cached"), std::string::npos);
    lang_read(root + "/de.txt");
    EXPECT_NE(log().find("found oldest entry"), std::string::npos);
    // Goes back to the built-in texts, so the lookup returns its key unchanged.
    lang_english();
    EXPECT_STREQ(lang_get("Reason (%.200s) "), "Reason (%.200s) ");
    // A translation must take the same printf arguments in the same order. A literal %% takes no
    // argument and is not counted, while %s %d against %d %s would read the arguments with the
    // wrong types.
    EXPECT_TRUE(same_conversions("a %d %.200s %%", "b %d x %.200s"));
    EXPECT_FALSE(same_conversions("%s %d", "%d %s"));
}

TEST_F(Road, PerSenderLimitDropsTheSecondPost)
{
    // Posting is open to anyone, so flood@x needs no subscriber entry and the limit of one is what
    // stops the second post.
    load("list talk\nmax_per_user 1\naccess_post anyone\n");
    List *l = list_find_name("talk");
    put("p1", "From: flood@x\nSubject: a\n\nbody\n");
    put("p2", "From: flood@x\nSubject: b\n\nbody\n");
    EXPECT_EQ(process_file(l, root + "/p1", M_LIST, 0), SEND_RETRY);  // sent for: no server
    // The first post was counted although its delivery failed, so this one is number 2 against a
    // limit of 1. It is used up rather than left for a retry: its file is removed.
    EXPECT_EQ(process_file(l, root + "/p2", M_LIST, 0), 1);
    EXPECT_NE(log().find("Too many messages from that user flood@x, ignoring message"),
              std::string::npos);
    EXPECT_FALSE(file_exists(root + "/p2"));
    EXPECT_TRUE(file_exists(root + "/p1"));  // kept for the retry
}

}  // namespace
