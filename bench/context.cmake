# Serving the compiled-in page files, per request, against a plain copy of the same bytes.
add_executable(context_serve_bench ${CMAKE_CURRENT_LIST_DIR}/serve_bench.cc)
target_link_libraries(context_serve_bench PRIVATE tessway_context benchmark::benchmark)
set_target_properties(context_serve_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
