// Second archive of the link check's sample.
int sample_other() { return 2; }
