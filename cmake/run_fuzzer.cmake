# Runs one libFuzzer target for a bounded time over a scratch corpus seeded from
# the committed seeds, so that a run never writes into the source tree.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(SEEDS AND EXISTS ${SEEDS})
    file(GLOB seed_files ${SEEDS}/*)
    if(seed_files)
        file(COPY ${seed_files} DESTINATION ${WORK})
    endif()
endif()
execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=20
            -artifact_prefix=${WORK}/ -print_final_stats=0 ${WORK}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fuzzer ${FUZZER} failed (exit ${rc}); artifacts in ${WORK}")
endif()
