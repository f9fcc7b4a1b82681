if(NVR_SANITIZE)
  # CI flavour: fast enough to run every label, with line tables for reports.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
  # Test units (and their precompiled header) without optimisation: at -O1
  # they cost twice as much to compile, most of it code generation for the
  # templates they use, while the code under test, which the suite's time is
  # spent in, keeps -O1.
  set(NVR_TEST_COMPILE_OPTIONS -O0)
endif()
