# The mail queue: queue files and their numbers, the in-memory queue with
# its scheduler, and the start-up maintenance of the work directory. An
# object library: the hooks of the session, verb and DATA modules are set
# by a static initialiser, so the objects go straight into the program.
set(_q ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_mail AND TARGET trelk_core)
  add_library(trelk_queue OBJECT ${_q}/que_file.cpp ${_q}/que_mem.cpp ${_q}/que_maint.cpp)
  target_link_libraries(trelk_queue PUBLIC trelk_mail trelk_core ov_conf)

  # The server program is defined by a later fragment.
  function(_trelk_queue_link_program)
    if(TARGET trelk)
      target_link_libraries(trelk PRIVATE trelk_queue)
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_queue_link_program)
endif()
