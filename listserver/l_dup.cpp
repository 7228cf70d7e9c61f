// Per-sender hourly counter: how many messages each sender address sent
// this hour, in a hash table of 100 buckets, zeroed every hour.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvel.h"
#include "l_lib.h"

namespace {
struct Name {
    std::string name;
    int num = 0;
};
constexpr int kBuckets = 100;
std::array<std::vector<Name>, kBuckets> table;
// Equals the number of entries in all buckets together; table_del relies on this to reach its
// limit and stop.
int total_count = 0;
int table_place = 0;
time_t last_reset = 0;
}  // namespace

// Adds byte times index times 8, wrapping at 32 bits: "ab" gives 97*0*8 + 98*1*8 = 784, so bucket
// 84 of 100.
int str_hash(const std::string &text, int buckets)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < text.size(); i++)
        sum += uint32_t(int64_t((signed char)text[i]) * int64_t(i) * 8);
    int32_t s = int32_t(sum);
    int r = s % buckets;
    // Bytes above 127 count as negative, so the remainder can be too: -84 becomes 16, a valid
    // index.
    return r < 0 ? r + buckets : r;
}

// Returns the count with this message included; the address is compared case-sensitively.
int dup_count(const std::string &address)
{
    std::vector<Name> &bucket = table[size_t(str_hash(address, kBuckets))];
    if (bucket.empty()) {
        dmsg("no name struct at that point on table yet");
        bucket.push_back(Name{address, 1});
        total_count++;
        dmsg("so new one added,total count = {%d}", total_count);
        return 1;
    }
    for (Name &n : bucket)
        if (n.name == address) {
            n.num++;
            emsg("n->num is (%d)", n.num);
            return n.num;
        }
    bucket.push_back(Name{address, 1});
    total_count++;
    dmsg("new one added,total count = {%d}", total_count);
    return 1;
}

int request_count(const std::string &address)
{
    // Kept in the same table (and reset with it) under a name no sender has.
    return dup_count("request mails of " + strlwr(address));
}

// Entries stay in the table at zero, so total_count is unchanged and the next message counts as 1.
void hourly_subtract(time_t now)
{
    if (now - last_reset < 3600) return;
    dmsg("Resetting users' messages posted count.");
    for (auto &bucket : table)
        for (Name &n : bucket) n.num = 0;
    last_reset = now;
}

// Starts the hour without zeroing; with last_reset still 0, the first hourly_subtract would reset
// at once.
void hourly_begin(time_t now) { last_reset = now; }

void table_del()
{
    imsg("table_del called, total_count is {%d}, table_place is {%d}", total_count, table_place);
    // Whole buckets go, so their senders start again at 1 even within the hour.
    while (total_count > 2000) {
        std::vector<Name> &bucket = table[size_t(table_place)];
        total_count -= int(bucket.size());
        bucket.clear();
        imsg("division_free removed table[%d], total_count is now{%d}", table_place, total_count);
        table_place = (table_place + 1) % kBuckets;
    }
}

int dup_total() { return total_count; }
