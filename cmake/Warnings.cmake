add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers
  # A discarded Result or Status is an error, not a warning that scrolls by.
  -Werror=unused-result)
