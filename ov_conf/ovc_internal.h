// Private interface between the parts of the configuration library: the
// value store, the message reporters and the derived virtual-domain lines.
#pragma once

#include <string>

#include "ov_conf.h"

// Store state shared by the getters and the reader.
struct ovc_state {
    int did = 0;          // current domain id
    int max_did = 100;    // slots in every per-domain array
    int nvdid = 1;        // next domain id to hand out
    bool ready = false;   // per-domain arrays exist
    unsigned gen = 1;     // bumped on every change; remembered results check it
};
extern ovc_state ovs;

// Tail cache: the last node of each domain's list, per key row.
struct INFO {
    VN **val;
};
typedef INFO Info;
extern INFO info[OVC_ROWS];

// Allocates the per-domain arrays when missing; 0 on failure.
int ovc_init_store();
// Makes room for domain id d; 0 on failure.
int ovc_grow_for(int d);
// Head of key x's own list in domain d (null when empty or no store).
VN *ovc_head(int x, int d);
// Marks every remembered result stale.
void ovc_changed();

// Message reporters: ov_smsg adds to the accumulated error text too.
void ov_smsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ov_emsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ov_imsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ov_dmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ov_clear_errors();

// Virtual-domain lines derived from the domain blocks.
int vdomain_count();
const char *vdomain_line(int n);

// Reader internals, visible to the tests.
int ov_readn(const char *inifile, int lvl);
int vdomain_add(const char *line);
int check_vdomain_number(int count, int max);
