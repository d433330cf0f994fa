# The sources of marendo_base, the layer that needs only the standard library,
# nlohmann-json and (on Windows) the Windows API. Listed here once because two
# builds use them: src/marendo/CMakeLists.txt, and the Windows checks
# (tests/windows/CMakeLists.txt), which cross-build the layer for Windows.
set(MARENDO_BASE_SOURCES
  base64.cpp
  compact_json.cpp
  config.cpp
  datetime.cpp
  files.cpp
  http_error.cpp
  records.cpp
  secret.cpp
  settings_value.cpp
  text.cpp)
