# What players get on Windows: the launcher Authenticode-signed as
# ${CMAKE_BINARY_DIR}/DKLauncher.exe and the per-user installer
# ${CMAKE_BINARY_DIR}/DKLauncher-Setup.exe (NSIS, resources/installer), signed
# too together with the uninstaller it carries. The i686 build makes the
# product; the x86_64 test build makes the same installer as a 64-bit program
# so that its tests run under wine64.
#
# Signing identity: DKL_SIGN_KEY (PEM private key) and DKL_SIGN_CERT (PEM
# certificate, then any intermediates), from the environment or the cache.
# Without them the build makes a test CA and a code-signing certificate of
# its own under signing/ (test-ca.pem is what the tests verify against).
# Included from src/app/CMakeLists.txt: needs the dklauncher target and
# DKL_RC_ICON.

find_program(DKL_OSSLSIGNCODE osslsigncode REQUIRED)
find_program(DKL_MAKENSIS makensis REQUIRED)
find_program(DKL_OPENSSL openssl REQUIRED)

foreach(v DKL_SIGN_KEY DKL_SIGN_CERT)
  if(DEFINED ENV{${v}})
    set(${v} "$ENV{${v}}" CACHE FILEPATH "" FORCE)
  endif()
endforeach()
set(DKL_SIGN_KEY "" CACHE FILEPATH "PEM private key that signs the Windows programs (empty: a test key)")
set(DKL_SIGN_CERT "" CACHE FILEPATH "PEM code-signing certificate (and chain) of DKL_SIGN_KEY")

set(installer_dir ${CMAKE_SOURCE_DIR}/resources/installer)
set(sign_tool ${installer_dir}/sign-pe.sh)
if(DKL_SIGN_KEY STREQUAL "" AND DKL_SIGN_CERT STREQUAL "")
  set(test_ca_dir ${CMAKE_BINARY_DIR}/signing)
  set(sign_key ${test_ca_dir}/sign.key)
  set(sign_cert ${test_ca_dir}/sign.pem)
  add_custom_command(OUTPUT ${sign_key} ${sign_cert} ${test_ca_dir}/test-ca.pem
                     COMMAND /bin/sh ${installer_dir}/test-signing-cert.sh ${test_ca_dir}
                     DEPENDS ${installer_dir}/test-signing-cert.sh
                     COMMENT "Test code-signing certificate" VERBATIM)
  set(DKL_SIGN_TEST_CA ${test_ca_dir}/test-ca.pem CACHE INTERNAL "")
elseif(DKL_SIGN_KEY STREQUAL "" OR DKL_SIGN_CERT STREQUAL "")
  message(FATAL_ERROR "DKL_SIGN_KEY and DKL_SIGN_CERT are given together")
else()
  set(sign_key ${DKL_SIGN_KEY})
  set(sign_cert ${DKL_SIGN_CERT})
  set(DKL_SIGN_TEST_CA "" CACHE INTERNAL "")
endif()

set(signed_exe ${CMAKE_BINARY_DIR}/DKLauncher.exe)
add_custom_command(OUTPUT ${signed_exe}
                   COMMAND /bin/sh ${sign_tool} ${sign_key} ${sign_cert}
                           $<TARGET_FILE:dklauncher> ${signed_exe}
                   DEPENDS dklauncher ${sign_tool} ${sign_key} ${sign_cert}
                   COMMENT "Signing DKLauncher.exe" VERBATIM)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(nsis_target -DDKL_TARGET=amd64-unicode -DDKL_COMPRESSOR=zlib)
else()
  set(nsis_target)
endif()
set(side_bmp ${CMAKE_BINARY_DIR}/installer-side.bmp)
add_custom_command(OUTPUT ${side_bmp}
                   COMMAND /usr/bin/python3 ${installer_dir}/side_bitmap.py
                           ${CMAKE_SOURCE_DIR}/resources/background.bmp ${side_bmp}
                   DEPENDS ${installer_dir}/side_bitmap.py ${CMAKE_SOURCE_DIR}/resources/background.bmp
                   VERBATIM)
set(setup_exe ${CMAKE_BINARY_DIR}/DKLauncher-Setup.exe)
add_custom_command(OUTPUT ${setup_exe}
                   COMMAND ${DKL_MAKENSIS} -INPUTCHARSET UTF8 -V2 ${nsis_target}
                           -DDKL_VERSION=${PROJECT_VERSION}.${DKL_BUILD_NUMBER}
                           -DDKL_EXE=${signed_exe} -DDKL_ICON=${DKL_RC_ICON}
                           -DDKL_SIDE_BITMAP=${side_bmp}
                           -DDKL_OUT=${setup_exe}.part -DDKL_SIGN_TOOL=${sign_tool}
                           -DDKL_SIGN_KEY=${sign_key} -DDKL_SIGN_CERT=${sign_cert}
                           ${installer_dir}/draskel.nsi
                   COMMAND ${CMAKE_COMMAND} -E rename ${setup_exe}.part ${setup_exe}
                   DEPENDS ${signed_exe} ${installer_dir}/draskel.nsi ${DKL_RC_ICON} ${sign_tool} ${side_bmp}
                           ${sign_key} ${sign_cert}
                   COMMENT "Installer DKLauncher-Setup.exe" VERBATIM)
add_custom_target(dkl_installer ALL DEPENDS ${signed_exe} ${setup_exe})
