// With SAMPLE_FAULT=doubled: a second sample_value in another archive.
#ifdef SAMPLE_FAULT_doubled
int sample_value() { return 3; }
#endif
int sample_unused() { return 4; }
