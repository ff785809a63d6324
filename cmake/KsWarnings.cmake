# Warnings for our own targets only; third-party headers come in as SYSTEM. KS_WERROR turns them
# into errors for local checking; CI does not, so that one compiler's false positive at one
# optimisation level cannot block a landing (we keep the tree warning-free by review instead).
option(KS_WERROR "Treat warnings in our code as errors" OFF)
add_library(ks_warnings INTERFACE)
target_compile_options(ks_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(KS_WERROR)
  target_compile_options(ks_warnings INTERFACE -Werror)
endif()
