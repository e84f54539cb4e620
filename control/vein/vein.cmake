# Finger-vein workflows and the control's finger-vein methods.
set(_cv "${CMAKE_CURRENT_LIST_DIR}")
target_sources(sentrova_core PRIVATE
  "${_cv}/vein_messages.cpp"
  "${_cv}/vein_gate.cpp"
  "${_cv}/finger_model.cpp"
  "${_cv}/stored_model.cpp"
  "${_cv}/finger_recog.cpp"
  "${_cv}/vein_control.cpp")
# The deliverable and every ordinary user link the shared finger-vein library. A target that
# sets SENTROVA_VEIN_STATIC (the finger-vein tests, which reach the library's simulated
# reader) links its static core instead, so that one copy of the library's state exists.
target_link_libraries(sentrova_core PUBLIC
  "$<IF:$<BOOL:$<TARGET_PROPERTY:SENTROVA_VEIN_STATIC>>,digivas_core,Digivas>")
