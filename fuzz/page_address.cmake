# The page-address rule of the command: who may call it.
add_executable(page_address_fuzz ${CMAKE_CURRENT_LIST_DIR}/page_address_fuzz.cc)
target_link_libraries(page_address_fuzz PRIVATE tessway_main)
target_link_options(page_address_fuzz PRIVATE -fsanitize=fuzzer)

set(page_address_corpus ${CMAKE_CURRENT_BINARY_DIR}/page_address_corpus)
add_test(NAME page_address_fuzz
  COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    sh -c "mkdir -p '${page_address_corpus}' && exec \"$0\" -max_total_time=30 -max_len=4096 -rss_limit_mb=4096 -print_final_stats=1 -dict='${CMAKE_CURRENT_LIST_DIR}/page_address.dict' '${page_address_corpus}' '${CMAKE_CURRENT_LIST_DIR}/corpus/page_address'"
    $<TARGET_FILE:page_address_fuzz>)
set_tests_properties(page_address_fuzz PROPERTIES LABELS fuzz TIMEOUT 300)
