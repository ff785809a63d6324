# Warnings for our own targets only; third-party headers come in as SYSTEM.
add_library(ks_warnings INTERFACE)
target_compile_options(ks_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(DEFINED ENV{CI} OR KS_WERROR)
  target_compile_options(ks_warnings INTERFACE -Werror)
endif()
