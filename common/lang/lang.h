// Language files: translation of the built-in English reply and notice texts
// through files of line pairs (English, translation). Two files stay loaded
// so that switching between two domains' languages costs nothing. Used by
// the POP-side programs (through my_lang_get), the SMTP server and their
// tests; its lines go to the handler the program passes to lang_set_log.
#pragma once

enum { LANG_ENTRIES = 2, LANG_MAXPAIRS = 1000 };

enum { LANG_LOG_ERROR = 0, LANG_LOG_INFO = 1, LANG_LOG_DEBUG = 2 };
typedef void (*lang_log_fn)(int level, const char *line);
void lang_set_log(lang_log_fn fn); // null: lines are dropped

int lang_init();
int lang_read(const char *lfile);   // 1 when lfile is now the current file
const char *lang_get(const char *f);
void lang_english();
const char *lang_find(const char *id);
