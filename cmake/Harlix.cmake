# harlix_package(DEPS <targets...> [LIBS <external libs...>])
#
# Declares the engine package of the current folder: one static library made
# of every .cpp here that is not a test, named after the folder's path below
# core/ (core/Harlix/common/pool -> harlix_common_pool), and one test program
# made of the folder's *_test.cpp files, registered with CTest. Both are unity
# builds; the test program has the compile measures of a test program
# (cmake/BuildSpeed.cmake).
function(harlix_package)
  cmake_parse_arguments(PKG "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/core ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${rel})
  string(TOLOWER ${name} name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/core)
    target_link_libraries(${name} PUBLIC ${PKG_DEPS} ${PKG_LIBS})
    norvane_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/core)
    target_link_libraries(${name} INTERFACE ${PKG_DEPS} ${PKG_LIBS})
  endif()
  if(tests AND NORVANE_FUZZ)
    # A fuzz build makes only the fuzz programs; the test program is declared
    # (packages add sources to it) but not built.
    add_executable(${name}_test EXCLUDE_FROM_ALL ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_LIBS} harlix_testing GTest::gmock)
  elseif(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_LIBS} harlix_testing GTest::gmock)
    norvane_test_program(${name}_test norvane_pch_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "NORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
  set(HARLIX_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(harlix_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
