// First archive of the link check's sample: the one sample_value. With
// SAMPLE_FAULT=undeclared or transitive it calls sample_other of the second
// archive.
#if defined(SAMPLE_FAULT_undeclared) || defined(SAMPLE_FAULT_transitive)
int sample_other();
int sample_value() { return sample_other() - 1; }
#else
int sample_value() { return 1; }
#endif
