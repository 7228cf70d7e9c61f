// The small singly linked record list of the SMTP server (two numbers, two
// owned strings), used for environment lists of child processes, block-list
// hits, extracted attachments, kept header lines and the fingerprint cache.
// Only the record type lives here; its list operations belong to the
// session layer.
#pragma once

struct datalist {
    int num1;
    int num2;
    char *string1; // owned by the list
    char *string2; // owned by the list
    datalist *next;
};
