# POP-side foundation libraries.
# pelmo_hash_fn: manager challenge hash and password-file scrambling; no
#   logger needed (also linked by the SMTP-side password module).
add_library(pelmo_hash_fn STATIC ${CMAKE_CURRENT_LIST_DIR}/lib_hash.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/ctlscramble.cpp)
target_include_directories(pelmo_hash_fn PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# pelmo_poplib: utility library, language files, configuration loading and
#   the POP-side manager password file. The program also links one logger
#   (pelmo_log, the slave's, or pelmo_logstub) and the POP3 server's
#   services (the server itself, or pelmo_popstubs).
add_library(pelmo_poplib STATIC ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/lang.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/inip.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/ctlpass.cpp)
target_include_directories(pelmo_poplib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pelmo_poplib PUBLIC ov_conf mailid pelmo_hash_fn)

# pelmo_log: the POP3 server's full logger.
add_library(pelmo_log STATIC ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
target_include_directories(pelmo_log PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pelmo_log PUBLIC ov_conf)

# pelmo_popstubs: stub forms of the POP3 server's services for the
#   command-line programs and tests.
add_library(pelmo_popstubs STATIC ${CMAKE_CURRENT_LIST_DIR}/pop_stubs.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/pop_stubs_pchan.cpp)
target_include_directories(pelmo_popstubs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
