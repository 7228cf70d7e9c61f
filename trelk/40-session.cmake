# SMTP session layer: the session record and event entry, connection
# screening and the welcome with the relay-check child, the command
# dispatcher, the per-client hourly limits and the bad-IP tally.
set(_s ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_core AND TARGET trelk_mail AND TARGET trelk_mfilter)
  add_library(trelk_session STATIC
    ${_s}/chan.cpp ${_s}/cmd_event.cpp ${_s}/screen.cpp ${_s}/relaycheck.cpp
    ${_s}/dispatch.cpp ${_s}/limits.cpp ${_s}/badip.cpp ${_s}/recentpop.cpp)
  target_link_libraries(trelk_session PUBLIC trelk_mfilter trelk_mail trelk_core ov_conf)
  target_compile_definitions(trelk_session PRIVATE ORV_VERSION="${PROJECT_VERSION}")
  if(TARGET pelmo_recent)
    target_link_libraries(trelk_session PUBLIC pelmo_recent)
  endif()
  # lang_set calls the language-file module (lang_read), which programs
  # take from pelmo_poplib after the SMTP libraries (see 90-trelk.cmake).
endif()
