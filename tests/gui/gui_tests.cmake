# One executable per window test file: tests/gui/test_<widget>.cpp, Qt Test on
# the offscreen platform so no display is needed. The fixture they share is
# built once. Included by tests/CMakeLists.txt for Linux and for Windows.

# The environment of every window test. The Windows build runs them through
# Wine (CMAKE_CROSSCOMPILING_EMULATOR, set by scripts/test-windows.sh), which
# finds Qt's libraries, and the compiler's runtime beside them, through
# WINEPATH; Qt then finds its plug-ins from where its libraries are.
# Wine keeps the build machine's QT_* variables away from Windows programs and
# hands them WINEQT_* as QT_*, hence the prefix on Windows. Without a console,
# Qt on Windows writes its messages and Qt Test's report to the debugger, which
# ctest does not see: QT_FORCE_STDERR_LOGGING sends them to standard error and
# standard output.
set(gui_test_environment "LC_ALL=C.UTF-8")
set(qt_variable "")
if(WIN32)
  string(REPLACE "/" "\\" qt_bin "Z:${MARENDO_WIN_DEPS}/qt/bin")
  set(gui_test_environment "WINEPATH=${qt_bin};WINEQT_FORCE_STDERR_LOGGING=1")
  set(qt_variable WINE)
endif()

add_library(marendo_gui_test_support STATIC gui/support/gui_fixture.cpp gui/support/gui_fixture.hpp)
set_target_properties(marendo_gui_test_support PROPERTIES AUTOMOC ON)
target_link_libraries(marendo_gui_test_support PUBLIC marendo_gui marendo_test_support Qt6::Test)
foreach(test_name
    test_app
    test_auto_export
    test_dialogs
    test_download_page
    test_format_page
    test_history_dialog
    test_terminal_list
    test_terminals_page
    test_theme
    test_window_fit)
  set(target gui_${test_name})
  add_executable(${target} gui/${test_name}.cpp)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE marendo_gui_test_support)
  add_dependencies(${target} Marendo)
  target_compile_definitions(${target} PRIVATE MARENDO_EXE_PATH="$<TARGET_FILE:Marendo>")
  # The screen-size tests run once per screen, below.
  if(NOT test_name MATCHES "^test_(window_fit|terminal_list|history_dialog)$")
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 300
      ENVIRONMENT "${qt_variable}QT_QPA_PLATFORM=offscreen;${gui_test_environment}")
  endif()
endforeach()

# The window on the small screens of office PCs: 1280 x 720 (1920 x 1080 at
# 150 %), the same less a 40-pixel task bar, which the offscreen platform
# can only show as a smaller screen, and the common laptop's 1366 x 768.
foreach(screen 1280x720 1280x680 1366x768)
  string(REPLACE "x" ";" screen_size ${screen})
  list(GET screen_size 0 screen_width)
  list(GET screen_size 1 screen_height)
  set(screen_file ${CMAKE_CURRENT_BINARY_DIR}/screen-${screen}.json)
  file(WRITE ${screen_file}
    "{\"screens\": [{\"name\": \"office\", \"x\": 0, \"y\": 0, \"width\": ${screen_width}, \"height\": ${screen_height}}]}\n")
  add_test(NAME gui_test_window_fit_${screen} COMMAND gui_test_window_fit)
  set_tests_properties(gui_test_window_fit_${screen} PROPERTIES TIMEOUT 300
    ENVIRONMENT "${qt_variable}QT_QPA_PLATFORM=offscreen:configfile=${screen_file};${gui_test_environment}")
  # The download tab's terminal list and the history dialog on the two screens themselves.
  if(NOT screen STREQUAL "1280x680")
    add_test(NAME gui_test_terminal_list_${screen} COMMAND gui_test_terminal_list)
    set_tests_properties(gui_test_terminal_list_${screen} PROPERTIES TIMEOUT 300
      ENVIRONMENT "${qt_variable}QT_QPA_PLATFORM=offscreen:configfile=${screen_file};${gui_test_environment}")
    add_test(NAME gui_test_history_dialog_${screen} COMMAND gui_test_history_dialog)
    set_tests_properties(gui_test_history_dialog_${screen} PROPERTIES TIMEOUT 300
      ENVIRONMENT "${qt_variable}QT_QPA_PLATFORM=offscreen:configfile=${screen_file};${gui_test_environment}")
  endif()
endforeach()
