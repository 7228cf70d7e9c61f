// The POP mailbox store: a user's store directory of bin files and index
// files (binfmt.h), the takeover of the user's mbox drop from the SMTP
// server (mdrop_check), its burst into the store (mdrop_burst), loading and
// repair of the indexes, the per-user information file and the helpers that
// create directories and give files to their users, the burst of
// maildir drops and the bulletins. Used by the POP3
// server's login, its slave process and the POP manager client.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "binfmt.h"
#include "pmtypes.h"

// Longest path of a store file or drop file; a longer one refuses the login.
enum { STORE_PATH_MAX = 127 };
// Largest message the 8-digit length line of a bin entry can hold.
enum { MAX_MSG_SIZE = 99999999 };

// Paths (store_idx.cpp). "" when the path would not fit STORE_PATH_MAX.
std::string store_dir(const pop3chan *p);
std::string store_file(const pop3chan *p, const char *name);
const char *bin_fname(pop3chan *p, int b);
const char *idx_name(int n);

// Opens a store file with O_NOFOLLOW, checked on the descriptor (regular
// file, one link, owned by us or the user); flags as open(2), mode 0600.
FILE *store_open(const pop3chan *p, const char *path, int flags);
// Flushes and syncs a stream; 1 on success.
int store_sync(FILE *f);
// Syncs the directory that holds path; 1 on success.
int sync_dir_of(const std::string &path);
// fd when it is a regular file with one link; otherwise closes it and
// gives -1 with errno EPERM.
int keep_plain(int fd);

// Index loading and repair (store_idx.cpp).
int loadindexes(pop3chan *p, binhdr *bh, pop::msghdr *mh);
int open_bin_idx(pop3chan *p, binhdr *bh);
int fix_bin_idx(pop3chan *p);
// Recounts the loaded bin table from the loaded message index and the
// other folders' indexes (fsize kept where it is plausible); 1 done.
int reconcile_bins(pop3chan *p);
int openbin(pop3chan *p, int offset, int b);
// Reads n bytes at offset of bin b without moving the bin stream: the
// count read (short at the file's end), -1 on a read error, -2 when the
// bin cannot be opened.
int readbin(pop3chan *p, int offset, int b, char *buf, int n);
int get_fidx(pop3chan *p);
int chkowner(pop3chan *p, int fd);
int set_permissions(const char *path, int uid, int gid, int owned_mode, int mode);
int set_permissions_fd(int fd, const char *path, int uid, int gid, int owned_mode, int mode);
void *mdrop_malloc(const char *file, int line, size_t size);
// Counts openings of cached bin files across sessions; when the count
// leaves 0 to 79, the cached bin files of all sessions are closed.
void pchan_nopen(int delta);
// Gives up the in-memory tables and every open stream of the record.
void store_release(pop3chan *p);
// The mail group of check_gid, -1 when not set or unknown.
int store_mail_gid();

// Drop check and takeover (mdrop.cpp). 0 ready, -1 failure, -2 locked.
int mdrop_check(pop3chan *p);
// The drop file's path (drop_dir and drop_ext), "" when too long.
std::string drop_file(const pop3chan *p);
int do_maildir();

// Maildir drops (maildir.cpp). maildir_locate sets maildir_dir and
// maildir_msgs (clearing clean when it holds an entry); 0 when no path fits.
struct maildir_list;
int maildir_locate(pop3chan *p);
int maildir_next(pop3chan *p, maildir_list *list);
int maildir_burst(pop3chan *p);

// Burst (burst.cpp).
int mdrop_burst(pop3chan *p, char *reason);
// The session's part of a login whose drop another process has taken over
// and burst: the store's indexes are loaded as mdrop_burst loads them, but
// no drop, working copy or maildir is read and no bulletin is added. 1 on
// success, 0 with the reason (512 bytes) set.
int mdrop_load(pop3chan *p, char *reason);
int fromline(const char *s);
int isfromline(const char *s);
int nextbin(pop3chan *p, binrec *br);
const char *xpelmo();
// Re-reads from_test at the next fromline call (tests and reloads).
void fromline_reset();

// Line reader of the burst: a drop read ahead in chunks of 32768 bytes.
struct burst_reader {
    FILE *f = nullptr;
    int64_t limit = 0;      // bytes of the file that may be read
    int64_t consumed = 0;   // bytes taken from the file
    char bf[32768];
    int have = 0, pos = 0;  // bytes in bf, next byte
    bool eof_added = false; // a missing final LF was supplied
};
// One line or piece into buf (size bytes, at most size - 1 stored, NUL
// ended): a line longer than that comes in pieces without added bytes;
// *piece tells that the text does not end a line. The length, or -1.
int myfgets(burst_reader &r, char *buf, int size, int *piece);

// Bulletins (bulletin.cpp). bull_init sizes and empties the table,
// bull_find scans bulletin_path (the count found), bull_hbn the highest
// number. bull_check: 1 when a bulletin is due for the session's user;
// bull_next opens the next one due (null: none) and moves hbna past it;
// do_bull appends it to the open bin and message index (f is closed);
// bull_append appends every due bulletin (0 when an append failed).
int bull_init();
int bull_find();
int bull_hbn();
int bull_check(pop3chan *p);
// bull_check's answer without changing or logging anything.
int bull_due(const pop3chan *p);
FILE *bull_next(pop3chan *p);
int do_bull(FILE *f, pop3chan *p, binrec *br, msgrec *mr);
int grat_line(FILE *f, const char *s);
int bull_append(pop3chan *p, binrec *br);

// Message data (dbget.cpp): one line of message m from off (its length,
// 0 at or past the end), the size sent to the client, the unique id.
int db_get(pop3chan *p, int m, char *buf, int off, int size);
int db_getlen(pop3chan *p, int m);
std::string db_uidl(pop3chan *p, int m);

// Commit at the end of a session (compact.cpp). Compacted bins are
// written under new numbers; close2_midx puts the new message index in
// place (the moment the commit happens), close_bidx writes the bin index;
// store_commit_done then removes the bins the new indexes no longer name
// (written 1) or leaves them to the next login's cleanup (written 0).
int close1_midx(pop3chan *p);
int compact_bins(pop3chan *p);
int close_bidx(pop3chan *p);
int close2_midx(pop3chan *p);
void store_commit_done(pop3chan *p, int written);

// Conversions of the store back into mbox text (storedrop.cpp); 1 done.
// cmd_drop appends the loaded messages to the drop (with full, deleted and
// moved ones too) and deletes the store; the caller refuses a user who is
// logged in. drop_bins appends every bin's entries to the working copy.
int cmd_drop(pop3chan *p, int full);
int drop_bins(pop3chan *p);

// Directories and ownership (mdrop.cpp).
namespace pop {
int umowner(pop3chan *p, const char *path);
int umowner_fd(pop3chan *p, int fd, const char *path);
int create_dir(const char *path);
int lib_checkdir(const char *dir, int mode, int parent_only);
// Appends the hashed directory levels of user (the real name, without a
// virtual-domain part) to dir, which holds HASH_MAX + 1 bytes; 0 when the
// name is empty or the result does not fit (dir is then unchanged).
int add_hash(char *dir, const char *user);
} // namespace pop

// Per-user information file (uinfo.cpp).
int uinfo_read(const char *fname);
const char *uinfo_get(const char *name);
int uinfo_set(const char *fname, const char *name, const char *value);
void uinfo_free();
int uinfo_owner(int uid, int gid, const char *fname);
// Writes the store's disk usage ("used") into the information file.
int save_quota(pop3chan *p);
