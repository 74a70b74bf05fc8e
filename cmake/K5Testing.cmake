# k5_add_test(<name> SOURCES <files...> [LIBS <targets...>] [FIXTURES <fixtures...>] [ERR_LOG]
#             [SHARDS <n>])
# ERR_LOG: the suite's err texts go to <build>/err-logs/<name>-*.log (K5_ERR_LOG names
# <name>.log; each process writes a file of its own beside it), which the check err_secrets scans
# after the suites.
# One GoogleTest program. Natively each test case becomes a CTest test; under Wine starting Wine per
# case would cost a second each, so the program runs as SHARDS CTest tests (default 1), each a
# process that runs every SHARDS-th case (GoogleTest's own sharding), side by side like the rest.
include(GoogleTest)

# Where the suites registered with ERR_LOG write the err texts they were handed.
set(K5_ERR_LOG_DIR ${CMAKE_BINARY_DIR}/err-logs)

# Test programs are compiled for a short build rather than for speed: the optimiser is most of the
# time of a GoogleTest-heavy file (the histogram driver: 49 s at -O2 -g, 10 s at -Og -g1), and the
# programs are small. -g1 keeps the line tables that sanitizer reports and backtraces use. What the
# tests test (the library and its core) keeps the configuration's own flags.
set(K5_TEST_CODE_OPTIONS -Og -g1)
function(k5_test_code target)
  target_compile_options(${target} PRIVATE ${K5_TEST_CODE_OPTIONS})
endfunction()

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(K5_TEST_LABEL win32)
  else()
    set(K5_TEST_LABEL win64)
  endif()
  # GoogleTest is built from its sources here (cmake/K5Dependencies.cmake): test code too.
  foreach(target gtest gtest_main)
    k5_test_code(${target})
  endforeach()
  # Runs a test program under Wine and asks for its last word as well as its exit code.
  set(K5_WINE_TEST ${CMAKE_SOURCE_DIR}/scripts/wine-test.sh)
  # The project's own Wine prefix, made once before any Windows test runs.
  add_test(NAME wine_prefix COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix)
endif()

function(k5_add_test name)
  cmake_parse_arguments(arg "ERR_LOG" "SHARDS" "SOURCES;LIBS;FIXTURES" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main)
  k5_test_code(${name})
  if(arg_ERR_LOG)
    list(APPEND arg_FIXTURES err_log)
  endif()
  if(WIN32)
    if(NOT arg_SHARDS)
      set(arg_SHARDS 1)
    endif()
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(shard RANGE ${last})
      if(arg_SHARDS EQUAL 1)
        set(test ${name}.${K5_TEST_LABEL})
      else()
        set(test ${name}.${K5_TEST_LABEL}.${shard})
      endif()
      set(environment GTEST_TOTAL_SHARDS=${arg_SHARDS} GTEST_SHARD_INDEX=${shard})
      if(arg_ERR_LOG)
        # Wine passes the variable through as it is; the program opens it as a Z: path.
        list(APPEND environment "K5_ERR_LOG=Z:${K5_ERR_LOG_DIR}/${name}.log")
      endif()
      add_test(NAME ${test} COMMAND ${K5_WINE_TEST} "^\\[  PASSED  \\]" $<TARGET_FILE:${name}>)
      set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "wine_prefix;${arg_FIXTURES}"
                                              ENVIRONMENT "${environment}")
    endforeach()
  else()
    set(environment "")
    if(arg_ERR_LOG)
      set(environment ENVIRONMENT "K5_ERR_LOG=${K5_ERR_LOG_DIR}/${name}.log")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${environment})
    k5_require_fixtures(${name} "${arg_FIXTURES}")
  endif()
endfunction()

# k5_require_fixtures(<target> <fixtures>): the test cases gtest_discover_tests found in <target>
# (its default list, <target>_TESTS) require <fixtures>. gtest_discover_tests splits a list-valued
# property into separate words, so the fixtures are set by a file CTest includes after the
# discovered tests.
function(k5_require_fixtures target fixtures)
  if(NOT fixtures)
    return()
  endif()
  set(fixtures_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_fixtures.cmake)
  file(WRITE ${fixtures_file}
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED \"${fixtures}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${fixtures_file})
endfunction()
