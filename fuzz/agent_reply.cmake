# The agent's reply lines: framing by the buffered reader, then validation.
add_executable(agent_reply_fuzz ${CMAKE_CURRENT_LIST_DIR}/agent_reply_fuzz.cc)
target_link_libraries(agent_reply_fuzz PRIVATE tessway_agent_pipe)
target_link_options(agent_reply_fuzz PRIVATE -fsanitize=fuzzer)

set(agent_reply_corpus ${CMAKE_CURRENT_BINARY_DIR}/agent_reply_corpus)
add_test(NAME agent_reply_fuzz
  COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    sh -c "mkdir -p '${agent_reply_corpus}' && exec \"$0\" -max_total_time=30 -max_len=65536 -rss_limit_mb=4096 -print_final_stats=1 '${agent_reply_corpus}' '${CMAKE_CURRENT_LIST_DIR}/corpus/agent_reply'"
    $<TARGET_FILE:agent_reply_fuzz>)
set_tests_properties(agent_reply_fuzz PROPERTIES LABELS fuzz TIMEOUT 300)
