# The Debian package, of the cuda flavour only: a package of the CPU stand-in would install a
# miner that mines on nobody's GPU, and a package built on a host without a driver (a container,
# a build server) must still be the real thing. Its dependencies come from dpkg-shlibdeps over the
# binary, so they are what the build actually links (libssl, libc, libstdc++ ...). The OpenCL
# loader is opened at run time, only for AMD and Intel GPUs, so it is recommended, not required.
if(NOT TAVO_BACKEND_RESOLVED STREQUAL "cuda")
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo-vornic-qrb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tavo Vornic QRB developers")
set(CPACK_PACKAGE_CONTACT "Tavo Vornic QRB developers <developers@tavo-vornic-qrb.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ocl-icd-libopencl1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavo-vornic-qrb.example/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(_tavo_summary "Vexalon (VXN) proof-of-work miner for NVIDIA, AMD and Intel GPUs")
# CPack indents the lines after the summary itself and turns an empty line into the " ." that
# separates paragraphs.
string(CONCAT _tavo_details
  "It connects to a Stratum pool over TCP or verified TLS, searches nonces\n"
  "on every selected GPU (CUDA for NVIDIA, OpenCL for AMD and Intel), checks\n"
  "every candidate again on the CPU before it is submitted, and reconnects by\n"
  "itself. Every GPU proves its kernel profiles against the CPU reference and\n"
  "tunes itself at each start. A fixed 2 % of mining time goes to the\n"
  "developers.\n\n")
set(CPACK_DEBIAN_FILE_NAME "tavo-vornic-qrb_${PROJECT_VERSION}_amd64.deb")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_tavo_summary}\n" "${_tavo_details}"
  "NVIDIA GPUs need compute capability 7.5 or later and a driver of the 580\n"
  "series or later; AMD and Intel GPUs need an OpenCL driver (ROCm's OpenCL or\n"
  "intel-opencl-icd) and the OpenCL loader (ocl-icd-libopencl1).")
include(CPack)
