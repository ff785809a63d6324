# How executables are linked, by how often they are started.
#
# A PIE of the sanitizer build carries about three million relative relocations, which the
# loader applies in every process, touching (and faulting in) every page they fall on: a third of
# the start-up of a test binary went there, and CTest starts one process per test. Nothing loads
# our executables as shared objects, and the position-independent objects of the libraries link
# into a fixed address unchanged, so linking without PIE is a link-only change. Packed relative
# relocations (-z pack-relative-relocs) shrink the file but leave the loader the same work.

# ks_fast_start(TARGET): an executable started many times (tests, benchmarks), without PIE.
function(ks_fast_start target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# ks_program(TARGET): a program we ship. An installed client keeps its address randomisation, so
# the programs stay PIE, with the relative relocations packed; the sanitizer build is only ever
# run by the tests, which start the programs hundreds of times, so there they start fast.
function(ks_program target)
  if(KS_SANITIZE)
    ks_fast_start(${target})
  else()
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
endfunction()

# Static libraries are thin archives: they name the objects in the build tree instead of holding
# a second copy of them (the sanitized core library alone is 400 MB). Nothing installs or moves
# them; the linker reads the objects where they were built.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
