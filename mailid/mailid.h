// Product identity table: the configuration file name, the product name and
// the support addresses, which a distributor may override with an identity
// file in /etc. Linked by every program that reads the configuration file.
#pragma once

enum mailid_entry {
    MAILID_CONFIG = 0,
    MAILID_NAME = 1,
    MAILID_NAME_LOWER = 2,
    MAILID_URL = 3,
    MAILID_SUPPORT_URL = 4,
    MAILID_SUPPORT_EMAIL = 5,
    MAILID_UPDATES_URL = 6,
    MAILID_COUNT = 7
};

int mailid_init();
const char *mailid_config();
const char *mailid_get(int x);
const char *mailid_root(const char *fname);

// Path of the identity file; tests point it elsewhere before the first read.
extern const char *mailid_idfile;
// Forgets overrides and the "read" flag (tests only).
void mailid_reset();
