# Recipient resolution of the SMTP server: address processing with the
# configured carbon copies and forwards (address), the local user lookup
# and its answer processing (lookup_user), and users' forwards (userfwd).
set(_rs ${CMAKE_CURRENT_LIST_DIR})

# trelk_resolve: built on the recipient tables. The lookup pool, the relay
# decision of RCPT, the quota cache of local delivery and the bad-user tally
# are reached through weak references, so the library links without them.
if(TARGET trelk_rcpt AND TARGET trelk_wildrep AND TARGET pelmo_hash)
  add_library(trelk_resolve STATIC ${_rs}/address.cpp ${_rs}/lookup_user.cpp ${_rs}/userfwd.cpp)
  target_link_libraries(trelk_resolve PUBLIC trelk_rcpt trelk_wildrep trelk_session trelk_mail trelk_core
                        pelmo_hash ov_conf)
endif()
