# Fuzz targets for the readers of untrusted bytes (fuzz/*_fuzz.cpp, one per reader). The normal
# build only registers the test that builds and runs them: scripts/fuzz configures a build folder of
# their own with clang and VELVIO_FUZZ=ON, in which only the readers are built, instrumented for
# libFuzzer and the address and undefined-behaviour sanitizers, and linked with this build's layers.
option(VELVIO_FUZZ "Build the libFuzzer targets of fuzz/ (needs clang)" OFF)

# The readers: the record and JSON readers, the picture headers, the decoders (and their calls of the
# image libraries) and EXIF walks, and the readers of what the sync server and the update endpoint send.
set(VELVIO_FUZZ_READERS
  core/args.cpp core/record_reader.cpp utils/path_text.cpp utils/utf8.cpp platform/media_file.cpp
  image/bmp.cpp image/byte_source.cpp image/decode.cpp image/dimensions.cpp image/edits.cpp image/exif_container.cpp
  image/exif_thumbnail.cpp image/formats.cpp image/gif.cpp image/heif.cpp image/jpeg.cpp image/orientation.cpp image/png.cpp
  image/png_chunks.cpp image/tiff.cpp image/webp.cpp
  services/exif.cpp services/updater.cpp sync/records.cpp sync/remote_input.cpp)
list(TRANSFORM VELVIO_FUZZ_READERS PREPEND ${CMAKE_SOURCE_DIR}/src/)

if(NOT VELVIO_FUZZ)
  # The fuzz build takes the readers' own objects in place of these libraries' copies, so each reader
  # stays an object of its own here, outside the batches of a batched build: a batch would bring the
  # other copy of it in with its neighbours (its symbols defined twice).
  set_source_files_properties(${VELVIO_FUZZ_READERS} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # Each target on 10,000 inputs: its seeds and its checked-in corpus (fuzz/corpus/, grown by long
  # runs to reach past the seeds) whole, then mutations of them; in the build folder beside this
  # one, linked with this build's layer libraries (ctest runs after the build). Beside the rest of
  # the suite the targets get little of the processors: one that has not run its inputs after 30
  # seconds stops there, so the test never takes longer than that. An input counts as hanging after
  # 30 s of wall time rather than make fuzz's 10: the test shares a small machine with the rest of
  # the suite, where an input of a tenth of a second can wait seconds for a core.
  add_test(NAME fuzz.smoke COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz --runs 10000 --seconds 30 --timeout 30 --fresh
    --libraries ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}-fuzz)
  # Started first (its cost), so its build overlaps the rest of the suite instead of trailing it.
  set_tests_properties(fuzz.smoke PROPERTIES TIMEOUT 1500 COST 10000)
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang: configure with -DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz does)")
endif()
# Only the code that reads the untrusted bytes is built here, instrumented at -O1 (it compiles
# faster than -O2 and keeps the sanitizers' reports exact); the rest of the program is linked from
# the layer libraries of the main build (VELVIO_FUZZ_LIBRARIES), built by gcc: both compilers use
# libstdc++ and one ABI. The readers' objects come first on the link line, so the linker never takes
# the libraries' own copies of them (were it to, their symbols would be defined twice: a failed link).
set(VELVIO_FUZZ_LIBRARIES "" CACHE PATH "The main build folder, whose layer libraries the fuzz targets link")
set(VELVIO_FUZZ_LAYERS sync services db image platform utils core)
set(VELVIO_FUZZ_LAYER_LIBRARIES)
# The libraries need not be there yet: make test compiles the targets while the program builds, and
# links them after (scripts/fuzz --compile-only).
if(NOT IS_DIRECTORY ${VELVIO_FUZZ_LIBRARIES})
  message(FATAL_ERROR "The fuzz targets link the layer libraries of the program's build: pass its build folder as VELVIO_FUZZ_LIBRARIES")
endif()
foreach(layer ${VELVIO_FUZZ_LAYERS})
  list(APPEND VELVIO_FUZZ_LAYER_LIBRARIES ${VELVIO_FUZZ_LIBRARIES}/libvelvio_${layer}.a)
endforeach()
add_library(velvio_fuzz_program INTERFACE)
foreach(layer ${VELVIO_FUZZ_LAYERS})
  target_include_directories(velvio_fuzz_program INTERFACE ${CMAKE_BINARY_DIR}/layers/${layer})
endforeach()
target_compile_definitions(velvio_fuzz_program INTERFACE VELVIO_VERSION="${PROJECT_VERSION}")
target_link_libraries(velvio_fuzz_program INTERFACE ${VELVIO_FUZZ_LAYER_LIBRARIES} PkgConfig::DEPS
  nlohmann_json::nlohmann_json Threads::Threads stdc++fs gif)

set(VELVIO_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -gline-tables-only)
set(VELVIO_INSTRUMENTED -O1 -fsanitize=fuzzer-no-link ${VELVIO_SANITIZERS})
add_library(velvio_fuzz_readers OBJECT ${VELVIO_FUZZ_READERS})
target_link_libraries(velvio_fuzz_readers PUBLIC velvio_fuzz_program)
target_compile_options(velvio_fuzz_readers PRIVATE ${VELVIO_INSTRUMENTED})
# Compiled seven to a file: most of each one's compile time is the headers they share. A reader
# whose file-local names clash with another's is left out with SKIP_UNITY_BUILD_INCLUSION.
set_target_properties(velvio_fuzz_readers PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 7)
# What the targets and the seeds share, plain: the update fixtures make the update target's key and
# the seeds' signatures.
add_library(velvio_fuzz_support OBJECT ${CMAKE_SOURCE_DIR}/fuzz/support.cpp ${CMAKE_SOURCE_DIR}/tests/support/update_fixtures.cpp)
target_include_directories(velvio_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/fuzz)
target_link_libraries(velvio_fuzz_support PUBLIC velvio_fuzz_program)
target_compile_options(velvio_fuzz_support PRIVATE -O1)

# One target per fuzz/<name>_fuzz.cpp, named fuzz_<name> (scripts/fuzz runs them by the same rule).
file(GLOB VELVIO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(VELVIO_FUZZ_EXECUTABLES)
foreach(source ${VELVIO_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  list(APPEND VELVIO_FUZZ_EXECUTABLES fuzz_${name})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE velvio_fuzz_readers velvio_fuzz_support)
  target_compile_options(fuzz_${name} PRIVATE -O1 -fsanitize=fuzzer ${VELVIO_SANITIZERS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${VELVIO_SANITIZERS})
endforeach()

# The seeds: valid files of each kind, made by our encoders and the tests' fixtures.
add_executable(fuzz_seeds ${CMAKE_SOURCE_DIR}/fuzz/make_seeds.cpp ${CMAKE_SOURCE_DIR}/tests/support/image_fixtures.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/exif_fixtures.cpp)
# The seeds are made by the program's own code, not instrumented.
target_link_libraries(fuzz_seeds PRIVATE velvio_fuzz_support)
target_compile_options(fuzz_seeds PRIVATE -O0)

add_custom_target(velvio_fuzz DEPENDS ${VELVIO_FUZZ_EXECUTABLES} fuzz_seeds)
