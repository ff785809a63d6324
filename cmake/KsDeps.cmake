# Every dependency is a Debian package installed by scripts/bootstrap.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
if(KS_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KS_TESTS OR KS_BENCH)
  # The independent NFS client of the drive's tests and of its benchmark.
  pkg_check_modules(LIBNFS REQUIRED IMPORTED_TARGET libnfs)
endif()

# GCC's libbacktrace ships as a static archive next to the compiler's own headers.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE KS_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(KS_LIBBACKTRACE_DIR ${KS_LIBBACKTRACE} DIRECTORY)
add_library(ks_libbacktrace STATIC IMPORTED)
set_target_properties(ks_libbacktrace PROPERTIES IMPORTED_LOCATION ${KS_LIBBACKTRACE}
  INTERFACE_INCLUDE_DIRECTORIES ${KS_LIBBACKTRACE_DIR}/include)
