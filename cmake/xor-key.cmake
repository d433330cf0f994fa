# The fallback scramble key for stored passwords where Windows data protection
# is absent. It is a build setting so the sources carry no key; changing it makes
# "b64:" passwords written under the old key read back as different text.
# Shared by the main build and the Windows checks (tests/windows).
set(MARENDO_XOR_KEY "Oltrana-Marendo-Key-v01" CACHE STRING
    "23 ASCII bytes used to scramble stored passwords without Windows data protection")
string(LENGTH "${MARENDO_XOR_KEY}" _marendo_key_len)
if(NOT _marendo_key_len EQUAL 23)
  message(FATAL_ERROR "MARENDO_XOR_KEY must be exactly 23 ASCII bytes (got ${_marendo_key_len})")
endif()
