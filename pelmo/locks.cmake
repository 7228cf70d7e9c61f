# Shared foundation pieces used by POP-side and SMTP-side programs alike:
# pelmo_hash: hashed spool naming of drop files and bin directories.
# pelmo_lock: dot locks and whole-file locks; it logs through log_error, so
#   each program also links its own logger (pelmo_logstub, the POP3 server's
#   logger, or the SMTP server's).
# pelmo_recent: the recent-login file "access.now".
add_library(pelmo_hash STATIC ${CMAKE_CURRENT_LIST_DIR}/spool_hash.cpp)
target_include_directories(pelmo_hash PUBLIC ${CMAKE_CURRENT_LIST_DIR})
add_library(pelmo_lock STATIC ${CMAKE_CURRENT_LIST_DIR}/dotlock.cpp)
target_include_directories(pelmo_lock PUBLIC ${CMAKE_CURRENT_LIST_DIR})
add_library(pelmo_recent STATIC ${CMAKE_CURRENT_LIST_DIR}/recent.cpp)
target_include_directories(pelmo_recent PUBLIC ${CMAKE_CURRENT_LIST_DIR})
