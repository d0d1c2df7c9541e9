# Helpers that give every target of ours the same warnings, include root and test wiring.

set(TAVRO_SOURCE_ROOT "${CMAKE_SOURCE_DIR}")

# Headers written by the build (the project's version), included as "ProjectVersion.h".
set(TAVRO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ProjectVersion.h.in" "${TAVRO_GENERATED_DIR}/ProjectVersion.h" @ONLY)

function(tavro_add_folders)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt.
function(tavro_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

function(tavro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TAVRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TAVRO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false maybe-uninitialized warnings inside the standard library once the
    # sanitizers instrument it (std::regex, std::function).
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# tavro_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(tavro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${TAVRO_SOURCE_ROOT}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tavro_warnings(${name})
endfunction()

# tavro_executable(name SOURCES ... [DEPS ...])
function(tavro_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${TAVRO_GENERATED_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  tavro_warnings(${name})
endfunction()

# What every test runs with, whatever the shell that started ctest exported: casting stays on the
# loopback interface, the machine's system bus is out of reach (a test that needs a bus makes a
# private one and names it itself), and nothing picks the Bluetooth back end, the radio's socket,
# the resources, the accelerator's verdict or the broadcast extension for the tests. An
# ENVIRONMENT_MODIFICATION list.
set(TAVRO_TEST_ENVIRONMENT
  "ULVO_LAN=set:loopback"
  "DBUS_SYSTEM_BUS_ADDRESS=set:unix:path=/nonexistent"
  "ULVO_BLUETOOTH=unset:"
  "ULVO_RADIO_SOCKET=unset:"
  "ULVO_RESOURCES=unset:"
  "ULVO_ACCEL_FORCE=unset:"
  "ULVO_ACCEL_VERDICT=unset:"
  "ULVO_BROADCAST_EXTENSION=unset:")

# tavro_clean_test_environment(test...): gives tests made with add_test (scripts, programs run as
# they are) the environment above; call it in the folder that added them.
function(tavro_clean_test_environment)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${TAVRO_TEST_ENVIRONMENT})
endfunction()

# tavro_test(name LABEL subsystem SOURCES ... [DEPS ...]): one GoogleTest executable, each test a
# CTest case carrying the subsystem's label.
function(tavro_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tavro_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${name}_TESTS
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  # Tests never touch the developer's own folders: their app home is in the build tree. Nor do
  # they see the developer's display, so nothing they do opens a browser or a mail program. The
  # discovery's PROPERTIES would cut a list value at its semicolons, so the environment is set on
  # the discovered tests by a script CTest reads after them.
  set(environment "ULVO_HOME=${CMAKE_CURRENT_BINARY_DIR}/home;DISPLAY=;WAYLAND_DISPLAY=")
  list(JOIN TAVRO_TEST_ENVIRONMENT ";" modification)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${script}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT [==[${environment}]==]\n    ENVIRONMENT_MODIFICATION [==[${modification}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# tavro_benchmark(name LABELS ... SOURCES ... [DEPS ...]): a Google Benchmark program, run by hand
# (ctest -L bench); never part of the default test run.
function(tavro_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tavro_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "bench;${ARG_LABELS}" TIMEOUT 1800)
  tavro_clean_test_environment(${name})
endfunction()

# tavro_fuzz(name SOURCES ... [DEPS ...] CORPUS dir): a libFuzzer target. Without libFuzzer the
# same entry point is linked with a driver that replays the seed corpus, and CTest runs that.
# Seeds named *.hex hold their bytes as hexadecimal text; scripts/fuzz runs the targets.
function(tavro_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(TAVRO_LIBFUZZER)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} "${TAVRO_SOURCE_ROOT}/tests/fuzz/ReplayMain.cpp")
  endif()
  target_include_directories(${name} PRIVATE "${TAVRO_SOURCE_ROOT}/tests/fuzz")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  tavro_warnings(${name})
  if(TAVRO_LIBFUZZER)
    # Only the seeds, once, and nothing written into the source tree's corpus.
    add_test(NAME ${name} COMMAND ${name} -runs=0 "${ARG_CORPUS}")
  else()
    add_test(NAME ${name} COMMAND ${name} "${ARG_CORPUS}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  tavro_clean_test_environment(${name})
  # One target builds them all (scripts/fuzz).
  if(NOT TARGET tavro_fuzz_targets)
    add_custom_target(tavro_fuzz_targets)
  endif()
  add_dependencies(tavro_fuzz_targets ${name})
endfunction()
