# The QUIC library: Debian's ngtcp2 source with our congestion-controller slot,
# built as static libraries by scripts/ngtcp2.sh (the set-up script runs it;
# a configure that finds no matching build runs it here, so a plain
# `cmake --preset` on a machine that has the packages works as well).
set(NGTCP2_PREFIX ${CMAKE_SOURCE_DIR}/build/deps/ngtcp2)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/ngtcp2.sh ${NGTCP2_PREFIX}
                RESULT_VARIABLE ngtcp2_result)
if(NOT ngtcp2_result EQUAL 0)
  message(FATAL_ERROR "building the patched ngtcp2 failed; run: bash scripts/setup.sh")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/ngtcp2.sh)
file(GLOB ngtcp2_patches ${CMAKE_SOURCE_DIR}/third_party/ngtcp2/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ngtcp2_patches})

find_package(PkgConfig REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

add_library(ngtcp2::ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(ngtcp2::ngtcp2 PROPERTIES IMPORTED_LOCATION ${NGTCP2_PREFIX}/lib/libngtcp2_static.a
                                                INTERFACE_INCLUDE_DIRECTORIES ${NGTCP2_PREFIX}/include
                                                INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(ngtcp2::crypto_gnutls STATIC IMPORTED GLOBAL)
set_target_properties(ngtcp2::crypto_gnutls PROPERTIES
  IMPORTED_LOCATION ${NGTCP2_PREFIX}/lib/libngtcp2_crypto_gnutls_static.a
  INTERFACE_LINK_LIBRARIES "ngtcp2::ngtcp2;PkgConfig::GNUTLS")
