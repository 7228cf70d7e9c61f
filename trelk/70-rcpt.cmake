# Recipient tables of the SMTP server: the recipient chain and its answer
# rule (fwd), the virtual user tables (virt), the domain-user table
# (domuser), the passwd-file walk (pwwalk) and the alias tables in the
# legacy and the new format (alias, alias_old, alias_new).
set(_r ${CMAKE_CURRENT_LIST_DIR})

# trelk_rcpt: the recipient-table library. It uses the session record and
# its datalist helpers (trelk_session); the channel resume (tcp_unpause)
# comes from the connection engine that the program links.
if(TARGET trelk_core AND TARGET trelk_mail AND TARGET trelk_session AND TARGET pelmo_hash)
  add_library(trelk_rcpt STATIC
    ${_r}/fwd.cpp ${_r}/virt.cpp ${_r}/domuser.cpp ${_r}/pwwalk.cpp
    ${_r}/alias.cpp ${_r}/alias_old.cpp ${_r}/alias_new.cpp)
  target_link_libraries(trelk_rcpt PUBLIC trelk_session trelk_mail trelk_core pelmo_hash ov_conf)
endif()
