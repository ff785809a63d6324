# Every gtest binary goes through ks_gtest(), so that CTest finds its tests the same way
# everywhere and a new binary cannot miss a setting.
#
# Discovery runs each binary with --gtest_list_tests when CTest starts (PRE_TEST), and one listing
# that overruns the timeout fails the whole run before a test has started. A sanitizer build's
# listing takes a fraction of a second on an idle machine but several seconds on a loaded
# two-core CI machine; the timeout only has to stop a binary that hangs, so it is generous.
set(KS_DISCOVERY_TIMEOUT 300 CACHE STRING
    "Seconds a test binary may take to list its tests when CTest starts")

# ks_gtest(TARGET [gtest_discover_tests options...]): registers TARGET's tests with CTest.
# Every test binary knows the source and build trees, the same way in each: the test binaries
# share one compiled header, which holds only where each definition is the same.
function(ks_gtest target)
  ks_fast_start(${target})
  target_compile_definitions(${target} PRIVATE
    KS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${KS_DISCOVERY_TIMEOUT} ${ARGN})
  set_property(TARGET ${target} PROPERTY KS_GTEST ON)
endfunction()

# Fails the configuration when an executable linking GoogleTest did not go through ks_gtest():
# its tests would be missing from CTest, or listed without the timeout above.
function(ks_check_gtest_targets)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(missing)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL EXECUTABLE)
        continue()
      endif()
      get_target_property(libs ${t} LINK_LIBRARIES)
      get_target_property(registered ${t} KS_GTEST)
      if(libs MATCHES "GTest::" AND NOT registered)
        list(APPEND missing ${t})
      endif()
    endforeach()
  endwhile()
  if(missing)
    message(FATAL_ERROR "test binaries not registered through ks_gtest(): ${missing}")
  endif()
endfunction()
