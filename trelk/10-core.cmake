# SMTP server core library: logger, daily log, statistics and profiler,
# string/path/file/time helpers, pid file, crash handler, descriptor
# monitor and channel error history.
add_library(trelk_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/libfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daylog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pidfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp)
target_link_libraries(trelk_core PUBLIC ov_conf pelmo_wild)
# trelk_poplog: the POP-side log entry points (pelmo/log.h) routed to the
# SMTP logger, for SMTP programs that link the shared lock module.
add_library(trelk_poplog STATIC ${CMAKE_CURRENT_LIST_DIR}/poplog_shim.cpp)
target_link_libraries(trelk_poplog PUBLIC trelk_core)
