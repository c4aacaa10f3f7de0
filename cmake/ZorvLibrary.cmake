# zorv_library(<Name> [DEPS <targets>...])
#
# Builds the shared library <Name> from <Name>/src/<Name>/**.cpp (headers are
# included as <Name/Header.hpp>, or <Name/folder/Header.hpp> in a library with
# capability folders), the test program <Name>Tests from
# <Name>/tests/**.cpp (without tests/child and tests/data, linked with the
# shared helpers of ZorvTestSupport) and the benchmark program <Name>Bench from
# <Name>/bench/*.cpp, where those folders have sources. TEST_PROPERTIES are
# further CTest properties (name value ...) of every discovered test; each
# takes one value, since the discovery splits lists into arguments.
# The headers that nearly every test source includes, parsed once per test
# program into its precompiled header: GoogleTest and GoogleMock, the QtCore
# classes and the futures of Async. Every test program sees them (through
# ZorvTestSupport, which links Torvik and QtCore).
set(ZORV_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <QtCore/QByteArray> <QtCore/QCoreApplication> <QtCore/QDir> <QtCore/QFile> <QtCore/QFileInfo>
  <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QTemporaryDir> <QtCore/QVariant>
  <Async/Future.hpp> <Async/Promise.hpp>
  <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>)

# The headers that nearly every library source includes (the standard
# library's containers and utilities, QtCore's strings and values), parsed
# once into the precompiled header of ZorvLibraryHeaders that the libraries
# built on QtCore reuse.
set(ZORV_LIBRARY_PRECOMPILED_HEADERS
  <QtCore/QByteArray> <QtCore/QHash> <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QVariant>
  <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <stdexcept> <string> <vector>)

# zorv_unity_alone(<target>)
#
# In a unity build, the sources of <target> that cmake/unity-alone.txt lists
# are compiled alone: their file-local names (helpers, fixtures, constants
# in anonymous namespaces, using-directives, macros) clash with another
# source of the same target.
function(zorv_unity_alone target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/unity-alone.txt)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity-alone.txt alone REGEX "^[^#]")
  list(TRANSFORM alone PREPEND ${CMAKE_SOURCE_DIR}/)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source IN_LIST alone)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# zorv_test_optimization(<target>)
#
# ZORV_TEST_OPTIMIZATION for the test sources themselves. The libraries under
# test keep the build type's optimisation; only the code of the test program
# (its checks, fixtures and the templates it instantiates) is optimised less,
# which takes a third off its compile time at -O1 and a quarter more at
# -Og. (-O0 does not link: some inline members of the libraries' explicitly
# instantiated templates have no out-of-line copy in the libraries, and
# only inlining resolves their calls.)
function(zorv_test_optimization target)
  if(ZORV_TEST_OPTIMIZATION AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE ${ZORV_TEST_OPTIMIZATION})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # At -Og and -O1 GCC 12's bounds and overflow checks follow the standard
      # library's inlined string copies without the value ranges that -O2
      # gives them, and report writes past objects that never happen. The
      # libraries keep the checks.
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
    endif()
  endif()
endfunction()

# zorv_test_headers()
#
# ZorvTestHeaders: the one precompiled header of ZORV_TEST_PRECOMPILED_HEADERS
# that every test program reuses, instead of each program parsing the same
# headers into a header of its own. It is a program of one empty main, so
# that it compiles with the flags of a test program (position-independent
# executable code, ZORV_TEST_OPTIMIZATION) and the macros that every test
# program has (through ZorvTestSupport); the macros a program adds are not
# used by these headers. The compiler checks that a reused header fits each
# program's flags (-Winvalid-pch, an error where warnings are).
function(zorv_test_headers)
  if(NOT ZORV_TEST_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ZorvTestHeaders.cpp CONTENT "int main() { return 0; }\n")
  add_executable(ZorvTestHeaders ${CMAKE_BINARY_DIR}/ZorvTestHeaders.cpp)
  set_target_properties(ZorvTestHeaders PROPERTIES AUTOMOC OFF)
  target_link_libraries(ZorvTestHeaders PRIVATE Async ZorvTestSupport GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(ZorvTestHeaders PRIVATE ${ZORV_TEST_PRECOMPILED_HEADERS})
  zorv_test_optimization(ZorvTestHeaders)
endfunction()

# zorv_library_headers()
#
# ZorvLibraryHeaders (with ZORV_LIBRARY_PCH): the precompiled header of
# ZORV_LIBRARY_PRECOMPILED_HEADERS, compiled as a shared library's source
# (position-independent code, the build type's optimisation), for every
# library on QtCore to reuse. The compiler checks that it fits each library's
# flags (-Winvalid-pch, an error where warnings are).
function(zorv_library_headers)
  if(NOT ZORV_LIBRARY_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ZorvLibraryHeaders.cpp CONTENT "void zorvLibraryHeaders() {}\n")
  add_library(ZorvLibraryHeaders OBJECT ${CMAKE_BINARY_DIR}/ZorvLibraryHeaders.cpp)
  set_target_properties(ZorvLibraryHeaders PROPERTIES AUTOMOC OFF POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(ZorvLibraryHeaders PRIVATE Qt5::Core)
  # Most libraries get -pthread through the packages they use (it defines
  # _REENTRANT, which a reused header must match); the header and every
  # library that reuses it take it alike.
  target_compile_options(ZorvLibraryHeaders PRIVATE -pthread)
  target_precompile_headers(ZorvLibraryHeaders PRIVATE ${ZORV_LIBRARY_PRECOMPILED_HEADERS})
endfunction()

# zorv_test_compile_settings(<target>)
#
# What every test program compiles with: the precompiled test headers of
# ZorvTestHeaders (unless ZORV_TEST_PCH is off), unity units of
# ZORV_TEST_UNITY sources and ZORV_TEST_OPTIMIZATION.
function(zorv_test_compile_settings target)
  if(ZORV_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ZorvTestHeaders)
  endif()
  if(ZORV_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORV_TEST_UNITY})
    zorv_unity_alone(${target})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A test source included into a unity unit is not its main file, so
      # GCC would report its fixtures in anonymous namespaces as if a header
      # declared them.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  zorv_test_optimization(${target})
endfunction()

# zorv_bench_compile_settings(<target>)
#
# The benchmark programs compile in unity units of ZORV_TEST_UNITY sources,
# as the test programs do: like a test source, a benchmark source spends
# most of its compile time on the headers and templates it shares with the
# other sources of its program.
function(zorv_bench_compile_settings target)
  if(ZORV_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORV_TEST_UNITY})
    zorv_unity_alone(${target})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(zorv_library name)
  # LOCKED_TESTS (a gtest filter) and TEST_LOCK (a name): the tests that the
  # filter matches are discovered apart and run under ctest's RESOURCE_LOCK of
  # that name (a fixed port that only one test of the whole run may hold).
  cmake_parse_arguments(ARG "" "LOCKED_TESTS;TEST_LOCK" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/${name}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/src/${name}/*.hpp)
  if(NOT sources)
    message(WARNING "${name} has no sources yet; not built")
    return()
  endif()
  add_library(${name} SHARED ${sources} ${headers})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${dir}/src>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # A library on QtCore (directly or through another library) reuses the
  # libraries' precompiled header; one without Qt keeps its own includes.
  set(uses_qt OFF)
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^Qt5::")
      set(uses_qt ON)
    elseif(TARGET ${dep})
      get_target_property(dep_uses_qt ${dep} ZORV_USES_QT)
      if(dep_uses_qt)
        set(uses_qt ON)
      endif()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES ZORV_USES_QT ${uses_qt})
  if(ZORV_LIBRARY_PCH AND uses_qt)
    target_precompile_headers(${name} REUSE_FROM ZorvLibraryHeaders)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(ZORV_LIBRARY_UNITY)
    # The test command compiles the libraries in unity units
    # (scripts/test.sh): most of a unit's time is the back end's code for the
    # inline functions and templates of the headers, which a unity unit
    # emits once instead of once per source.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORV_LIBRARY_UNITY})
    zorv_unity_alone(${name})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A source included into a unity unit is not its main file, so GCC
      # would report its types in anonymous namespaces as if a header
      # declared them.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  elseif(CMAKE_UNITY_BUILD)
    # The fuzz build compiles the libraries in unity units (scripts/fuzz.sh).
    zorv_unity_alone(${name})
  endif()

  if(ZORV_BUILD_TESTS)
    # Tests sit in folders that mirror the library's; programs that the tests
    # start as child processes (tests/child) and test data are not part of
    # the test program.
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    list(FILTER test_sources EXCLUDE REGEX "/tests/(child|data)/")
    if(test_sources)
      add_executable(${name}Tests ${test_sources})
      target_include_directories(${name}Tests PRIVATE ${dir}/tests)
      target_link_libraries(${name}Tests PRIVATE ${name} ${ARG_TEST_DEPS} ZorvTestSupport GTest::gtest GTest::gmock Threads::Threads)
      zorv_test_compile_settings(${name}Tests)
      if(EXISTS ${dir}/tests/main.cpp)
        # The library brings its own main (to set up logging or schedulers).
      else()
        target_link_libraries(${name}Tests PRIVATE GTest::gtest_main)
      endif()
      if(ZORV_SANITIZER STREQUAL "thread" OR ZORV_SANITIZER STREQUAL "address")
        # Every test (and the test discovery) runs with the suppressions of
        # reports that come from inside system libraries (Qt, its PDF
        # library), which are not built with the sanitizer.
        set_target_properties(${name}Tests PROPERTIES
          CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/with-sanitizer-suppressions.sh")
      endif()
      # A property takes one value here (gtest_discover_tests splits lists
      # into separate arguments), so each variable has a property of its own.
      set(filter)
      if(ARG_LOCKED_TESTS)
        set(filter TEST_FILTER "-${ARG_LOCKED_TESTS}")
        gtest_discover_tests(${name}Tests
          DISCOVERY_MODE PRE_TEST
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          TEST_FILTER "${ARG_LOCKED_TESTS}"
          TEST_LIST ${name}Tests_LOCKED
          PROPERTIES ${ARG_TEST_PROPERTIES} RESOURCE_LOCK ${ARG_TEST_LOCK}
                     ENVIRONMENT "ZORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                     ENVIRONMENT_MODIFICATION "ZORV_TEST_DATA=set:${dir}/tests/data"
                     TIMEOUT ${ZORV_TEST_TIMEOUT})
      endif()
      gtest_discover_tests(${name}Tests
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        ${filter}
        PROPERTIES ${ARG_TEST_PROPERTIES} ENVIRONMENT "ZORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                   ENVIRONMENT_MODIFICATION "ZORV_TEST_DATA=set:${dir}/tests/data"
                   # A hung test fails instead of holding the whole run.
                   TIMEOUT ${ZORV_TEST_TIMEOUT})
    endif()
  endif()

  if(ZORV_BUILD_BENCHMARKS)
    file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    if(bench_sources)
      add_executable(${name}Bench ${bench_sources})
      target_link_libraries(${name}Bench PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
      zorv_bench_compile_settings(${name}Bench)
    endif()
  endif()
endfunction()
