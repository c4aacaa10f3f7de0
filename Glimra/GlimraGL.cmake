# GlimraGL: the OpenGL render driver, its GL objects, surfaces and the GPU
# extension layers (Glimra/src/Glimra/gl). A shared library of its own over
# Glimra, so that only programs that draw load GL code; it links no GL
# library either: Qt resolves the GL entry points at run time, and the GLX
# ones are looked up by name in the GL library already loaded.
set(glimra_dir ${CMAKE_SOURCE_DIR}/Glimra)
file(GLOB_RECURSE glimra_gl_sources CONFIGURE_DEPENDS ${glimra_dir}/src/Glimra/gl/*.cpp)
file(GLOB_RECURSE glimra_gl_headers CONFIGURE_DEPENDS ${glimra_dir}/src/Glimra/gl/*.hpp)
add_library(GlimraGL SHARED ${glimra_gl_sources} ${glimra_gl_headers})
target_link_libraries(GlimraGL PUBLIC Glimra Temvo Torvik Geomi Qt5::Gui)
if(ZORV_LIBRARY_UNITY)
  set_target_properties(GlimraGL PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORV_LIBRARY_UNITY})
  zorv_unity_alone(GlimraGL)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(GlimraGL PRIVATE -Wno-subobject-linkage)
  endif()
elseif(CMAKE_UNITY_BUILD)
  zorv_unity_alone(GlimraGL)
endif()

if(ZORV_BUILD_TESTS)
  # The GL tests need a display: every process (the test discovery too) runs
  # under a private X server with the software rasteriser
  # (scripts/with-xvfb.sh), chained with the sanitizer suppressions where a
  # sanitizer is built in. No display is a failure, never a skip.
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  file(GLOB_RECURSE glimra_gl_test_sources CONFIGURE_DEPENDS ${glimra_dir}/tests/gl/*.cpp)
  add_executable(GlimraGLTests ${glimra_gl_test_sources})
  target_include_directories(GlimraGLTests PRIVATE ${glimra_dir}/tests)
  target_link_libraries(GlimraGLTests PRIVATE GlimraGL ZorvTestSupport GTest::gtest GTest::gmock Qt5::Test
                                              Threads::Threads ${CMAKE_DL_LIBS})
  zorv_test_compile_settings(GlimraGLTests)
  # The isolation test reads the server program (built with the whole tree;
  # the test names the target when it is missing) and this library.
  target_compile_definitions(GlimraGLTests PRIVATE GLIMRA_SERVER_PROGRAM="$<TARGET_FILE:zorv-tessary-server>"
                                                   GLIMRA_GL_LIBRARY="$<TARGET_FILE:GlimraGL>"
                                                   GLIMRA_DATA_DIR="${CMAKE_SOURCE_DIR}/data")
  set(glimra_gl_launcher ${CMAKE_SOURCE_DIR}/scripts/with-xvfb.sh --)
  if(ZORV_SANITIZER STREQUAL "thread" OR ZORV_SANITIZER STREQUAL "address")
    list(APPEND glimra_gl_launcher ${CMAKE_SOURCE_DIR}/scripts/with-sanitizer-suppressions.sh)
  endif()
  set_target_properties(GlimraGLTests PROPERTIES CROSSCOMPILING_EMULATOR "${glimra_gl_launcher}")
  gtest_discover_tests(GlimraGLTests
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/Glimra
    PROPERTIES LABELS glimra-gl ENVIRONMENT "ZORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "ZORV_TEST_DATA=set:${glimra_dir}/tests/data"
               TIMEOUT ${ZORV_TEST_TIMEOUT})
endif()

if(ZORV_BUILD_BENCHMARKS)
  # The GL benchmarks (Glimra/bench/gl, not part of GlimraBench): run them
  # through scripts/with-xvfb.sh; their main makes the GUI application.
  file(GLOB glimra_gl_bench_sources CONFIGURE_DEPENDS ${glimra_dir}/bench/gl/*.cpp)
  if(glimra_gl_bench_sources)
    add_executable(GlimraGLBench ${glimra_gl_bench_sources})
    target_link_libraries(GlimraGLBench PRIVATE GlimraGL benchmark::benchmark Threads::Threads)
    # The render context's and the stroke drawing's benchmarks read the
    # built-in shader files from the tree.
    target_compile_definitions(GlimraGLBench PRIVATE GLIMRA_DATA_DIR="${CMAKE_SOURCE_DIR}/data")
  endif()
endif()
