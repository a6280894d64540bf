# Shared flags and the helpers every folder uses to declare its targets.

set(TARNEL_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 and above reports std::optional and std::expected payloads as maybe
  # uninitialized and vector inserts as out of bounds where they are not (each report of ours
  # was read and found sound); clang and the sanitizers keep watch over both.
  list(APPEND TARNEL_WARNINGS -Wno-maybe-uninitialized -Wno-array-bounds)
endif()

# What users run (libtarnel.so and the tarnel command) binds every symbol at load time and
# then makes its relocations read-only: no lazy binding, whose resolver spills vector
# registers (and what they hold, key bytes among it) onto the stack at a first call.
set(TARNEL_FULL_RELRO "LINKER:-z,relro" "LINKER:-z,now")

if(TARNEL_SANITIZE)
  set(TARNEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${TARNEL_SANITIZER_FLAGS})
  add_link_options(${TARNEL_SANITIZER_FLAGS})
endif()

# Test time limits are set for an idle machine of four cores or more; scripts/time-scale says
# how much longer this one may need, at configure time (TARNEL_TIME_SCALE overrides it).
# tarnel_test_timeout(SECONDS TEST...) gives each test the stretched limit, and the factor in
# its environment for the limits it sets itself on the programs it runs.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/time-scale
                OUTPUT_VARIABLE TARNEL_TIME_SCALE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE time_scale_result)
if(NOT time_scale_result EQUAL 0 OR NOT TARNEL_TIME_SCALE MATCHES "^[1-9][0-9]*$")
  set(TARNEL_TIME_SCALE 1)
endif()
function(tarnel_test_timeout seconds)
  math(EXPR limit "${seconds} * ${TARNEL_TIME_SCALE}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit})
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT TARNEL_TIME_SCALE=${TARNEL_TIME_SCALE})
endfunction()

# tarnel_library(NAME [DEPS ...] [PRIVATE_DEPS ...]): one static library per source folder,
# made of every .cpp file in the folder.
function(tarnel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS})
  if(TARNEL_FUZZ)
    # A fuzz target is guided by the coverage of the library code it drives, not only its own.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tarnel_test(NAME [AGENT_MAIN] DEPS ...): one GoogleTest binary of every *_test.cpp in the
# folder, its cases registered with CTest. With AGENT_MAIN the binary's main serves as the
# session agent when run with __agent, as the host program does, so that its tests can start
# agents from it.
function(tarnel_test name)
  cmake_parse_arguments(ARG "AGENT_MAIN" "" "SOURCES;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${sources} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS})
  target_compile_definitions(${name} PRIVATE TARNEL_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors")
  if(ARG_AGENT_MAIN)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/agent_test_main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnel_vault GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  math(EXPR discovery_timeout "60 * ${TARNEL_TIME_SCALE}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout})
endfunction()

# tarnel_bench(NAME SOURCES ... DEPS ...): one Google Benchmark program.
function(tarnel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS})
  # Quoted includes only: bench/ holds scripts whose names a standard header could match.
  target_compile_options(${name} PRIVATE -iquote ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# tarnel_fuzz(NAME SOURCES ... DEPS ...): one libFuzzer target; its corpus is fuzz/corpus/NAME.
function(tarnel_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNEL_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY TARNEL_FUZZ_TARGETS ${name})
endfunction()

# tarnel_bench_folder(DEPS ...): one benchmark program per bench_NAME.cpp in the folder.
function(tarnel_bench_folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    tarnel_bench(${name} SOURCES ${src} DEPS ${ARG_DEPS})
  endforeach()
endfunction()

# tarnel_fuzz_folder(DEPS ...): one fuzz target per fuzz_NAME.cpp in the folder.
function(tarnel_fuzz_folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    tarnel_fuzz(${name} SOURCES ${src} DEPS ${ARG_DEPS})
  endforeach()
endfunction()
