# Device side of the finger-vein library: cipher, algorithm log, image utilities, USB layer with
# its libusb and simulated backends, reader protocol and device exports, capture.
target_sources(digivas_core PRIVATE
  "${CMAKE_CURRENT_LIST_DIR}/cipher.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/alg_log.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/sim/image_source.cpp")
