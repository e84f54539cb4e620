# Accuracy of the vein features on synthetic fingers (easy / realistic / hard), with CSV
# scores and PNG score distributions and DET curves.
add_executable(vein_accuracy "${CMAKE_CURRENT_LIST_DIR}/vein_accuracy.cpp")
target_link_libraries(vein_accuracy PRIVATE digivas_sim Threads::Threads)
# A small run keeps the tool working.
add_test(NAME vein_accuracy.smoke
  COMMAND vein_accuracy --identities 4 --samples 3 --threads 2 --out "${CMAKE_CURRENT_BINARY_DIR}/vein_accuracy_smoke")
set_tests_properties(vein_accuracy.smoke PROPERTIES ENVIRONMENT "${SENTROVA_TEST_ENV}" TIMEOUT 120)
sentrova_test_stages(vein_accuracy.smoke asan)
