# Tests of the algorithm side of the finger-vein library.
set(_va "${CMAKE_CURRENT_LIST_DIR}/algo")
sentrova_add_test(vein_preprocess_test SOURCES "${_va}/preprocess_test.cpp" LIBS digivas_sim STAGES asan tsan)
sentrova_add_test(vein_curvature_test SOURCES "${_va}/curvature_test.cpp" LIBS digivas_sim STAGES asan tsan)
sentrova_add_test(vein_feature_test SOURCES "${_va}/feature_test.cpp" LIBS digivas_sim STAGES asan tsan)
sentrova_add_test(vein_match_test SOURCES "${_va}/match_test.cpp" LIBS digivas_sim STAGES asan tsan)
sentrova_add_test(vein_operations_test SOURCES "${_va}/operations_test.cpp" LIBS digivas_sim STAGES asan tsan)
sentrova_add_test(vein_reader_flow_test SOURCES "${_va}/reader_flow_test.cpp" LIBS digivas_sim STAGES asan tsan)
target_include_directories(vein_reader_flow_test PRIVATE "${CMAKE_CURRENT_LIST_DIR}/device")
# The core carries coverage counters in the libFuzzer build.
sentrova_add_fuzzer(vein_container_fuzz SOURCES "${_va}/container_fuzz.cpp"
  LIBS digivas_sim CORPUS "${_va}/corpus/container" SECONDS 20)
sentrova_add_fuzzer(vein_feature_fuzz SOURCES "${_va}/feature_fuzz.cpp"
  LIBS digivas_sim CORPUS "${_va}/corpus/feature" SECONDS 15)
sentrova_add_test(vein_synth_finger_test SOURCES "${_va}/synth_finger_test.cpp" LIBS digivas_sim STAGES asan tsan)
