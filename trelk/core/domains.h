// Host-domain and virtual-domain tables of the SMTP server: classifies a
// domain as the primary host domain, another host domain, a virtual domain
// or not local (lib_isme), and gives a virtual domain's user prefix, drop
// directory and the virtual domain bound to a local IP number. Built from
// the configuration at start-up and on every reload; asked for every
// recipient, relay decision and header rewrite.
#pragma once

enum { ISME_REMOTE = 0, ISME_PRIMARY = 1, ISME_HOST = 2, ISME_VDOMAIN = 3 };

// (Re)builds both tables and the IP index from the configuration.
void lib_prepdomtable(int reload);
// Adds one host-domain entry at run time.
void lib_adddomtable(const char *dom, int isfirst);
// Class of a domain: 0 not local, 1 primary host domain, 2 other host domain, 3 virtual.
int lib_isme(const char *xhost);
// 1 for a virtual domain; its prefix and drop directory go to pref/drop (256 bytes) when not null.
int lib_findvdom(const char *xdom, char *pref, char *drop);
// 1 when a virtual domain's IP number is xip; its name goes to dom (256 bytes) when not null.
int lib_find_ipvdomain(const char *xip, char *dom);
// The primary host domain: the first host_domain value.
const char *lib_domainname();

enum { VDOM_FIELD = 256 }; // buffers of lib_findvdom and lib_find_ipvdomain
