# veltro_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>
#                 [WHOLE] [TIMEOUT <s>] [ENV <VAR=value...>])
# Unit tests are discovered one GoogleTest case per ctest test. WHOLE registers
# the binary as a single ctest test instead: JACK tests share one server per
# process, and starting a server per case would dominate the run.
if(VELTRO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(veltro_add_test)
  if(NOT VELTRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WHOLE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} veltro_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_ENV)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
    if("jack" IN_LIST T_LABELS)
      set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
    endif()
  else()
    # Properties go on through a script of our own: gtest_discover_tests's
    # PROPERTIES keeps only the first entry of a list, so a second label or
    # environment variable would be lost.
    gtest_discover_tests(${T_NAME} TEST_LIST ${T_NAME}_TESTS DISCOVERY_TIMEOUT 30)
    set(props "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake")
    file(WRITE "${props}"
      "if(${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT} ENVIRONMENT \"${T_ENV}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
  endif()
endfunction()

# A test binary that runs inside the guest (tests/guest/run-in-guest): one
# boot for all of its cases, so related checks share it. Skipped (77) where
# QEMU cannot run at all. TIMEOUT is the guest's own limit, in seconds.
function(veltro_add_guest_test)
  if(NOT VELTRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} veltro_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/guest/run-in-guest --timeout ${T_TIMEOUT} -- $<TARGET_FILE:${T_NAME}>)
  # A boot keeps both cores busy: one guest at a time.
  math(EXPR ctest_timeout "${T_TIMEOUT} + 400")
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${ctest_timeout} SKIP_RETURN_CODE 77
    RUN_SERIAL TRUE)
endfunction()
