# Tests of the device side of the finger-vein library.
find_package(OpenSSL COMPONENTS Crypto)
set(_dv "${CMAKE_CURRENT_LIST_DIR}/device")
sentrova_add_test(vein_cipher_test SOURCES "${_dv}/cipher_test.cpp" LIBS digivas_core)
if(OpenSSL_FOUND)
  target_link_libraries(vein_cipher_test PRIVATE OpenSSL::Crypto)
  target_compile_definitions(vein_cipher_test PRIVATE DIGIVAS_TEST_OPENSSL=1)
endif()
sentrova_add_test(vein_alg_log_test SOURCES "${_dv}/alg_log_test.cpp" LIBS digivas_core)
