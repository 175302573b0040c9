# The audio kernel (src/audio/audio_kernel*.cpp, plain C++): its sources and the
# flags they are compiled with, for the module's build (CMakeLists.txt) and
# the kernel check's (tests/native/CMakeLists.txt) alike.
#
# Its AVX2 loops are a translation unit of their own, compiled for AVX2 (as
# NumPy's dispatch sources are); the rest keeps to the baseline, and the
# kernel takes the AVX2 loops at module exec only when the processor has
# AVX2. On other processors and compilers that unit compiles to nothing.
cmake_path(SET DREVANT_SRC_DIR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../src")
set(DREVANT_AUDIO_KERNEL_SOURCES ${DREVANT_SRC_DIR}/audio/audio_kernel.cpp
    ${DREVANT_SRC_DIR}/audio/audio_kernel_avx2.cpp)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$"
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set_source_files_properties(${DREVANT_SRC_DIR}/audio/audio_kernel_avx2.cpp
                              PROPERTIES COMPILE_OPTIONS -mavx2)
endif()
