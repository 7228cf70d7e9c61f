# fuzz_smtp: a client's byte stream into the SMTP server's real engine,
# session layer and verbs. The harness is linked like the trelk program
# (its libraries and objects, every module but main()), except outbound
# delivery: nothing may leave the process, so the queue is filled but
# never sent.
if(TARGET trelk)
  get_target_property(_fz_libs trelk LINK_LIBRARIES)
  get_target_property(_fz_srcs trelk SOURCES)
  list(FILTER _fz_srcs EXCLUDE REGEX "/main\\.cpp$")
  list(REMOVE_ITEM _fz_libs trelk_send)
  orv_fuzz(smtp LIBS ${_fz_libs} SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_smtp.cpp ${_fz_srcs})
endif()
