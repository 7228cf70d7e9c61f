// User administration of the POP3 server (useradmin.cpp): the manager
// commands that list, erase, convert and repair the users of the user
// index. Every function writes its replies to manager channel c. args are
// the command's arguments in the order typed. Used by the manager channel.
#pragma once

#include <string>
#include <vector>

void cmd_users(int c);                                                   // LISTUSERS
int list_users_addresses(int c, const std::vector<std::string> &args);  // 1 on success
int list_users_drops(int c, const std::vector<std::string> &args);
int list_diff_drops(int c, const std::vector<std::string> &args);
int erase_user(int c, const char *name); // 1 when everything of the user is gone
void cmd_drop_one(int c, const char *rest);
void cmd_drop_all(int c);
void cmd_rebuild(int c, const char *rest);
int cmd_delete_message(int c, const std::vector<std::string> &args); // 1 deleted
void cmd_bins(int c, const char *rest);
// REBUILDUSERS: adds to the user index every user whose store or
// information file is found below bin_path and the drop directories.
void cmd_rebuild_users(int c);
