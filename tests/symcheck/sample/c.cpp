// With SAMPLE_FAULT=apart, retyped or overloaded: an archive that no link
// line holds, defining the second archive's sample_other again (retyped:
// with an ABI-tagged return type, which is still the same name in the
// source; overloaded: with a parameter list of its own, still the same
// identifier).
#ifdef SAMPLE_FAULT_retyped
#include <string>
std::string sample_other() { return "2"; }
#elif defined(SAMPLE_FAULT_overloaded)
int sample_other(int n) { return n; }
#else
int sample_other() { return 2; }
#endif
