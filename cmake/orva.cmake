# Shared CMake helpers.

# The tests' shared folder. Set before any folder adds its tests: a folder added before
# testsupport/ would otherwise see it only from the cache, that is, from the second
# configure run on, and the commands of its tests would change at that run.
set(ORVA_TEST_TMP_DEFAULT ${CMAKE_BINARY_DIR}/testtmp)

# orva_add_tests(<folder> <libs...>): every tests/test_*.cpp in <folder> becomes one
# GoogleTest program named after its file, linked with the given libraries and the
# shared test set-up (testsupport/testenv.h), which every test program links whole so
# that it sets up the program's private folder and environment before the first test
# and cleans up at the end. Every test belongs to the fixture orva_run, whose last step
# checks that the run left nothing behind.
function(orva_add_tests folder)
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/tests/test_*.cpp)
  file(GLOB test_helpers CONFIGURE_DEPENDS ${folder}/tests/helper_*.cpp)
  get_filename_component(folder_name ${folder} NAME)
  # The helpers are compiled once per folder, not once per test program.
  if(test_helpers)
    set(helper_target ${folder_name}_testhelpers)
    add_library(${helper_target} OBJECT ${test_helpers})
    target_link_libraries(${helper_target} PUBLIC ${ARGN} "$<LINK_LIBRARY:WHOLE_ARCHIVE,orvatestsupport>"
      GTest::gtest Threads::Threads)
    target_include_directories(${helper_target} PUBLIC ${folder}/tests)
    target_compile_definitions(${helper_target} PUBLIC
      ORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVA_BINARY_DIR="${CMAKE_BINARY_DIR}"
      ORVA_STAGE_DIR="${ORVA_STAGE_DIR}")
  endif()
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${folder_name}_${name})
    add_executable(${target} ${src})
    if(test_helpers)
      target_link_libraries(${target} PRIVATE ${helper_target})
    endif()
    target_link_libraries(${target} PRIVATE ${ARGN} "$<LINK_LIBRARY:WHOLE_ARCHIVE,orvatestsupport>"
      GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${target} PRIVATE ${folder}/tests)
    target_compile_definitions(${target} PRIVATE
      ORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVA_BINARY_DIR="${CMAKE_BINARY_DIR}"
      ORVA_STAGE_DIR="${ORVA_STAGE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ORVA_TEST_TMP=${ORVA_TEST_TMP_DEFAULT}" FIXTURES_REQUIRED orva_run)
  endforeach()
endfunction()

