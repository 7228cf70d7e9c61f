# DATA reception of the SMTP session: the DATA verb, message lines into the
# work file, footers, loop alert, truncation notice and the envelope file.
# An object library, as the verbs are: the dispatcher's verb table names
# verb_data by a weak reference and the session layer's line hook is set
# by a static initialiser, so the object must go straight into the program.
set(_dt ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_session AND TARGET trelk_tcp AND TARGET trelk_mail AND TARGET trelk_core AND TARGET trelk_mfilter)
  add_library(trelk_data OBJECT ${_dt}/cmd_data.cpp)

  # The server program is defined by a later fragment.
  function(_trelk_data_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_data)
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_data_link_program)
endif()
