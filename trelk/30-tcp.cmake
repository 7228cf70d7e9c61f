# SMTP server connection engine: channel table and select loop, admission
# of incoming connections, channel I/O and line assembly.
set(_t ${CMAKE_CURRENT_LIST_DIR})

# trelk_tcp_obj: the engine's objects; trelk_tcp: the engine library linked
# by the SMTP server. The engine calls the session layer (cmd_event,
# cmd_getchanstate, cmd_recentpop); the engine's own tests link the objects
# with their own versions of those three.
add_library(trelk_tcp_obj OBJECT ${_t}/tcp_engine.cpp ${_t}/tcp_loop.cpp ${_t}/tcp_admit.cpp ${_t}/tcp_io.cpp)
add_library(trelk_tcp STATIC $<TARGET_OBJECTS:trelk_tcp_obj>)
foreach(_lib ov_conf trelk_mail trelk_dns trelk_core)
  if(TARGET ${_lib})
    target_link_libraries(trelk_tcp_obj PUBLIC ${_lib})
    target_link_libraries(trelk_tcp PUBLIC ${_lib})
  endif()
endforeach()

# The session layer's fragment is read after this one. The engine and the
# session layer call each other, so once every fragment is in, the engine
# library also links the session library (CMake repeats such a cycle of
# static libraries on the link line).
function(_trelk_tcp_link_session)
  if(TARGET trelk_session)
    target_link_libraries(trelk_tcp PUBLIC trelk_session)
  endif()
endfunction()
cmake_language(DEFER CALL _trelk_tcp_link_session)
