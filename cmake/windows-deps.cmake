# The libraries of the Windows build, cross-built with MinGW-w64: libcurl
# (Schannel), ICU, pugixml, SQLite and GoogleTest (and Qt for the window) from the
# prefix that scripts/build-windows-deps.sh leaves in the cache folder, given as
# MARENDO_WIN_DEPS; nlohmann-json, RapidJSON and CLI11 are headers and the same
# for every platform. Only the headers' own folders are put on the include path, so no
# other header of the build machine reaches the Windows build.
set(MARENDO_WIN_DEPS "" CACHE PATH
    "The prefix of the Windows libraries (the last line of scripts/build-windows-deps.sh)")
if(NOT MARENDO_WIN_DEPS OR NOT EXISTS "${MARENDO_WIN_DEPS}/lib")
  message(FATAL_ERROR "Set MARENDO_WIN_DEPS to the prefix that scripts/build-windows-deps.sh "
                      "prints (got '${MARENDO_WIN_DEPS}')")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${MARENDO_WIN_DEPS}")
if(EXISTS "${MARENDO_WIN_DEPS}/qt")
  list(APPEND CMAKE_FIND_ROOT_PATH "${MARENDO_WIN_DEPS}/qt")
endif()

# A header-only library of the build machine as an INTERFACE target, from a
# copy of its one folder.
function(marendo_header_library target folder header)
  if(NOT EXISTS "${folder}/${header}")
    message(FATAL_ERROR "${header} not found in ${folder}")
  endif()
  string(MAKE_C_IDENTIFIER "${target}" name)
  set(copy "${CMAKE_BINARY_DIR}/host-headers/${name}")
  file(COPY "${folder}" DESTINATION "${copy}")
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${copy}")
endfunction()

set(MARENDO_JSON_HEADERS /usr/include/nlohmann CACHE PATH "The folder of nlohmann/json.hpp")
set(MARENDO_CLI11_HEADERS /usr/include/CLI CACHE PATH "The folder of CLI/CLI.hpp")
marendo_header_library(nlohmann_json::nlohmann_json "${MARENDO_JSON_HEADERS}" json.hpp)
marendo_header_library(CLI11::CLI11 "${MARENDO_CLI11_HEADERS}" CLI.hpp)
set(MARENDO_RAPIDJSON_HEADERS /usr/include/rapidjson CACHE PATH "The folder of rapidjson/reader.h")
marendo_header_library(RapidJSON::RapidJSON "${MARENDO_RAPIDJSON_HEADERS}" reader.h)
set(CLI11_FOUND TRUE)

# ICU, static: the common library and a data library that holds only the
# converters the output encodings open. Marendo uses nothing of ICU's i18n
# library, which the Windows build therefore has not.
foreach(part uc:sicuuc data:sicudt)
  string(REPLACE ":" ";" part "${part}")
  list(GET part 0 component)
  list(GET part 1 file)
  add_library(ICU::${component} STATIC IMPORTED GLOBAL)
  set_target_properties(ICU::${component} PROPERTIES
    IMPORTED_LOCATION "${MARENDO_WIN_DEPS}/lib/lib${file}.a"
    INTERFACE_INCLUDE_DIRECTORIES "${MARENDO_WIN_DEPS}/include"
    INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
endforeach()
set_property(TARGET ICU::uc PROPERTY INTERFACE_LINK_LIBRARIES ICU::data advapi32)
add_library(ICU::i18n INTERFACE IMPORTED GLOBAL)
set_property(TARGET ICU::i18n PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)

# SQLite, static: the export ledger. CMake's own FindSQLite3 finds sqlite3.h
# and libsqlite3.a in the prefix (SQLite::SQLite3); a prefix built before the
# ledger gains it when scripts/build-windows-deps.sh runs again.
if(NOT EXISTS "${MARENDO_WIN_DEPS}/lib/libsqlite3.a")
  message(FATAL_ERROR "No SQLite in ${MARENDO_WIN_DEPS}: run scripts/build-windows-deps.sh again")
endif()

# The window needs the prefix's Qt (build-windows-deps.sh without --no-qt);
# its host tools (moc, rcc, uic) are the build machine's Qt of the same version.
if(EXISTS "${MARENDO_WIN_DEPS}/qt/lib/cmake/Qt6")
  set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt, for moc, rcc and uic")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH
      "The CMake packages of the build machine's Qt")
elseif(MARENDO_BUILD_GUI)
  message(STATUS "No Qt in ${MARENDO_WIN_DEPS}: the window and its tests are left out")
  set(MARENDO_BUILD_GUI OFF)
endif()
