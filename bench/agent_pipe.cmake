add_executable(agent_pipe_bench ${CMAKE_CURRENT_LIST_DIR}/agent_pipe_bench.cc)
target_link_libraries(agent_pipe_bench PRIVATE tessway_main benchmark::benchmark)
target_compile_definitions(agent_pipe_bench PRIVATE
  TESSWAY_SCRIPTED_CHILD="$<TARGET_FILE:scripted_child>" TESSWAY_NODE="${NODE_EXECUTABLE}")
add_dependencies(agent_pipe_bench scripted_child)
set_target_properties(agent_pipe_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
