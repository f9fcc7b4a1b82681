if(NVR_SANITIZE)
  # CI flavour: fast enough to run every label, with line tables for reports.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
