# Checks the build settings at configure time, so a bad value never reaches a binary.

if(NOT VELMORA_SERVICE_ORIGIN MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
  message(FATAL_ERROR
    "VELMORA_SERVICE_ORIGIN must be https:// followed by a host name, with no port, "
    "path or trailing slash; got '${VELMORA_SERVICE_ORIGIN}'")
endif()

if(NOT VELMORA_UPDATE_PUBKEY STREQUAL "")
  string(LENGTH "${VELMORA_UPDATE_PUBKEY}" _velmora_pubkey_len)
  if(NOT _velmora_pubkey_len EQUAL 152 OR NOT VELMORA_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR
      "VELMORA_UPDATE_PUBKEY must be the 152-character base64 text of a minisign public-key file")
  endif()
endif()

if(NOT VELMORA_BUNDLE_TYPE MATCHES "^[a-z0-9]+$")
  message(FATAL_ERROR "VELMORA_BUNDLE_TYPE must be a lower-case word such as 'deb' or 'unknown'")
endif()
