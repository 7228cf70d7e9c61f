# The SMTP server's own asynchronous DNS resolver: lookup channels and the
# memory cache, DNS over TCP, query building and reply parsing, partial
# results and the disk cache.
set(_d ${CMAKE_CURRENT_LIST_DIR})

# trelk_dns: the resolver library (linked by the SMTP server and its tests).
add_library(trelk_dns STATIC
  ${_d}/dns_chan.cpp ${_d}/dns_tcp.cpp ${_d}/dns_parse.cpp ${_d}/dns_disk.cpp)
target_link_libraries(trelk_dns PUBLIC ov_conf)
if(TARGET trelk_core)
  target_link_libraries(trelk_dns PUBLIC trelk_core)
endif()
