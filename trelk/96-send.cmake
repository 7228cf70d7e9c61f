# Outbound delivery: the channel table, next hops and the client
# conversation (send.cpp, send_conv.cpp) and the outcomes with queue
# rewrites and status notifications (send_out.cpp). An object library: its
# engine hooks are set by a static initialiser, so the objects go straight
# into the program.
set(_sd ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_queue AND TARGET trelk_mail AND TARGET trelk_core)
  set(_sd_src)
  foreach(f send.cpp send_conv.cpp send_out.cpp)
    if(EXISTS ${_sd}/${f})
      list(APPEND _sd_src ${_sd}/${f})
    endif()
  endforeach()
  add_library(trelk_send OBJECT ${_sd_src})
  target_link_libraries(trelk_send PUBLIC trelk_queue trelk_mail trelk_core trelk_md5 trelk_wildrep ov_conf)

  # The server program is defined by a later fragment.
  function(_trelk_send_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_send)
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_send_link_program)
endif()
