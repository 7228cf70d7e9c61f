# Mail-side libraries of the SMTP server: digests and encodings, wildcard
# replace, the SMTP-side manager password module, list matching with the
# domain tables and the mail library, and the message-filter services.
set(_m ${CMAKE_CURRENT_LIST_DIR})

# trelk_md5: MD5, HMAC-MD5, base64, AUTH PLAIN packing.
add_library(trelk_md5 STATIC ${_m}/md5.cpp)

# trelk_wildrep: wildcard replace with captures (also linked by the tools).
add_library(trelk_wildrep STATIC ${_m}/wildrep.cpp)

# trelk_pass: SMTP-side manager password module (also linked by the list
# server, the watchdog and the SMTP manager client); scrambling and the
# challenge hash come from the shared pelmo_hash_fn.
if(TARGET pelmo_hash_fn)
  add_library(trelk_pass STATIC ${_m}/ctlpass_smtp.cpp)
  target_link_libraries(trelk_pass PUBLIC pelmo_hash_fn)
endif()

if(TARGET trelk_core)
  # trelk_mail: list matching, host/virtual-domain tables, mail library.
  add_library(trelk_mail STATIC ${_m}/iplist.cpp ${_m}/domains.cpp ${_m}/maillib.cpp)
  target_link_libraries(trelk_mail PUBLIC ov_conf trelk_core)

  # trelk_mfilter: the process runner and the pass-through filter services.
  add_library(trelk_mfilter STATIC ${_m}/process.cpp ${_m}/mfilter_pass.cpp)
  target_link_libraries(trelk_mfilter PUBLIC trelk_mail trelk_core)
endif()
