// The link check's sample program; with SAMPLE_FAULT=weak it holds an
// undefined weak reference to a function nothing defines.
int sample_value();
int sample_other();
#ifdef SAMPLE_FAULT_weak
int sample_missing() __attribute__((weak));
#endif

int main()
{
    int r = sample_value() + sample_other();
#ifdef SAMPLE_FAULT_weak
    if (sample_missing) r += sample_missing();
#endif
    return r == 3 ? 0 : 1;
}
