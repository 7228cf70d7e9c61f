# fuzz_dns: the resolver's reply parser (trelk_dns) fed fuzzed answers for a
# pending MX or PTR lookup and its follow-up queries, without a network.
if(TARGET trelk_dns AND TARGET trelk_core)
  orv_fuzz(dns LIBS trelk_dns trelk_core ov_conf SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dns.cpp)
endif()
