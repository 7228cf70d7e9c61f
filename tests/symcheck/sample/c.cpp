// With SAMPLE_FAULT=apart or retyped: an archive that no link line holds,
// defining the second archive's sample_other again (retyped: with an
// ABI-tagged return type, which is still the same name in the source).
#ifdef SAMPLE_FAULT_retyped
#include <string>
std::string sample_other() { return "2"; }
#else
int sample_other() { return 2; }
#endif
