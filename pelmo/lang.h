// Language files: translation of the built-in English reply and notice texts
// through files of line pairs (English, translation). Two files stay loaded
// so that switching between two domains' languages costs nothing. Used by
// the POP-side programs (through my_lang_get) and their tests.
#pragma once

enum { LANG_ENTRIES = 2, LANG_MAXPAIRS = 1000 };

int lang_init();
int lang_read(const char *lfile);   // 1 when lfile is now the current file
const char *lang_get(const char *f);
void lang_english();
const char *lang_find(const char *id);
