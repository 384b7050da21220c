# The update check's outside inputs: "latest.json" and the download URL it names, minisign keys and
# signatures, the agent's release policy.
foreach(target release_metadata artifact_url minisign release_policy)
  add_executable(${target}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cc)
  target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
  add_test(NAME ${target}_fuzz
    COMMAND ${CMAKE_COMMAND} -E env UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
      sh -c "mkdir -p '${corpus}' && exec \"$0\" -max_total_time=30 -max_len=16384 -rss_limit_mb=4096 -print_final_stats=1 '${corpus}' '${CMAKE_CURRENT_LIST_DIR}/corpus/${target}'"
      $<TARGET_FILE:${target}_fuzz>)
  set_tests_properties(${target}_fuzz PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
target_link_libraries(release_metadata_fuzz PRIVATE tessway_updater)
target_link_libraries(minisign_fuzz PRIVATE tessway_updater)
target_link_libraries(release_policy_fuzz PRIVATE tessway_main)
target_link_libraries(artifact_url_fuzz PRIVATE tessway_main)
