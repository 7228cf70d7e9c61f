// Users who may not log in to the POP3 server: the disabled list that the
// manager's DISABLE and ENABLE keep (newest first, in memory only) and the
// single name that the slave pool blocks while that user's expire job runs.
// Asked by the login command (USER) and the slave pool.
#pragma once

// The name may be given in any form resolve_user takes; the index's name
// is listed.
int disable(const char *name);        // 1 added; 0 already listed or no such user
int enable(const char *name);         // 1 removed; 0 not listed
int disabled(const char *name);       // 1 when the name may not log in
void single_disable(const char *name); // null or empty: clears the single name
void single_enable();
int disabled_count();
void listdisabled(int c); // the listing for a manager channel
