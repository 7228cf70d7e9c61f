// The list server corvel: process-wide state, the scan cycle with its
// reload checks, day change and hourly throttle, signals, the pid file and
// exit marker, and the per-sender hourly counter. Its start-up (corvel.cpp)
// calls these in one place.
#pragma once

#include <csignal>
#include <ctime>
#include <string>

#include "list.h"

// Modes of an address.
enum { M_LIST = 0, M_REQUEST = 1, M_BOUNCE = 2, M_MAISER = 3 };

extern int endofworld;
extern int nodetach;
// Configuration file in use ("-ini", else the identity table's name).
extern std::string real_conf;
const std::string &orvane_conf();
void set_shutdown();
// The current list's request address name for the X-listMember header.
extern std::string list_member_name;

// Scan cycle.
void check_newmail(time_t now);
void list_scan(List *l, const std::string &address, int mode);
void scan_pickup(List *l, const std::string &address, int mode);
// Pick-up directory of an address: in/ADDRESS[@DOMAIN] below corvel_path.
std::string pickup_dir(const List *l, const std::string &address);
void check_config();
void check_lists();
// The day-change rule: true when the daily jobs run for day yday, given the
// day recorded (-1: none yet); records yday.
bool day_change(int &recorded, int yday);
// The daily jobs of one list, run in the first cycle after local midnight.
void daily_jobs(List *l);
// The wait between cycles: ten one-second steps, each followed by the
// signal and exit-marker checks.
void cycle_wait();

// Hourly list throttle.
void throttle_reset(List *l, int force, time_t now);
void throttle_increment(List *l, time_t now);
int throttle_hit_limit(List *l, time_t now);
int throttle_get_count(const List *l);

// Signals: the handlers only set flags; sig_poll logs and acts on them.
namespace corvel {
void sig_init();
} // namespace corvel
void sig_poll();
extern volatile sig_atomic_t sig_exit_seen;
extern volatile sig_atomic_t sig_hup_seen;

// Watchdog files.
namespace corvel {
std::string file_sentrel(const std::string &name);
} // namespace corvel
int write_pidf();
int remove_pidf();
// True (marker deleted, shutdown set) when "corvel.exit" exists.
bool check_exit_marker();

// Per-sender hourly counter.
int str_hash(const std::string &text, int buckets);
int dup_count(const std::string &address);
// Counts one request mail of the sender; its count this hour.
int request_count(const std::string &address);
void hourly_subtract(time_t now);
// Starts the hour of the senders' counts at now (the server's start).
void hourly_begin(time_t now);
void table_del();
int dup_total();
