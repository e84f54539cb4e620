# Tests of the device side of the finger-vein library.
find_package(OpenSSL COMPONENTS Crypto)
set(_dv "${CMAKE_CURRENT_LIST_DIR}/device")
sentrova_add_test(vein_cipher_test SOURCES "${_dv}/cipher_test.cpp" LIBS digivas_sim)
if(OpenSSL_FOUND)
  target_link_libraries(vein_cipher_test PRIVATE OpenSSL::Crypto)
  target_compile_definitions(vein_cipher_test PRIVATE DIGIVAS_TEST_OPENSSL=1)
endif()
# The library file itself is searched for the default key's text.
target_compile_definitions(vein_cipher_test PRIVATE DIGIVAS_LIBRARY_FILE="$<TARGET_FILE:Digivas>")
add_dependencies(vein_cipher_test Digivas)
sentrova_add_test(vein_alg_log_test SOURCES "${_dv}/alg_log_test.cpp" LIBS digivas_sim)
sentrova_add_test(vein_device_test SOURCES "${_dv}/device_test.cpp" LIBS digivas_sim)
sentrova_add_test(vein_capture_test SOURCES "${_dv}/capture_test.cpp" LIBS digivas_sim)
sentrova_add_test(vein_image_utils_test SOURCES "${_dv}/image_utils_test.cpp" LIBS Digivas)
sentrova_add_test(vein_libusb_test SOURCES "${_dv}/libusb_test.cpp" LIBS digivas_sim)
sentrova_add_test(vein_device_exports_test SOURCES "${_dv}/exports_test.cpp" LIBS Digivas)
sentrova_add_fuzzer(vein_reader_fuzz SOURCES "${_dv}/reader_fuzz.cpp" LIBS digivas_sim CORPUS "${_dv}/fuzz_corpus" SECONDS 10)
# The reader probe's command line: --help prints the usage, an unknown option is refused with
# it (never taken for a picture's file name), and with libusb the searched ids are listed.
if(TARGET vein_reader_probe)
  set(_probe_cwd "${CMAKE_CURRENT_BINARY_DIR}/probe-cwd")
  add_test(NAME vein_reader_probe.command_line
    COMMAND sh -c "mkdir -p '${_probe_cwd}' && cd '${_probe_cwd}' && rm -f ./--help ./--bogus ./-x && \
\"$0\" --help | grep -q '^usage: vein_reader_probe' && \
\"$0\" --bogus 2>&1 | grep -q '^usage: vein_reader_probe' && ! \"$0\" --bogus 2>/dev/null && \
! \"$0\" a.pgm b.pgm 2>/dev/null && test ! -e ./--help && test ! -e ./--bogus && \
SENTROVA_VEIN_BACKEND=libusb SENTROVA_VEIN_USB_IDS=1234:5678 \"$0\" 2>/dev/null | grep -q '^USB ids searched: 1234:5678$'"
      $<TARGET_FILE:vein_reader_probe>)
  set_tests_properties(vein_reader_probe.command_line PROPERTIES ENVIRONMENT "${SENTROVA_TEST_ENV}" LABELS vein)
  # A synthetic finger setting that is not a number is refused in one line when the simulated
  # reader's library loads, and the reader still works.
  add_test(NAME vein_reader_probe.bad_synth_finger
    COMMAND sh -c "SENTROVA_VEIN_BACKEND=sim SENTROVA_VEIN_SYNTH_FINGER=abc \"$0\" 2>&1 >/dev/null | \
grep -c '^SENTROVA_VEIN_SYNTH_FINGER=abc: refused: expected a decimal identity number' | grep -qx 1 && \
SENTROVA_VEIN_BACKEND=sim SENTROVA_VEIN_SYNTH_FINGER=abc \"$0\" 2>/dev/null | grep -q '^readers: 1$'"
      $<TARGET_FILE:vein_reader_probe>)
  set_tests_properties(vein_reader_probe.bad_synth_finger PROPERTIES ENVIRONMENT "${SENTROVA_TEST_ENV}" LABELS vein)
endif()
# Decoders of the device side's outside input: the key settings, the reader ids setting and
# the controller program file.
sentrova_add_fuzzer(vein_key_fuzz SOURCES "${_dv}/fuzz_key.cpp" LIBS digivas_core CORPUS "${_dv}/fuzz_key" SECONDS 10)
sentrova_add_fuzzer(vein_usb_ids_fuzz SOURCES "${_dv}/fuzz_usb_ids.cpp" LIBS digivas_core CORPUS "${_dv}/fuzz_usb_ids" SECONDS 10)
sentrova_add_fuzzer(vein_firmware_fuzz SOURCES "${_dv}/fuzz_firmware.cpp" LIBS digivas_core CORPUS "${_dv}/fuzz_firmware" SECONDS 10)
