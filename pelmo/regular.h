// Scheduled manager commands of the POP3 server: every value of `regular`
// ("MINUTES HOURS COMMAND") runs COMMAND through the manager command handler
// at the local minutes and hours it names. Loaded at start and at reloads,
// run from the background work's minute tick.
#pragma once

#include <string>
#include <vector>

struct regular_node {
    std::string command, hours, minutes;
};

void regular_init();    // (re)loads the list from the configuration
void regular_free();
void regular_execute(); // runs the commands due at the local time now
// The loaded commands, in the order they run (the reverse of the
// configuration's).
const std::vector<regular_node> &regular_list();
// 1 when the local minute and hour of now match the minutes and hours fields.
int conf_isat(const char *minutes, const char *hours, long now);
int conf_isat(const char *minutes, const char *hours);
// 1 when value matches an item of the comma-separated list: "a-b" (a range,
// wrapping round when a > b; "a-a" is a alone) or a wildcard pattern.
int time_match(int value, const char *list);
