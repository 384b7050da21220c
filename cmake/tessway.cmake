# tessway_test(NAME SOURCES a.cc b.cc LIBS lib... LABELS label... [WRAPPER command...])
# One GoogleTest executable; every test case becomes its own CTest test so ctest -j spreads them.
# WRAPPER runs each test case (and the listing of the cases) inside a command, such as a private session.
function(tessway_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(TESSWAY_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_WRAPPER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${T_WRAPPER})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TESSWAY_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSWAY_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TESSWAY_NODE="${NODE_EXECUTABLE}"
    TESSWAY_STAND_IN_AGENT="${PROJECT_SOURCE_DIR}/tests/agent/agent.cjs")
  gtest_discover_tests(${name} PROPERTIES TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  # A label list cannot pass through gtest_discover_tests' PROPERTIES (its ";" splits it), so the labels
  # are set on the discovered tests by an include file of our own, read after the discovery's.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
