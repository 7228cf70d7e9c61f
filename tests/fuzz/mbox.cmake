# fuzz_mbox: stored messages through the mbox drop writer of local
# delivery, the drop read back and checked by an independent decoder.
# Linked as the delivery unit tests are, with the real connection engine
# instead of their stand-in (the free-space guard comes from the MAIL
# verb's source, the end-of-data stand-in from the program's weak links).
if(TARGET trelk_deliver AND TARGET trelk_tcp AND TARGET pelmo_poplib AND TARGET trelk_poplog)
  orv_fuzz(mbox
    LIBS trelk_deliver trelk_children trelk_rcpt trelk_session trelk_mfilter trelk_mail trelk_wildrep trelk_md5
         trelk_tcp trelk_dns trelk_core pelmo_lock pelmo_poplib trelk_poplog
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mbox.cpp ${CMAKE_SOURCE_DIR}/trelk/cmd_mail.cpp
            ${CMAKE_SOURCE_DIR}/trelk/cmd_misc.cpp ${CMAKE_SOURCE_DIR}/trelk/cmd_helo.cpp
            ${CMAKE_SOURCE_DIR}/trelk/later_links.cpp)
endif()
