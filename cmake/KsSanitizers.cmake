if(KS_SANITIZE)
  # Globals carry no AddressSanitizer redzones (asan-globals=0). The compiler gives every
  # UndefinedBehaviorSanitizer check a static record of its place and types, and padding each with
  # a redzone made them three quarters of every test binary (87 MB of data in each of thirty): the
  # sanitized build tree did not fit a CI machine's disk. Indexing past the end of a global array
  # is still caught, by the undefined-behaviour sanitizer's bounds check.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined --param=asan-globals=0)
  add_link_options(-fsanitize=address,undefined)
endif()
