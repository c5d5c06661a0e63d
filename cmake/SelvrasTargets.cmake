# Helpers that give every target of ours the same compile settings.

function(selvras_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
  # Our copies of inline library code (std::shared_ptr's internals and the
  # like) stay inside our programs. A shared library that carries its own copy
  # (the web view's JavaScript engine) would otherwise be bound to ours, which
  # the sanitizer build instruments with type checks its objects (built
  # without type information) fail.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  # Warnings are errors with the compiler the project is built and tested
  # with; the fuzzing build (clang) only reports them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
    # g++ 12's optimiser misjudges the standard library code it inlines:
    # "literal" + std::string as an overlapping copy, a vector's pop_back
    # after a size check as index -1, a compare of two vectors as a negative
    # length, a vector's range insert as a write past the end of an empty
    # region, Asio's coroutine frames as freed by the wrong function, the
    # inactive member of an optional or expected kept in a coroutine frame as
    # uninitialised. These stay warnings, not errors, in its optimised builds
    # (the ThreadSanitizer tree among them: it builds at -O1).
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE
        "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<OR:$<NOT:$<CONFIG:Debug>>,$<BOOL:${SELVRAS_TSAN}>>>:-Wno-error=restrict;-Wno-error=array-bounds;-Wno-error=stringop-overread;-Wno-error=stringop-overflow;-Wno-error=mismatched-new-delete;-Wno-error=maybe-uninitialized>")
    endif()
  endif()
endfunction()

# selvras_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(selvras_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  selvras_defaults(${name})
  # Headers sit beside their sources; includes name the full path from the
  # repository root ("tulm/page_store/header.hpp").
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# selvras_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s] [PREFIX text]
#              [COST seconds] [LABEL label])
# One gtest binary; each test case becomes its own CTest entry (named
# <PREFIX><Suite>.<Case>) so ctest -j spreads them over the cores. COST is
# each case's expected run time: under ctest -j the costliest start first.
# LABEL lets ctest pick the binary's cases (-L) or leave them out (-LE).
function(selvras_test name)
  if(NOT SELVRAS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX;COST;LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  selvras_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}"
                       PROPERTIES ${properties})
endfunction()

# selvras_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS dir])
# A fuzz target defines LLVMFuzzerTestOneInput. Under SELVRAS_FUZZ (clang) it
# links libFuzzer; otherwise it links a small driver that replays every file
# of its corpus folder, which CTest runs as a regression test.
function(selvras_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  selvras_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(SELVRAS_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(ARG_CORPUS)
      # scripts/fuzz looks up a target's seed corpus here.
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz-corpora.txt "${name}=${ARG_CORPUS}\n")
    endif()
  else()
    target_link_libraries(${name} PRIVATE selvras_fuzz_replay)
    if(SELVRAS_BUILD_TESTS AND ARG_CORPUS)
      add_test(NAME ${name}.replay COMMAND ${name} ${ARG_CORPUS})
    endif()
  endif()
endfunction()
