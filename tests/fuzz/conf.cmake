# fuzz_conf: the configuration file reader (ov_conf) fed a fuzzed main file
# and up to four include files.
orv_fuzz(conf LIBS ov_conf SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_conf.cpp)
