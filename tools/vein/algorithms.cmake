# Accuracy of the vein features on synthetic fingers.
add_executable(vein_accuracy "${CMAKE_CURRENT_LIST_DIR}/vein_accuracy.cpp")
target_link_libraries(vein_accuracy PRIVATE digivas_core)
