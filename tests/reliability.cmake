# Floods, storms, hostile peers and faults, each suite bounded in count and
# time. Load and fault peers are raw sockets (loadkit) on loopback.
set(PRATLIN_RELIABILITY_ENV
    "QT_QPA_PLATFORM=offscreen;LC_ALL=sv_SE.UTF-8;ASAN_OPTIONS=detect_leaks=0;QTEST_FUNCTION_TIMEOUT=800000")

function(pratlin_reliability_test name)
    pratlin_test(${name} loadkit.cpp loadkit.h ${ARGN})
    target_link_libraries(${name} PRIVATE pratlin_server)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${PRATLIN_RELIABILITY_ENV}" TIMEOUT 900)
endfunction()

pratlin_reliability_test(tst_flood)
pratlin_reliability_test(tst_slowreader)
# It measures the process's memory: under AddressSanitizer, freed memory must
# be given back at once instead of held in quarantine.
set_tests_properties(tst_slowreader PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;LC_ALL=sv_SE.UTF-8;QTEST_FUNCTION_TIMEOUT=800000;ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
pratlin_reliability_test(tst_storm)
pratlin_reliability_test(tst_slotlimit)
pratlin_reliability_test(tst_shutdown)
pratlin_reliability_test(tst_hostile)
pratlin_reliability_test(tst_klientfaults)
target_link_libraries(tst_klientfaults PRIVATE pratlin_klient)
