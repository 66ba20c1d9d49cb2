# Chooses the GPU back end and says why. `cuda` needs a CUDA compiler; `auto` takes it only when an
# NVIDIA driver is present too, because a cuda build without a driver can find no device to mine
# on. `auto` is decided afresh at every configure, so a build folder follows the machine (a driver
# installed since the last configure), not an earlier run's choice.
include(CheckLanguage)

set(_tavo_backend "${TAVO_BACKEND}")
if(_tavo_backend STREQUAL "auto")
  # check_language() keeps a failed probe in the cache as NOTFOUND; probe again instead.
  if(NOT CMAKE_CUDA_COMPILER)
    unset(CMAKE_CUDA_COMPILER CACHE)
  endif()
  check_language(CUDA)
  find_library(_tavo_libcuda NAMES cuda libcuda.so.1)
  set(_tavo_driver "")
  if(_tavo_libcuda)
    set(_tavo_driver "${_tavo_libcuda}")
  elseif(EXISTS "/proc/driver/nvidia/version")
    set(_tavo_driver "/proc/driver/nvidia/version")
  endif()
  if(CMAKE_CUDA_COMPILER AND _tavo_driver)
    set(_tavo_backend "cuda")
    set(_tavo_why "auto: CUDA compiler ${CMAKE_CUDA_COMPILER} and NVIDIA driver ${_tavo_driver}")
  elseif(CMAKE_CUDA_COMPILER)
    set(_tavo_backend "cpu")
    set(_tavo_why "auto: CUDA compiler ${CMAKE_CUDA_COMPILER} but no NVIDIA driver, so the CPU "
                  "stand-in runs the kernels; -DTAVO_BACKEND=cuda builds for GPUs anyway")
  else()
    set(_tavo_backend "cpu")
    set(_tavo_why "auto: no CUDA compiler, so the CPU stand-in runs the kernels")
  endif()
else()
  set(_tavo_why "TAVO_BACKEND=${TAVO_BACKEND}")
endif()
if(NOT _tavo_backend MATCHES "^(cpu|cuda)$")
  message(FATAL_ERROR "TAVO_BACKEND must be auto, cpu or cuda (got '${TAVO_BACKEND}')")
endif()
set(TAVO_BACKEND_RESOLVED "${_tavo_backend}" CACHE INTERNAL "GPU back end in use")

# The GPU architectures of the device code: native code for every architecture from Turing to
# Blackwell, data-centre cards included (8.0 A100/A30, 9.0 H100/H200, 10.0 B200/B300), and PTX
# of the newest, which the driver compiles at load for any later GPU. Native code serves its own
# major version only. Both flavours know the list: the miner names it for a card it cannot serve,
# and the CPU stand-in refuses launches on such a card as the runtime does. (C++ only: nvcc would
# split the list at its commas.) The static device checks (scripts/device-tools.sh) read this line.
set(TAVO_CUDA_NATIVE_ARCHS 75 80 86 89 90 100 120)
set(TAVO_CUDA_PTX_ARCH 120)
string(JOIN "," _tavo_native_list ${TAVO_CUDA_NATIVE_ARCHS})
add_compile_definitions("$<$<COMPILE_LANGUAGE:CXX>:TAVO_NATIVE_ARCHS=${_tavo_native_list}>"
                        "$<$<COMPILE_LANGUAGE:CXX>:TAVO_PTX_ARCH=${TAVO_CUDA_PTX_ARCH}>")

if(TAVO_BACKEND_RESOLVED STREQUAL "cuda")
  # "-real" is native code only; the PTX architecture appears once more as "-virtual".
  list(TRANSFORM TAVO_CUDA_NATIVE_ARCHS APPEND "-real" OUTPUT_VARIABLE CMAKE_CUDA_ARCHITECTURES)
  list(APPEND CMAKE_CUDA_ARCHITECTURES "${TAVO_CUDA_PTX_ARCH}-virtual")
  set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
  enable_language(CUDA)
  # CMake 3.25 does not know nvcc's C++20 switch; the device code needs no more than C++17.
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
endif()
string(JOIN "" _tavo_why ${_tavo_why})
message(STATUS "tavo: GPU back end = ${TAVO_BACKEND_RESOLVED} (${_tavo_why})")
