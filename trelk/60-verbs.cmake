# SMTP verbs of the session layer: HELO, EHLO, HELP, ETRN with its relay
# packets, MAIL FROM with the free-space guard, VRFY, STARTTLS, RSET, QUIT.
# An object library: the dispatcher's verb table names these handlers by
# weak references, so their objects go straight into the programs that
# link trelk_verbs (an archive member would not be pulled in by them).
set(_v ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_session AND TARGET trelk_tcp AND TARGET trelk_mail AND TARGET trelk_core)
  add_library(trelk_verbs OBJECT ${_v}/cmd_helo.cpp ${_v}/cmd_etrn.cpp ${_v}/cmd_mail.cpp ${_v}/cmd_misc.cpp)
  # No link dependencies of its own: a program that links these objects
  # also links the session layer, the engine and the SMTP helpers, in the
  # order its own fragment chose (see 90-trelk.cmake).

  # The server program is defined by a later fragment.
  function(_trelk_verbs_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_verbs)
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_verbs_link_program)
endif()
