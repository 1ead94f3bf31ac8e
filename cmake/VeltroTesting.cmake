# veltro_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>
#                 [WHOLE] [PIPEWIRE] [GUEST] [TIMEOUT <s>] [ENV <VAR=value...>])
# Unit tests are discovered one GoogleTest case per ctest test. WHOLE registers
# the binary as a single ctest test instead: JACK tests share one server per
# process, and starting a server per case would dominate the run. PIPEWIRE
# (with WHOLE) registers the JACK test a second time as <name>_pipewire,
# labelled pipewire instead of jack: the same binary with PipeWire's libjack,
# as pw-jack runs a program, against a private PipeWire
# (tests/support/pipewire_server.*). GUEST runs the whole binary in one boot
# of the sound drivers' guest (tests/guest/run-in-guest), with the label
# alsa; TIMEOUT is the binary's, the boot comes on top.
#
# With VELTRO_TESTS=unit only the in-process tests are registered: the
# window's (ui, e2e), the servers' (WHOLE) and the guest's are still defined,
# so their CMake files need no conditions, but left out of every build and of
# ctest. veltro_tests builds every registered test, veltro_tests_<label> those
# of one label.
if(VELTRO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # pipewire-jack keeps its libjack out of the linker's path, for pw-jack.
  find_library(VELTRO_PIPEWIRE_LIBJACK NAMES jack
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pipewire-0.3/jack /usr/lib64/pipewire-0.3/jack /usr/lib/pipewire-0.3/jack
    NO_DEFAULT_PATH)
  if(NOT VELTRO_PIPEWIRE_LIBJACK)
    message(STATUS "PipeWire's libjack not found (pipewire-jack): the pipewire tests are left out")
  endif()
endif()

function(veltro_add_test)
  if(NOT VELTRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WHOLE;PIPEWIRE;GUEST" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} veltro_options veltro_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(VELTRO_TESTS STREQUAL "unit"
      AND (T_WHOLE OR T_GUEST OR "ui" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS))
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VELTRO_TEST_TARGETS ${T_NAME})
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELTRO_TEST_TARGETS_${label} ${T_NAME})
    set_property(GLOBAL APPEND PROPERTY VELTRO_TEST_LABELS ${label})
  endforeach()
  if(T_GUEST)
    # One guest at a time: each takes two emulated CPUs and a GiB. 77: QEMU
    # cannot run on this machine at all.
    add_test(NAME ${T_NAME}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/guest/run-in-guest --timeout ${T_TIMEOUT} -- $<TARGET_FILE:${T_NAME}>)
    math(EXPR boot_timeout "${T_TIMEOUT} + 300")
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS};alsa" TIMEOUT ${boot_timeout}
      SKIP_RETURN_CODE 77 RESOURCE_LOCK guest)
    if(T_ENV)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  elseif(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_ENV)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
    if("jack" IN_LIST T_LABELS)
      set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
    endif()
    if(T_PIPEWIRE AND VELTRO_PIPEWIRE_LIBJACK)
      get_filename_component(libjack_dir "${VELTRO_PIPEWIRE_LIBJACK}" DIRECTORY)
      set(labels ${T_LABELS})
      list(TRANSFORM labels REPLACE "^jack$" "pipewire")
      add_test(NAME ${T_NAME}_pipewire COMMAND ${T_NAME})
      # Serial too: the tests judge timing, which a second server on the
      # same cores would disturb.
      set_tests_properties(${T_NAME}_pipewire PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL TRUE
        ENVIRONMENT "VELTRO_TEST_SERVER=pipewire;${T_ENV}"
        ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${libjack_dir}")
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


# Called once every test is defined: the targets that build them.
function(veltro_add_test_targets)
  if(NOT VELTRO_BUILD_TESTS)
    return()
  endif()
  get_property(all GLOBAL PROPERTY VELTRO_TEST_TARGETS)
  add_custom_target(veltro_tests)
  add_dependencies(veltro_tests ${all})
  get_property(labels GLOBAL PROPERTY VELTRO_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(targets GLOBAL PROPERTY VELTRO_TEST_TARGETS_${label})
    add_custom_target(veltro_tests_${label})
    add_dependencies(veltro_tests_${label} ${targets})
  endforeach()
endfunction()
