# SMTP authentication: the AUTH verb (PLAIN, LOGIN, CRAM-MD5) and the check
# against the passwd file or the external authenticator. An object library:
# the dispatcher names verb_auth by a weak reference and the module wires
# its continuation-line hook at load time, so its object must go straight
# into the program (an archive member would not be pulled in).
set(_a ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_session AND TARGET trelk_tcp AND TARGET trelk_mail AND TARGET trelk_core)
  add_library(trelk_auth OBJECT ${_a}/cmd_auth.cpp)
  # crypt comes from libcrypt; getspnam from the C library.
  find_library(ORV_LIBCRYPT crypt)

  # The server program and the recipient tables (mygetpwnam) are defined
  # by other fragments; link them once everything is configured.
  function(_trelk_auth_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_auth)
      if(TARGET trelk_rcpt)
        # The SMTP helpers again after the recipient tables, and the
        # POP-side library last, in the order the program's fragment chose.
        target_link_libraries(trelk PRIVATE trelk_rcpt trelk_md5 trelk_session trelk_mfilter trelk_mail
                              trelk_core pelmo_poplib trelk_poplog)
      endif()
      if(ORV_LIBCRYPT)
        target_link_libraries(trelk PRIVATE ${ORV_LIBCRYPT})
      endif()
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_auth_link_program)
endif()
