# End of a message in the SMTP session: the end-of-data chain (eod) and
# end-of-message processing with the immediate delivery status notification
# and the disk-full notice (cmd_process). An object library, as DATA is:
# the session layer reaches it only through hooks set by a static
# initialiser, so the object must go straight into the program. Local
# delivery and the queue come from later fragments (the queue through
# que_add_hook).
set(_eo ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_session AND TARGET trelk_tcp AND TARGET trelk_mail AND TARGET trelk_core AND TARGET trelk_mfilter
   AND TARGET trelk_data)
  add_library(trelk_eod OBJECT ${_eo}/eod.cpp ${_eo}/cmd_process.cpp)

  # The server program and local delivery are defined by later fragments.
  function(_trelk_eod_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_eod)
      if(TARGET trelk_deliver)
        target_compile_definitions(trelk_eod PRIVATE EOD_HAVE_DELIVER=1)
        target_link_libraries(trelk PRIVATE trelk_deliver)
      endif()
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_eod_link_program)
endif()
