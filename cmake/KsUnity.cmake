# Unity builds (-DCMAKE_UNITY_BUILD=ON, as scripts/test does) compile a folder's files in batches,
# which instantiates the shared templates once a batch instead of once a file: the sanitized test
# build takes about a third less CPU time.
#
# Files in a batch share one translation unit, so their file-local names (anonymous namespaces,
# static functions) must differ. The files below still repeat a neighbour's file-local names and
# are compiled on their own until those names are made distinct.
set(ks_unity_solo
  clients/cli/help_test.cpp
  clients/cli/list_test.cpp
  clients/cli/parser_test.cpp
)
if(CMAKE_UNITY_BUILD)
  list(TRANSFORM ks_unity_solo PREPEND ${CMAKE_SOURCE_DIR}/)
  # The document merges are compiled on their own, so that adding to them leaves the batches
  # of the folders after them in the core library as they are.
  file(GLOB ks_unity_merge CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/libs/ks/merge/*.cpp)
  list(FILTER ks_unity_merge EXCLUDE REGEX "_test\\.cpp$")
  list(APPEND ks_unity_solo ${ks_unity_merge})
  set(ks_unity_dirs libs/os libs/base libs/tallydb libs/ks clients/cli server)
  if(KS_TESTS)
    list(APPEND ks_unity_dirs tests)
  endif()
  if(KS_BENCH)
    list(APPEND ks_unity_dirs bench)
  endif()
  list(TRANSFORM ks_unity_dirs PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${ks_unity_solo} DIRECTORY ${ks_unity_dirs}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
