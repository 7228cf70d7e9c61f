// POP-side configuration loading: (re)loads the shared configuration file
// and derives the virtual-domain tables, the log level, the authentication
// cache size, the slave and authenticator pools and the manager password;
// also names the authentication methods and builds work and watchdog paths.
// Used by the POP3 server, the slave process, the POP manager client and
// the setup program.
#pragma once

enum auth_method {
    AUTH_Quindle = 0,
    AUTH_Kerberos = 1,
    AUTH_Unix_User = 2,
    AUTH_NT_User = 3,
    AUTH_External = 4,
    AUTH_NMETHODS = 5
};

int ini_readp(const char *inifile); // 0, the reader's error result, or 2
// Loads the manager password file again; 1 when it held a password other
// than the loaded one (saved meanwhile by the manager client), else 0.
int reread_manager_password();
int get_auth_id(char *s);           // lower-cases s in place; -1 unknown
const char *get_auth_name(int i);   // "" outside the table
int max_auth();                     // authent_number, 0 to 10
namespace pop {
const char *file_work(const char *s); // the name in work_path (SMTP form: smtp::file_work)
const char *file_sentrel(const char *s);
} // namespace pop
void lib_sleep(int t);
