# Compile-time measures shared by the engine, the app and the tests.
#
# Unity builds. Each library's and test program's own files are compiled as
# one translation unit (up to NORVANE_UNITY_BATCH files per unit), so the
# headers they share (Asio, GoogleTest, Qt, nlohmann-json, the standard
# library) are parsed, and the templates they instantiate compiled, once per
# target instead of once per file. Measured with GCC 12 at -O2 -g1: the 14
# files of adapter/outbound take 21 s as one unit against 28 s as two units
# of eight.
#
# The files of a unit share one translation unit, so two files of one unit
# must not define the same name at file scope (also inside an unnamed
# namespace): files that do are found when the build is configured
# (cmake/unity_groups.py) and put into different units. One the check misses
# sets SKIP_UNITY_BUILD_INCLUSION in its folder.
#
# The C++ files qmlcachegen writes for a QML module (one per QML file, each
# parsing the same QtQml headers for a few hundred lines of its own; every
# name in its own namespace) are compiled together in units of
# NORVANE_UNITY_QML_BATCH: 16 of them take 6 s as one unit against 63 s
# alone. The other generated files (moc, type registrations, resources, the
# qmlcache loader) define names of their own and stay alone.
#
# Test programs. A test program's own code is compiled at
# NORVANE_TEST_PROGRAM_OPT (-O0 in optimised builds): it gains nothing from
# optimising, which costs a third of its compile time (the adapter tests:
# 8.6 s at -O0, 10.1 s at -Og, 12.7 s at -O1); the code under test is in the
# libraries, built at the preset's level.
#
# Precompiled headers (NORVANE_PCH, off). Measured with the unity build: a
# unit's time goes to instantiating and compiling templates, not to parsing,
# so a precompiled header saved nothing (the app models' tests: 24.2 s with
# it and without it) while GCC mapped a 100-230 MB image into every compiler
# run (more system time) and each header cost 15 s to make. The holders stay
# available for measuring again as the tree grows (cmake/pch/):
#
#   holder            header              users
#   norvane_pch_test  test.h              engine test programs, end-to-end tests
#   app_pch           app.h               app components (app/)
#   app_pch_test      app_test.h          app test programs
#
# GCC takes a precompiled header only where it fits: made and used with the
# same -fPIC/-fPIE, and every macro defined on the command line when it was
# made defined the same way where it is used. Where one does not fit, GCC
# warns (-Winvalid-pch, added by CMake) and parses the headers itself.
#
# Linking. LLVM's linker (NORVANE_LLD, on where it is installed) links a test
# program in a third of the CPU time GNU ld takes (harlix_config_test: 0.7 s
# against 2.6 s, user and system); one thread each, as the build runs links
# side by side.
#
# NORVANE_UNITY=OFF compiles every file alone (for example to check that every
# file includes what it uses).
include_guard(GLOBAL)

option(NORVANE_PCH "Precompiled headers for the heavy third-party headers" OFF)
option(NORVANE_UNITY "Compile each library's and test program's files as one unit (unity build)" ON)
set(NORVANE_UNITY_BATCH 32 CACHE STRING "Most source files in one unity unit")
set(NORVANE_UNITY_QML_BATCH 32 CACHE STRING "Most qmlcachegen files in one unity unit")
set(NORVANE_TEST_PROGRAM_OPT "-O0" CACHE STRING
    "Optimisation of the test programs' own code in optimised builds (empty: the build type's)")

option(NORVANE_LLD "Link with LLVM's linker (ld.lld)" ON)
if(NORVANE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" NORVANE_HAVE_LLD)
  if(NORVANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld LINKER:--threads=1)
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang validates a reused precompiled header more strictly than GCC (the
  # fuzz preset).
  set(NORVANE_PCH OFF)
endif()

set(NORVANE_PCH_DIR ${CMAKE_SOURCE_DIR}/cmake/pch)
if(NORVANE_UNITY)
  # The system interpreter: it starts fast (one run per test program).
  find_program(NORVANE_UNITY_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT NORVANE_UNITY_PYTHON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(NORVANE_UNITY_PYTHON ${Python3_EXECUTABLE})
  endif()
endif()

# norvane_pch_holder(<name> EXECUTABLE|STATIC HEADER <file> [LIBS <targets...>]
#                    [DEFINITIONS <defs...>])
#
# Declares the target that makes the precompiled header <file> (below
# cmake/pch/) for others to reuse. An EXECUTABLE holder compiles like a program
# (-fPIE), a STATIC one like a library (-fPIC). LIBS only bring include folders
# and the definitions every user has as well.
function(norvane_pch_holder name kind)
  cmake_parse_arguments(H "" "HEADER" "LIBS;DEFINITIONS" ${ARGN})
  if(NOT NORVANE_PCH)
    return()
  endif()
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${name} EXCLUDE_FROM_ALL ${NORVANE_PCH_DIR}/holder.cpp)
  else()
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${NORVANE_PCH_DIR}/holder.cpp)
  endif()
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  target_compile_definitions(${name} PRIVATE ${H_DEFINITIONS})
  target_precompile_headers(${name} PRIVATE ${NORVANE_PCH_DIR}/${H_HEADER})
endfunction()

# norvane_use_pch(<target> <holder>): <target> reuses <holder>'s precompiled
# header.
function(norvane_use_pch target holder)
  if(NORVANE_PCH AND TARGET ${holder})
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${holder})
  endif()
endfunction()

# norvane_unity(<target>): compiles <target>'s files as unity units.
function(norvane_unity target)
  if(NORVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC warns when a type outside the main file (a header) holds a type
      # of the main file's unnamed namespace. In a unit every file is an
      # included one, so a file's own coroutine frames and classes over its
      # file-local types would be reported, though no header is involved.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
    # Once the folder has added all its sources to the target.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL norvane_unity_groups [[${target}]])")
  endif()
endfunction()

# norvane_test_program(<target> <holder>): the compile measures of a test
# program: its family's precompiled header, the unity build and
# NORVANE_TEST_PROGRAM_OPT.
function(norvane_test_program target holder)
  norvane_use_pch(${target} ${holder})
  norvane_unity(${target})
  norvane_test_program_opt(${target})
endfunction()

# norvane_test_program_opt(<target>): NORVANE_TEST_PROGRAM_OPT for <target>'s
# own code in optimised builds.
function(norvane_test_program_opt target)
  if(NORVANE_TEST_PROGRAM_OPT AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE ${NORVANE_TEST_PROGRAM_OPT})
  endif()
endfunction()

# norvane_unity_batch(<target> <files>): at most <files> of <target>'s own
# files in one unit, for a target whose one unit would take much longer than
# the others (a unit's time is mostly its own code, so a long unit is the
# tail of a parallel build); the folder says what the unit took.
function(norvane_unity_batch target files)
  set_target_properties(${target} PROPERTIES NORVANE_UNITY_BATCH ${files})
endfunction()

# norvane_unity_groups(<target>): puts <target>'s sources into unity units:
# its own files up to NORVANE_UNITY_BATCH a unit (or the target's own batch), two files that define the
# same file-scope name never in one (cmake/unity_groups.py); qmlcachegen's
# files among themselves; every other generated file alone.
function(norvane_unity_groups target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files)
  set(qml)
  foreach(source ${sources})
    if(source MATCHES "\\.(cpp|cc)$" AND NOT source MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE file)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${file}" in_build)
      if(NOT in_build)
        list(APPEND files ${file})
      elseif(file MATCHES "/\\.rcc/qmlcache/.*_(qml|js|mjs)\\.cpp$")
        list(APPEND qml ${file})
      endif()
    endif()
  endforeach()
  get_target_property(batch ${target} NORVANE_UNITY_BATCH)
  if(NOT batch)
    set(batch ${NORVANE_UNITY_BATCH})
  endif()
  if(files)
    execute_process(COMMAND ${NORVANE_UNITY_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py
                            ${batch} ${files}
                    OUTPUT_VARIABLE units OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" units "${units}")
    foreach(line ${units})
      string(REGEX MATCH "^([0-9]+) (.*)$" unused "${line}")
      set_source_files_properties(${CMAKE_MATCH_2} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP
                                                                                  src_${CMAKE_MATCH_1})
    endforeach()
  endif()
  # qmlcachegen's files in order, NORVANE_UNITY_QML_BATCH a unit.
  set(count 0)
  foreach(file ${qml})
    math(EXPR index "${count} / ${NORVANE_UNITY_QML_BATCH}")
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP qml_${index})
    math(EXPR count "${count} + 1")
  endforeach()
endfunction()

# norvane_test_programs_below(<dir> <holder> <libs>): the compile measures of
# every program declared in <dir> and its sub-folders: a corpus replay (it has
# a main of its own and no GoogleTest) gets the unity build and the test
# programs' optimisation; a program that links one of <libs> (the engine's
# test main, the host's library, the app's test main) is a test program
# (norvane_test_program). The Qt end-to-end programs gain the most: their
# files each parse the same Qt, QCoro and fixture headers (about 15 s a file)
# and at -O2 compile the fixture's inline code once per file; the six files of
# the panel program took about 200 s apart at -O2 and take about 40 s as one
# unit at -O0.
function(norvane_test_programs_below dir holder libs)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(linked ${target} LINK_LIBRARIES)
    set(is_test OFF)
    foreach(lib ${libs})
      if(lib IN_LIST linked)
        set(is_test ON)
      endif()
    endforeach()
    if("${sources}" MATCHES "fuzz_replay_main")
      norvane_unity(${target})
      norvane_test_program_opt(${target})
    elseif(is_test)
      norvane_test_program(${target} ${holder})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    norvane_test_programs_below(${child} ${holder} "${libs}")
  endforeach()
endfunction()
