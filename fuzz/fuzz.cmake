# Fuzz targets for the readers of untrusted bytes (fuzz/*_fuzz.cpp, one per reader). The normal
# build only registers the test that builds and runs them: scripts/fuzz configures a build folder of
# their own with clang and VELVIO_FUZZ=ON, in which only the layers the targets reach are built,
# instrumented for libFuzzer and the address and undefined-behaviour sanitizers.
option(VELVIO_FUZZ "Build the libFuzzer targets of fuzz/ (needs clang)" OFF)

if(NOT VELVIO_FUZZ)
  # Each target for 30 seconds from its seeds, in the build folder beside this one. An input counts
  # as hanging after 30 s of wall time rather than make fuzz's 10: the test shares a small machine
  # with the rest of the suite, where an input of a tenth of a second can wait seconds for a core.
  add_test(NAME fuzz.smoke COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz --seconds 30 --timeout 30 --fresh ${CMAKE_BINARY_DIR}-fuzz)
  # Started first (its cost), so its build overlaps the rest of the suite instead of trailing it.
  set_tests_properties(fuzz.smoke PROPERTIES TIMEOUT 1500 COST 10000)
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang: configure with -DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz does)")
endif()
# The code the targets read bytes with is instrumented, at -O1 (it compiles faster than -O2 and
# keeps the sanitizers' reports exact); the platform layer is among it, as media files are read
# through it. The catalogue layer is only linked (a date check): it is built plain and unoptimised,
# which halves its share of the build.
set(VELVIO_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -gline-tables-only)
set(VELVIO_INSTRUMENTED -O1 -fsanitize=fuzzer-no-link ${VELVIO_SANITIZERS})
foreach(layer core utils platform image)
  target_compile_options(velvio_${layer} PRIVATE ${VELVIO_INSTRUMENTED})
endforeach()
foreach(layer db)
  target_compile_options(velvio_${layer} PRIVATE -O0)
endforeach()
# The readers in the layers above, by file: their whole layers would bring the rest of the program.
# The update fixtures make the update target's key and the seeds' signatures; support.cpp is what
# the targets share.
add_library(velvio_fuzz_readers STATIC
  ${CMAKE_SOURCE_DIR}/src/services/exif.cpp ${CMAKE_SOURCE_DIR}/src/services/updater.cpp
  ${CMAKE_SOURCE_DIR}/src/sync/records.cpp ${CMAKE_SOURCE_DIR}/src/sync/remote_input.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/update_fixtures.cpp ${CMAKE_SOURCE_DIR}/fuzz/support.cpp)
target_include_directories(velvio_fuzz_readers PUBLIC ${CMAKE_BINARY_DIR}/layers/services ${CMAKE_BINARY_DIR}/layers/sync
  ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/fuzz)
target_link_libraries(velvio_fuzz_readers PUBLIC velvio_db)
target_compile_options(velvio_fuzz_readers PRIVATE ${VELVIO_INSTRUMENTED})

# One target per fuzz/<name>_fuzz.cpp, named fuzz_<name> (scripts/fuzz runs them by the same rule).
file(GLOB VELVIO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(VELVIO_FUZZ_EXECUTABLES)
foreach(source ${VELVIO_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  list(APPEND VELVIO_FUZZ_EXECUTABLES fuzz_${name})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE velvio_fuzz_readers)
  target_compile_options(fuzz_${name} PRIVATE -O1 -fsanitize=fuzzer ${VELVIO_SANITIZERS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${VELVIO_SANITIZERS})
endforeach()

# The seeds: valid files of each kind, made by our encoders and the tests' fixtures.
add_executable(fuzz_seeds ${CMAKE_SOURCE_DIR}/fuzz/make_seeds.cpp ${CMAKE_SOURCE_DIR}/tests/support/image_fixtures.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/exif_fixtures.cpp)
target_link_libraries(fuzz_seeds PRIVATE velvio_fuzz_readers)
target_compile_options(fuzz_seeds PRIVATE -O0)
target_link_options(fuzz_seeds PRIVATE ${VELVIO_SANITIZERS})

add_custom_target(velvio_fuzz DEPENDS ${VELVIO_FUZZ_EXECUTABLES} fuzz_seeds)
