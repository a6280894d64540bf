# Shared flags and the helpers every folder uses to declare its targets.

set(TARNEL_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow)

if(TARNEL_SANITIZE)
  set(TARNEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${TARNEL_SANITIZER_FLAGS})
  add_link_options(${TARNEL_SANITIZER_FLAGS})
endif()

# tarnel_library(NAME SOURCES ... [DEPS ...]): one static library per source folder.
function(tarnel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tarnel_test(NAME SOURCES ... DEPS ...): one GoogleTest binary, its cases registered with CTest.
function(tarnel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS})
  target_compile_definitions(${name} PRIVATE TARNEL_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# tarnel_bench(NAME SOURCES ... DEPS ...): one Google Benchmark program.
function(tarnel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# tarnel_fuzz(NAME SOURCES ... DEPS ...): one libFuzzer target; its corpus is fuzz/corpus/NAME.
function(tarnel_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TARNEL_FUZZ_TARGETS ${name})
endfunction()
