# Checks the build settings at configure time, so a bad value never reaches a binary.

# Lower case only, so that the policy, the permission pattern, the update endpoint and
# the redirect all carry the same text the web view reports; a numeric last label
# would make it an IPv4 address rather than a host name.
string(LENGTH "${VELMORA_SERVICE_ORIGIN}" _velmora_origin_len)
if(NOT VELMORA_SERVICE_ORIGIN MATCHES "^https://[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$"
   OR VELMORA_SERVICE_ORIGIN MATCHES "[a-z0-9-]{64}"
   OR VELMORA_SERVICE_ORIGIN MATCHES "[./][0-9]+$"
   OR _velmora_origin_len GREATER 261)
  message(FATAL_ERROR
    "VELMORA_SERVICE_ORIGIN must be https:// followed by a lower-case host name, with no port, "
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

if(NOT VELMORA_BRIDGE_CHANNELS MATCHES "^[0-9]$|^[1-5][0-9]$|^6[0-4]$")
  message(FATAL_ERROR "VELMORA_BRIDGE_CHANNELS must be a number from 0 to 64; got '${VELMORA_BRIDGE_CHANNELS}'")
endif()
