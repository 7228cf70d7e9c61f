// The middle archive of the link check's sample (SAMPLE_FAULT=transitive):
// an archive between libsample_a and libsample_b on the declared links.
int sample_mid() { return 5; }
