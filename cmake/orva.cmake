# Shared CMake helpers.

# orva_add_tests(<folder> <libs...>): every tests/test_*.cpp in <folder> becomes one
# GoogleTest program named after its file, linked with the given libraries and the
# shared test set-up (testsupport/testenv.h).
function(orva_add_tests folder)
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/tests/test_*.cpp)
  file(GLOB test_helpers CONFIGURE_DEPENDS ${folder}/tests/helper_*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(folder_name ${folder} NAME)
    set(target ${folder_name}_${name})
    add_executable(${target} ${src} ${test_helpers})
    target_link_libraries(${target} PRIVATE ${ARGN} orvatestsupport GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${target} PRIVATE ${folder}/tests)
    target_compile_definitions(${target} PRIVATE
      ORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVA_BINARY_DIR="${CMAKE_BINARY_DIR}"
      ORVA_STAGE_DIR="${ORVA_STAGE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ORVA_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  endforeach()
endfunction()

