// First archive of the link check's sample: the one sample_value.
int sample_value() { return 1; }
