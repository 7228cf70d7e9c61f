# RCPT TO of the SMTP session and the relay decision. An object library, as
# the verbs are: the dispatcher's verb table names verb_rcpt by a weak
# reference and the tarpit release is plugged into the background tick by
# a static initialiser, so the object must go straight into the program.
# It resolves local recipients through trelk_resolve, which the program
# links after it.
set(_rc ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_session AND TARGET trelk_tcp AND TARGET trelk_mail AND TARGET trelk_core
   AND TARGET trelk_rcpt AND TARGET trelk_resolve)
  add_library(trelk_rcptcmd OBJECT ${_rc}/cmd_rcpt.cpp)

  # The server program is defined by a later fragment.
  function(_trelk_rcptcmd_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_rcptcmd trelk_resolve trelk_rcpt trelk_wildrep trelk_session
                            trelk_mfilter trelk_mail trelk_core pelmo_hash pelmo_poplib trelk_poplog)
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_rcptcmd_link_program)
endif()
