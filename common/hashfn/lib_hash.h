// Manager challenge hash: the 24-bit response to a manager challenge,
// computed from the manager password and the challenge number. Servers and
// manager clients on both the POP and the SMTP side link this one function
// (library orv_hashfn), which needs no logger.
#pragma once

int lib_hash(const char *s, int h); // 0 .. 16777215
