# libFuzzer targets, built with clang (the rest of the tree is built with GCC)
# and carrying their own sanitizers, so only the plain host build has them.
# Each target's kept inputs live next to it in fuzz/seeds/NAME and
# fuzz/regressions/NAME; the test runs scripts/fuzz-run.sh for a few seconds
# and scripts/fuzz.sh runs every target listed in fuzz/targets.txt longer.
find_program(FUZZ_CLANGXX NAMES clang++ clang++-14 PATHS /usr/bin NO_DEFAULT_PATH)
set(FUZZ_TEST_SECONDS 4 CACHE STRING "Seconds each fuzz target runs in the test suite")
if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING AND NOT SANITIZE AND FUZZ_CLANGXX)
  set(FUZZ_ENABLED ON)
  add_custom_target(fuzzers)
else()
  set(FUZZ_ENABLED OFF)
endif()
set(FUZZ_FLAGS -std=c++20 -g -O1 -Wall -Wextra -Werror -fno-omit-frame-pointer
    -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# add_fuzzer(NAME target PROGRAM prog SOURCES ... [INCLUDES ...] [LIBS ...]
#            [WRAPPER command...])
# Builds PROGRAM_fuzz_NAME from SOURCES (the target's file first) and
# registers the test of the same name. Objects are shared between the targets
# of one folder.
function(add_fuzzer)
  if(NOT FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;PROGRAM" "SOURCES;INCLUDES;LIBS;WRAPPER" ${ARGN})
  set(name ${F_PROGRAM}_fuzz_${F_NAME})
  # The headers every program shares (wire walks, MAC text).
  set(incs -I${CMAKE_SOURCE_DIR}/common/include)
  foreach(dir ${F_INCLUDES})
    list(APPEND incs -I${dir})
  endforeach()
  set(objs)
  foreach(src ${F_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/fuzzobj/${flat}.o)
    get_property(known DIRECTORY PROPERTY FUZZ_OBJECTS)
    if(NOT obj IN_LIST known)
      set_property(DIRECTORY APPEND PROPERTY FUZZ_OBJECTS ${obj})
      add_custom_command(OUTPUT ${obj}
        COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} -fsanitize=fuzzer-no-link ${incs}
                -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src}
        DEPFILE ${obj}.d
        COMMENT "Fuzz build: ${rel}"
        VERBATIM)
    endif()
    list(APPEND objs ${obj})
  endforeach()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} -fsanitize=fuzzer ${objs} ${F_LIBS} -o ${bin}
    DEPENDS ${objs}
    COMMENT "Linking fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name}_bin ALL DEPENDS ${bin})
  add_dependencies(fuzzers ${name}_bin)

  set(kept ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  add_test(NAME ${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz-run.sh ${bin} ${kept} ${F_NAME}
                   ${FUZZ_TEST_SECONDS} ${out}-test ${F_WRAPPER})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  string(REPLACE ";" " " wrapper "${F_WRAPPER}")
  set_property(GLOBAL APPEND PROPERTY FUZZ_MANIFEST "${bin}|${kept}|${F_NAME}|${out}|${wrapper}")
endfunction()

# Lists every target for scripts/fuzz.sh, one "binary|kept|name|out|wrapper" a line.
function(fuzz_write_manifest)
  if(FUZZ_ENABLED)
    get_property(lines GLOBAL PROPERTY FUZZ_MANIFEST)
    string(REPLACE ";" "\n" text "${lines}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${text}\n")
  endif()
endfunction()
