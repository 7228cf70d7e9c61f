// Entry points of the mail-bomb cache (bomb.cpp, library trelk_bomb), the
// message archives (archive.cpp, library trelk_archive) and the spool intake,
// which is not written yet: its stand-in in pending_stubs.cpp does nothing
// (library trelk_pending) until its own source replaces it.
#pragma once

// Mail-bomb cache: 0 when the recipient and sender pair is a bomb.
int bomb_cacheadd(const char *to, const char *from);
// Acts on a detected mail bomb of channel c.
void bomb_hit(int c, const char *from, const char *to);
// Ages the mail-bomb cache (housekeeping).
void bomb_crunch();

// Copies the queue message qn into its archive (outbound delivery).
void archive_out(int qn);
// Rotates the archive files when due (the logger's archive_check_hook).
void archive_check();

// Takes in messages dropped into the spool directory; the number taken.
int que_scanspool();
// Queues the raw message file path+filename (joined as they are); xsendto,
// when not null, is its only recipient. 1 when a recipient was found.
int que_readraw(const char *path, const char *filename, const char *xsendto);
// Queues the message file fname (a full path) to the one recipient to.
int trelk_send_file(const char *fname, const char *to);
// Reads every file matching pattern through que_readraw; the number queued.
int que_scanin(const char *pattern, int raw);
