# The SMTP server program trelk: start-up, reload and stop, housekeeping
# and the smart reload (trelk_main), and the executable itself. Built once
# the libraries it calls exist.
set(_h ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_core AND TARGET trelk_mail AND TARGET trelk_mfilter AND TARGET trelk_dns
   AND TARGET trelk_tcp AND TARGET trelk_session AND TARGET pelmo_lock AND TARGET pelmo_hash
   AND TARGET pelmo_poplib AND TARGET trelk_poplog)
  add_library(trelk_main STATIC ${_h}/startup.cpp ${_h}/reload.cpp ${_h}/collate.cpp
                                ${_h}/housekeep.cpp ${_h}/smartreload.cpp)
  target_link_libraries(trelk_main PUBLIC trelk_session trelk_tcp trelk_mfilter trelk_mail
                        trelk_dns trelk_core pelmo_lock pelmo_hash trelk_poplog mailid ov_conf)
  # Only the language-file module is taken from the POP-side library; it
  # comes last so the SMTP helpers are found first.
  target_link_libraries(trelk_main PUBLIC pelmo_poplib trelk_poplog)

  # later_links.cpp holds weak stand-ins for entry points of modules not yet
  # built; as an object of the program they are always present.
  add_executable(trelk ${_h}/main.cpp ${_h}/later_links.cpp)
  target_link_libraries(trelk PRIVATE trelk_main)
endif()
