// Users' forward files: the ownership, mode and file-type rules, the line
// forms (addresses, "$user", programs, files), loops between users, the
// nesting bound, and device-like names.
#include <sys/stat.h>
#include <unistd.h>

#include "fake_pool.h"
#include "ov_conf/ov_conf.h"
#include "resolve_fixture.h"
#include "lookup.h"
#include "resolve.h"

namespace {

// Runs process_rcpt over real forward files in the temporary tree and compares the recipient chain
// it leaves behind. A test registers users with user(), writes their files with forward(), and
// calls resolve(), which configures afresh and starts a new RCPT each time. local() builds the
// record expected when a user's own mailbox is kept. Files are given to several owners with chown,
// so the tests need the privilege to do that.
const int C = ResolveTree::C;
// Several expected strings below spell these ids out as 43210/43211, so a change here must be made
// there too.
const int UID = 43210, GID = 43211;

struct ForwardFile : ResolveTree {
    // Collects the passwd rows of all users added so far, because put() rewrites the whole file
    // each time.
    std::string sys;
    void SetUp() override
    {
        ResolveTree::SetUp();
        // Users come from the passwd walk by default; a test for the external method switches this
        // before it resolves.
        fake_method = LOOKUP_PASSWD;
        fake_asks.clear();
    }
    // Adds a user of the passwd walk with a home directory in the tree.
    std::string user(const std::string &name, int uid)
    {
        std::string home = root + "/home/" + name;
        mkdir((root + "/home").c_str(), 0755);
        // The results are ignored: the parent directory already exists from the second user on.
        mkdir(home.c_str(), 0755);
        // The user is entered in the fake database and in the passwd file with the same ids and
        // home, so both sources agree.
        fakepw_add(name, uid, GID, home);
        sys += name + ":x:" + std::to_string(uid) + ":" + std::to_string(GID) + "::" + home + ":/bin/sh\n";
        put("passwd", sys);
        return home;
    }
    // Writes name's .forward with owner and mode.
    std::string forward(const std::string &name, const std::string &text, int owner, int mode)
    {
        std::string p = put("home/" + name + "/.forward", text, mode);
        EXPECT_EQ(chown(p.c_str(), owner, GID), 0);
        // Sets the mode explicitly, so that cases such as 0664 do not depend on the umask in force
        // when the file was created.
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
    void resolve(const std::string &conf, const std::string &addr)
    {
        configure(conf);
        rcpt(addr);
        // process_rcpt takes the address without its brackets, while rcpt() above expects them.
        process_rcpt(C, addr.substr(1, addr.size() - 2).c_str());
    }
    std::string local(const std::string &name)
    {
        // The uinfo part joins user name, drop file, forward file and uid/gid with "*"; the drop
        // file of carl is the mail directory followed by "carl".
        return name + "@main.example [" + name + "*" + mail + name + "*" + root + "/home/" + name + "/.forward*" +
               std::to_string(fakepw_uid(name)) + "/" + std::to_string(GID) + "] q=0 m=0\n";
    }
    // Any name but "rooty" is taken to have UID, so local() matches only users registered with
    // that uid.
    int fakepw_uid(const std::string &name) { return name == "rooty" ? 0 : UID; }
};

TEST_F(ForwardFile, LineForms)
{
    user("alice", UID);
    std::string L = "alice@main.example [alice*" + mail + "alice*" + root + "/home/alice/.forward*43210/43211] q=0 m=0\n";
    // The local copy follows the remote addresses even when "$user" stands first. In the middle of
    // a list "$User" gives no record, while as the last target it counts in any case. A line
    // holding just "x" adds nothing, and an empty file acts like "$user". Programs and files
    // become xspecial records that carry the user's ids, with "|main.example" appended to the
    // target in the uinfo.
    struct { const char *text; std::string want; } cases[] = {
        {"bob@remote.example\n", "<bob@remote.example>\n"},
        {"$user\n", L},
        {"$user, bob@remote.example\n", "<bob@remote.example>\n" + L},
        {"bob@remote.example, $USER\n", "<bob@remote.example>\n" + L},
        {"bob@remote.example,$User\n", "<bob@remote.example>\n" + L}, // the last target: any case
        {"bob@remote.example,$User,x@remote.example\n", "<bob@remote.example>\n<x@remote.example>\n"},
        // blanks outside quotes are removed from a line without "|"
        {"bob@remote.example $User\n", "<bob@remote.example$User>\n"},
        {"bob@remote.example,$User x@remote.example\n", "<bob@remote.example>\n" + L},
        {"bob@remote.example;carl@remote.example, \"dan@remote.example\"\n",
         "<bob@remote.example>\n<carl@remote.example>\n<dan@remote.example>\n"},
        {"  \n x\n\nbob@remote.example  \n", "<bob@remote.example>\n"},
        {"|/usr/bin/vacation alice\n",
         "<|/usr/bin/vacation alice|main.example> [xspecial alice@main.example 43210/43211 |/usr/bin/vacation "
         "alice|main.example] q=0 m=0\n"},
        {"\"|/bin/prog\"\n", "<|/bin/prog|main.example> [xspecial alice@main.example 43210/43211 |/bin/prog|main.example] q=0 m=0\n"},
        {"/home/alice/archive\n",
         "</home/alice/archive> [xspecial alice@main.example 43210/43211 /home/alice/archive|main.example] q=0 m=0\n"},
        {"", L},
    };
    for (auto &t : cases) {
        forward("alice", t.text, UID, 0644);
        resolve("", "<alice@main.example>");
        EXPECT_EQ(chain(), t.want) << t.text;
        EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n") << t.text;
        // Each pause of the channel must be matched by a resume, or the client would be left
        // waiting.
        EXPECT_EQ(engine.pauses[C], engine.unpauses[C]) << t.text;
    }
}

TEST_F(ForwardFile, OwnershipModeAndType)
{
    user("alice", UID);
    std::string L = "alice@main.example [alice*" + mail + "alice*" + root + "/home/alice/.forward*43210/43211] q=0 m=0\n";
    std::string F = "<bob@remote.example>\n";
    // A file is accepted when it is a regular file owned by the user or by root and has no write
    // bit for group or others. 0664 fails on the group bit and 0646 on the other bit; root
    // ownership does not excuse 0666. A refused file leaves the local copy in place and a line in
    // the log.
    struct { int owner, mode; const char *kind; std::string want; bool refused; } cases[] = {
        {UID, 0644, "file", F, false},
        {UID, 0600, "file", F, false},
        {0, 0644, "file", F, false},
        {43299, 0644, "file", L, true},
        {UID, 0664, "file", L, true},
        {UID, 0646, "file", L, true},
        {0, 0666, "file", L, true},
        {UID, 0644, "symlink", L, true},
        {UID, 0755, "directory", L, true},
    };
    std::string target = put("elsewhere/fwd", "bob@remote.example\n");
    // The link's target would pass the owner and mode rules itself, so the refusal can come only
    // from the link.
    ASSERT_EQ(chown(target.c_str(), UID, GID), 0);
    std::string path = root + "/home/alice/.forward";
    for (auto &t : cases) {
        // The previous row may have left a file, a link or a directory; whichever of the two calls
        // does not fit simply fails.
        unlink(path.c_str());
        rmdir(path.c_str());
        if (std::string(t.kind) == "file") forward("alice", "bob@remote.example\n", t.owner, t.mode);
        else if (std::string(t.kind) == "symlink") ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        else ASSERT_EQ(mkdir(path.c_str(), t.mode), 0);
        resolve("", "<alice@main.example>");
        EXPECT_EQ(chain(), t.want) << t.kind << " " << t.owner << " " << std::oct << t.mode;
        // This searches the whole log for a path shared by all rows. Keep the accepted rows ahead
        // of the refused ones, or an earlier refusal may be found again.
        bool logged = mainlog().find("Ignoring user forward file " + path) != std::string::npos;
        EXPECT_EQ(logged, t.refused) << t.kind << " " << t.owner << " " << std::oct << t.mode;
    }
    // a missing file keeps the local copy quietly
    unlink(path.c_str());
    rmdir(path.c_str());
    resolve("", "<alice@main.example>");
    EXPECT_EQ(chain(), L);
    // forward files can be switched off
    forward("alice", "bob@remote.example\n", UID, 0644);
    // The file is one the first row accepted, so only the option can explain the local copy.
    resolve("use_forward_files false\n", "<alice@main.example>");
    EXPECT_EQ(chain(), L);
}

TEST_F(ForwardFile, DropFileForwardOfExternalUsers)
{
    fake_method = LOOKUP_EXTERNAL;
    // For this user the forward file lies beside the drop file as "ext.fwd", not in a home
    // directory.
    std::string f = mail + "ext.fwd";
    put("mail/ext.fwd", "bob@remote.example\n");
    ASSERT_EQ(chown(f.c_str(), 77, 77), 0);
    resolve("", "<ext@main.example>");
    // The external method only asks during resolve(); the chain is complete once this answer
    // arrives. Its ids 77/77 match the file's owner.
    fake_answer("+OK ext config 77/77");
    EXPECT_EQ(chain(), "<bob@remote.example>\n");
}

TEST_F(ForwardFile, UsersForwardingToEachOtherReadEachFileOnce)
{
    user("alice", UID);
    user("carl", UID);
    std::string fa = forward("alice", "carl@main.example\n", UID, 0644);
    forward("carl", "alice@main.example\n", UID, 0644);
    resolve("", "<alice@main.example>");
    // The chain runs alice to carl and back to alice. Her file is not read a second time, so she
    // gets a local copy and carl gets none.
    EXPECT_EQ(chain(), local("alice"));
    std::string log = mainlog();
    std::string selfref = "self-referential forward file chain stopped at " + fa;
    size_t at = log.find(selfref);
    EXPECT_NE(at, std::string::npos);
    // Searching again just past the first hit shows that the message was logged once. Had there
    // been no hit, npos + 1 wraps to 0 and the search simply starts over.
    EXPECT_EQ(log.find(selfref, at + 1), std::string::npos);
    EXPECT_EQ(engine.pauses[C], engine.unpauses[C]);
    EXPECT_EQ(ch->nusers, ch->upto);
}

TEST_F(ForwardFile, NestedForwardFilesAreBounded)
{
    for (int i = 1; i <= 8; i++) user("u" + std::to_string(i), UID);
    for (int i = 1; i < 8; i++)
        forward("u" + std::to_string(i), "u" + std::to_string(i + 1) + "@main.example\n", UID, 0644);
    resolve("", "<u1@main.example>");
    // The files of u1 to u5 are followed; the one of u6 is refused and named in the log, so u6
    // gets the local copy and u7 and u8 are never reached.
    EXPECT_EQ(chain(), local("u6"));
    EXPECT_NE(mainlog().find("user forward files have exceed safe recusion depth at " + root + "/home/u6/.forward"),
              std::string::npos);
}

TEST(BadFilename, DeviceNames)
{
    // A device name counts in lower case, right after a slash or backslash and followed by a dot.
    // So "/a/CON.x", "con.x" and "/a/xcon.y" pass, and com6 is caught while com7 is not. Empty and
    // null paths give 0.
    struct { const char *path; int want; } cases[] = {
        {"/home/x/.forward", 0}, {"/dev/con.txt", 1}, {"c:\\nul.x", 1}, {"/a/lpt1.f", 1}, {"/a/com6.", 1},
        {"/a/com7.", 0},         {"/a/CON.x", 0},     {"con.x", 0},     {"/a/aux.", 1},     {"/a/prn.y", 1},
        {"/a/xcon.y", 0},        {"", 0},
    };
    for (auto &t : cases) EXPECT_EQ(bad_filename(t.path), t.want) << t.path;
    EXPECT_EQ(bad_filename(nullptr), 0);
}

} // namespace
