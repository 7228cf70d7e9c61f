// The free-space guard of MAIL and local delivery: a small tmpfs as the work
// directory fills up and empties again, and MAIL is refused and taken again
// once the guard's figure of the free space has had time to age.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "../session/fake_engine.h"
#include "verbs.h"

namespace {

using FreeSpace = SessionTree;

const int C = 9;

// Writes kb kilobytes into path.
void fill(const std::string &path, int kb)
{
    std::ofstream f(path, std::ios::binary);
    std::string block(1024, 'x');
    for (int i = 0; i < kb; i++) f << block;
}

// Waits out the guard's memory of the free space.
void age_figures() { std::this_thread::sleep_for(std::chrono::milliseconds(FREESPACE_TTL_MS + 200)); }

} // namespace

TEST_F(FreeSpace, GuardFollowsTheDiskWithinItsTimeBound)
{
    // 2 MiB, min_space 1 (MB): refused below 40 % of 1024 KB free.
    if (mount("tmpfs", work.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string dir;
        ~Unmount() { umount(dir.c_str()); }
    } unmount{work};
    configure("min_space 1\n");
    connect(C, "10.3.0.9", "peer.example");
    ASSERT_EQ(line(C, "HELO h.example").substr(0, 3), "250");
    age_figures();
    EXPECT_EQ(line(C, "MAIL FROM:<a@x.example>"), "250 Command MAIL OK\r\n");
    EXPECT_EQ(cmd_checkfreespace((work + "drop-not-made-yet").c_str()), 1);
    line(C, "RSET");

    fill(work + "ballast", 1800);
    age_figures();
    EXPECT_EQ(line(C, "MAIL FROM:<a@x.example>").substr(0, 4), "432 ");
    EXPECT_EQ(cmd_checkfreespace((work + "drop-not-made-yet").c_str()), 0);
    EXPECT_EQ(cmd_checkfreespace((work + "ballast").c_str()), 0);

    unlink((work + "ballast").c_str());
    age_figures();
    EXPECT_EQ(line(C, "MAIL FROM:<a@x.example>"), "250 Command MAIL OK\r\n");
    EXPECT_EQ(cmd_checkfreespace((work + "ballast").c_str()), 1);
}
