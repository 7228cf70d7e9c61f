# Child processes and program deliveries (robots) and the external lookup
# pool with its answer cache. The objects are built once (trelk_children_obj)
# and packed into trelk_children for the tests; the program takes the
# objects themselves, because the life cycle reaches lookup_init,
# robot_init and the others only through weak references, which would not
# pull members out of an archive.
set(_k ${CMAKE_CURRENT_LIST_DIR})

if(TARGET trelk_core AND TARGET trelk_mail AND TARGET trelk_session AND TARGET trelk_wildrep
   AND TARGET trelk_md5 AND TARGET trelk_rcpt)
  add_library(trelk_children_obj OBJECT ${_k}/robot.cpp ${_k}/lookup_pool.cpp)
  target_link_libraries(trelk_children_obj PUBLIC trelk_rcpt trelk_session trelk_mail trelk_wildrep trelk_md5
                        trelk_core ov_conf)
  add_library(trelk_children STATIC $<TARGET_OBJECTS:trelk_children_obj>)
  target_link_libraries(trelk_children PUBLIC trelk_rcpt trelk_session trelk_mail trelk_wildrep trelk_md5
                        trelk_core ov_conf)

  function(_trelk_children_link_program)
    if(TARGET trelk)
      target_sources(trelk PRIVATE $<TARGET_OBJECTS:trelk_children_obj>)
      target_link_libraries(trelk PRIVATE trelk_rcpt trelk_wildrep trelk_md5 trelk_session trelk_mfilter
                            trelk_mail trelk_core pelmo_poplib trelk_poplog)
    endif()
  endfunction()
  cmake_language(DEFER CALL _trelk_children_link_program)
endif()
