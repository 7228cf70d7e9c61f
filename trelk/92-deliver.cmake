# Local delivery: the attempt loop, the mbox and file writer, the maildir
# writer, drop ownership and the over-quota cache (trelk_deliver). The
# free-space guard (cmd_checkfreespace) comes from the verb objects that
# the program links; program targets go to the robot module.
set(_dl ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_session AND TARGET trelk_mail AND TARGET trelk_core AND TARGET trelk_wildrep
   AND TARGET pelmo_lock AND TARGET trelk_children)
  add_library(trelk_deliver STATIC ${_dl}/deliver.cpp ${_dl}/maildir.cpp)
  target_link_libraries(trelk_deliver PUBLIC trelk_children trelk_session trelk_mail trelk_wildrep trelk_core
                        pelmo_lock ov_conf)

  # The server program is defined by a later fragment.
  function(_trelk_deliver_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_deliver)
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_deliver_link_program)
endif()
