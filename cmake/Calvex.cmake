# calvex_library(<name> [DEPS targets...] [TEST_DEPS targets...] [TEST_LABEL label])
#
# Builds the folder's sources (every *.cpp but *_test.cpp, *_fuzz.cpp and
# *_bench.cpp) as the static library calvex_<name>, its *_test.cpp files as
# one GoogleTest program registered with CTest, each *_fuzz.cpp as a libFuzzer
# target (fuzz builds) or a corpus replayer (other builds, where replaying its
# <stem>_corpus folder is a unit test), and each
# *_bench.cpp as a Google Benchmark program (when benchmarks are on).
function(calvex_library name)
  cmake_parse_arguments(A "" "TEST_LABEL;TEST_TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_TEST_LABEL)
    set(A_TEST_LABEL unit)
  endif()
  if(NOT A_TEST_TIMEOUT)
    set(A_TEST_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  set(target calvex_${name})
  # fmt has no static library in Debian: with the libraries linked in, it is
  # compiled into each user instead.
  if(CALVEX_STATIC_DEPS)
    set(fmt_lib fmt::fmt-header-only)
  else()
    set(fmt_lib fmt::fmt)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} ${fmt_lib} Threads::Threads)
    target_compile_definitions(${target} PUBLIC CALVEX_VERSION="${CALVEX_VERSION}")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS} ${fmt_lib} Threads::Threads)
  endif()

  if(CALVEX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_test ${tests})
      target_link_libraries(${target}_test PRIVATE ${target} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_test PRIVATE
        CALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CALVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
      add_test(NAME ${name} COMMAND ${target}_test)
      set_tests_properties(${name} PROPERTIES LABELS ${A_TEST_LABEL} TIMEOUT ${A_TEST_TIMEOUT})
    endif()
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${stem} ${f})
    target_link_libraries(${stem} PRIVATE ${target})
    # All fuzz targets sit at the top of the build tree, where the fuzz scripts look.
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    if(CALVEX_FUZZ)
      if(NOT TARGET fuzzers)
        add_custom_target(fuzzers)
      endif()
      add_dependencies(fuzzers ${stem})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      add_test(NAME ${stem} COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-one ${stem} 20)
      set_tests_properties(${stem} PROPERTIES LABELS fuzz TIMEOUT 120)
    else()
      # Outside fuzz builds the target replays the inputs it is given, so the
      # sanitized test build can rerun a saved corpus or crash file; its seed
      # corpus runs as an ordinary test.
      target_sources(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cpp)
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_corpus)
      if(CALVEX_BUILD_TESTS AND IS_DIRECTORY ${corpus})
        add_test(NAME ${stem}_corpus COMMAND ${stem} ${corpus})
        set_tests_properties(${stem}_corpus PROPERTIES LABELS unit TIMEOUT 120)
      endif()
    endif()
  endforeach()

  if(CALVEX_BUILD_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
    foreach(b ${benches})
      get_filename_component(stem ${b} NAME_WE)
      add_executable(${stem} ${b})
      target_link_libraries(${stem} PRIVATE ${target} ${A_TEST_DEPS} benchmark::benchmark)
    endforeach()
  endif()
endfunction()
