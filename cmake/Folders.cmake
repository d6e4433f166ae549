# One folder = one static library. Every *.cpp beside the CMakeLists.txt that is not a
# *_test.cpp goes into the library; the *_test.cpp files form one GoogleTest binary,
# registered with CTest under the folder's label.
#
#   darovidiz_folder(NAME canonical DEPS darovidiz_errors ... [TEST_DEPS ...] [SHARDS n] [SLOTS n]
#                    [SOURCE_DIRS dir ...] [STORMS gtest-pattern])
#
# SOURCE_DIRS names sub-folders whose files belong to this library and its test binary as if they
# lay beside the CMakeLists.txt: the concerns of a library that reach back into it.
#
# SLOTS is how many of ctest -j's places each of the folder's tests takes (PROCESSORS): the test
# script sizes -j by the memory of one sanitizer test program, so a test whose children (a daemon,
# agent runtimes, a browser) hold several programs' memory says so, and ctest starts fewer beside it.
#
# STORMS names (as a GoogleTest filter) the cases that flood the loopback with thousands of
# connections: they run as one more CTest test, <name>_storms, outside the shards, under the
# resource lock "loopback_storm" that every such test takes, so no two storms share the loopback
# and what each shows is the daemon under its own storm, not under another program's.

function(darovidiz_folder)
  cmake_parse_arguments(F "" "NAME;SHARDS;SLOTS;STORMS" "DEPS;TEST_DEPS;SOURCE_DIRS" ${ARGN})
  if(NOT F_SLOTS)
    set(F_SLOTS 1)
  endif()
  set(target darovidiz_${F_NAME})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(dir ${F_SOURCE_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    file(GLOB dir_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND sources ${dir_sources})
    list(APPEND tests ${dir_tests})
  endforeach()
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/backend)
    target_link_libraries(${target} PUBLIC ${F_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/backend)
    target_link_libraries(${target} INTERFACE ${F_DEPS})
  endif()
  if(DAROVIDIZ_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${F_TEST_DEPS} GTest::gtest GTest::gtest_main
                          GTest::gmock)
    target_compile_definitions(${target}_test PRIVATE
      DAROVIDIZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(rest_filter "")
    if(F_STORMS)
      set(rest_filter "GTEST_FILTER=-${F_STORMS}")
      add_test(NAME ${F_NAME}_storms COMMAND ${target}_test)
      set_tests_properties(${F_NAME}_storms PROPERTIES LABELS ${F_NAME}
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROCESSORS ${F_SLOTS}
                           RESOURCE_LOCK loopback_storm ENVIRONMENT "GTEST_FILTER=${F_STORMS}")
    endif()
    if(F_SHARDS AND F_SHARDS GREATER 1)
      # A long test binary runs as that many CTest tests, each a GoogleTest shard, so that
      # ctest -j spreads it over the cores.
      math(EXPR last "${F_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${F_NAME}_${shard} COMMAND ${target}_test)
        set_tests_properties(${F_NAME}_${shard} PROPERTIES LABELS ${F_NAME}
                             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROCESSORS ${F_SLOTS}
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${F_SHARDS};GTEST_SHARD_INDEX=${shard};${rest_filter}")
      endforeach()
    else()
      add_test(NAME ${F_NAME} COMMAND ${target}_test)
      set_tests_properties(${F_NAME} PROPERTIES LABELS ${F_NAME}
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROCESSORS ${F_SLOTS})
      if(rest_filter)
        set_tests_properties(${F_NAME} PROPERTIES ENVIRONMENT "${rest_filter}")
      endif()
    endif()
  endif()
endfunction()
