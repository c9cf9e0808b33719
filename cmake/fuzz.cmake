# libFuzzer targets, built with clang and carrying their own sanitizers. The
# host build is usually GCC, and a CMake build has one C++ compiler, so the
# targets live in a clang build of their own: the host build configures this
# same tree in fuzz-clang/ with FUZZ_BUILD=ON and builds its `fuzzers` target
# (an external project, so any generator drives it). There add_fuzzer() makes
# ordinary executables; in the host build it registers the tests and the list
# scripts/fuzz.sh runs. Only the plain host build has fuzzers.
# Each target's kept inputs live next to it in fuzz/seeds/NAME and
# fuzz/regressions/NAME; the test runs scripts/fuzz-run.sh for a few seconds
# and scripts/fuzz.sh runs every target listed in fuzz/targets.txt longer.
option(FUZZ_BUILD "This is the clang build of the fuzz targets alone" OFF)
set(FUZZ_TEST_SECONDS 4 CACHE STRING "Seconds each fuzz target runs in the test suite")
set(FUZZ_FLAGS -std=c++20 -g -O1 -Wall -Wextra -Werror -fno-omit-frame-pointer
    -fsanitize=address,undefined -fno-sanitize-recover=undefined)

if(FUZZ_BUILD)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ_BUILD needs clang as the C++ compiler")
  endif()
  set(FUZZ_ENABLED ON)
  add_custom_target(fuzzers)
else()
  find_program(FUZZ_CLANGXX NAMES clang++ clang++-14 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(FUZZ_CLANG NAMES clang clang-14 PATHS /usr/bin NO_DEFAULT_PATH)
  # Parallel jobs of the fuzz build under Ninja (Make shares its jobserver);
  # empty: Ninja's default.
  set(FUZZ_BUILD_JOBS "" CACHE STRING "Parallel jobs of the clang fuzz build (Ninja)")
  if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING AND NOT SANITIZE AND FUZZ_CLANGXX AND FUZZ_CLANG)
    set(FUZZ_ENABLED ON)
    set(FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz-clang)
    if(CMAKE_GENERATOR MATCHES "Makefiles")
      # $(MAKE) joins the calling make's jobserver, so -jN holds for both.
      set(fuzz_build_command $(MAKE) fuzzers)
    else()
      set(fuzz_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --target fuzzers)
      if(FUZZ_BUILD_JOBS)
        list(APPEND fuzz_build_command --parallel ${FUZZ_BUILD_JOBS})
      endif()
    endif()
    include(ExternalProject)
    ExternalProject_Add(fuzzers
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${FUZZ_BINARY_DIR}
      CMAKE_ARGS -DFUZZ_BUILD=ON -DBUILD_TESTING=ON
                 -DCMAKE_CXX_COMPILER=${FUZZ_CLANGXX} -DCMAKE_C_COMPILER=${FUZZ_CLANG}
      BUILD_COMMAND ${fuzz_build_command}
      INSTALL_COMMAND ""
      # The fuzz build's own dependency scan decides what is out of date.
      BUILD_ALWAYS ON)
  else()
    set(FUZZ_ENABLED OFF)
  endif()
endif()

# add_fuzzer(NAME target PROGRAM prog SOURCES ... [INCLUDES ...] [LIBS ...]
#            [WRAPPER command...])
# Builds PROGRAM_fuzz_NAME from SOURCES (the target's file first) and
# registers the test of the same name. Each source is compiled once per
# folder (an object library of its own, with the include folders of the first
# target naming it) and linked into every target of that folder using it.
function(add_fuzzer)
  if(NOT FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;PROGRAM" "SOURCES;INCLUDES;LIBS;WRAPPER" ${ARGN})
  set(name ${F_PROGRAM}_fuzz_${F_NAME})
  file(RELATIVE_PATH reldir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  if(FUZZ_BUILD)
    add_executable(${name})
    foreach(src ${F_SOURCES})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      string(MAKE_C_IDENTIFIER "${reldir}/${rel}" flat)
      set(obj fuzzobj_${flat})
      if(NOT TARGET ${obj})
        add_library(${obj} OBJECT ${src})
        target_include_directories(${obj} PRIVATE ${CMAKE_SOURCE_DIR}/common/include ${F_INCLUDES})
        # Exactly these flags: the tree's own warning set is for GCC builds.
        set_property(TARGET ${obj} PROPERTY COMPILE_OPTIONS ${FUZZ_FLAGS} -fsanitize=fuzzer-no-link)
      endif()
      target_sources(${name} PRIVATE $<TARGET_OBJECTS:${obj}>)
      add_dependencies(${name} ${obj})
    endforeach()
    target_link_options(${name} PRIVATE ${FUZZ_FLAGS} -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX EXCLUDE_FROM_ALL ON)
    add_dependencies(fuzzers ${name})
    return()
  endif()

  set(bin ${FUZZ_BINARY_DIR}/${reldir}/${name})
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
  if(FUZZ_ENABLED AND NOT FUZZ_BUILD)
    get_property(lines GLOBAL PROPERTY FUZZ_MANIFEST)
    string(REPLACE ";" "\n" text "${lines}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${text}\n")
  endif()
endfunction()
