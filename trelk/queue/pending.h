// Entry points of the mail-bomb cache (bomb.cpp, library trelk_bomb), the
// message archives (archive.cpp, library trelk_archive) and the raw intake
// from the spool directories, the manager and the message filters
// (spool.cpp, library trelk_spool).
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

// Takes in messages dropped into the spool directories (each file removed
// once its message is on disk, put back when it could not be queued); the
// number of spool directories.
int que_scanspool();
// Queues the raw message file path+filename (joined as they are); xsendto,
// when not null, is its only recipient. 1 when a recipient was found. The
// file is read at once; the queue files become durable in the background.
int que_readraw(const char *path, const char *filename, const char *xsendto);
// Queues the message file fname (a full path) to the one recipient to.
int trelk_send_file(const char *fname, const char *to);
// Reads every file matching pattern through que_readraw; the number with a
// recipient.
int que_scanin(const char *pattern, int raw);
// The same for the manager: done(arg, n) with that number once every
// message read is on disk (before returning when nothing is under way).
void que_scanin_async(const char *pattern, int raw, void (*done)(void *arg, int n), void *arg);
// 1 when the file named by the manager (links resolved) lies under the work
// directory or a spool directory: the only files manager commands read.
int que_manager_file(const char *path);
// Takes in the messages of one spool directory; the number queued by the
// time it returns (all of them while no sync helper runs).
int que_scanspooldir(const char *dir);
// 1 when the file name carries a complete date after the template.
int que_spooltpl(const char *name, const char *tpl, int *year, int *month, int *day, int *hour);
