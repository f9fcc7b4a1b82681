# Embeds the SQL migration files into the program.
#
# nvr_embed_migrations(<target> <dir>) adds a generated source to <target>
# that defines nvr::storage::EmbeddedMigrations() over every <dir>/*.sql, in
# byte order of the file names. The generator runs again whenever a file
# changes or one is added or removed (the glob is re-checked at build time).
#
# Script mode (cmake -DNVR_MIGRATIONS_DIR=... -DNVR_MIGRATIONS_OUT=... -P
# EmbedMigrations.cmake) writes the source; it fails when a file contains the
# raw-string delimiter.

set(NVR_EMBED_MIGRATIONS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB files RELATIVE ${NVR_MIGRATIONS_DIR} ${NVR_MIGRATIONS_DIR}/*.sql)
  list(SORT files)
  set(body "")
  set(count 0)
  foreach(name ${files})
    file(READ ${NVR_MIGRATIONS_DIR}/${name} text)
    string(FIND "${text}" ")nvrsql\"" bad)
    if(NOT bad EQUAL -1)
      message(FATAL_ERROR "${name} contains the delimiter )nvrsql\"")
    endif()
    string(APPEND body "    {\"${name}\", R\"nvrsql(${text})nvrsql\"},\n")
    math(EXPR count "${count} + 1")
  endforeach()
  # Named from the checkout's root, so the source is the same in every clone.
  cmake_path(RELATIVE_PATH NVR_MIGRATIONS_DIR BASE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
             OUTPUT_VARIABLE dir_name)
  set(out "// Generated from ${dir_name} by EmbedMigrations.cmake; do not edit.\n")
  string(APPEND out "#include <array>\n\n#include \"server/internal/storage/migrate.h\"\n\n")
  string(APPEND out "namespace nvr::storage {\n\nnamespace {\n")
  string(APPEND out "constexpr std::array<Migration, ${count}> kMigrations = {{\n${body}}};\n")
  string(APPEND out "}  // namespace\n\n")
  string(APPEND out "std::span<const Migration> EmbeddedMigrations() { return kMigrations; }\n\n")
  string(APPEND out "}  // namespace nvr::storage\n")
  file(WRITE ${NVR_MIGRATIONS_OUT}.tmp "${out}")
  file(COPY_FILE ${NVR_MIGRATIONS_OUT}.tmp ${NVR_MIGRATIONS_OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${NVR_MIGRATIONS_OUT}.tmp)
  return()
endif()

function(nvr_embed_migrations target dir)
  file(GLOB sql CONFIGURE_DEPENDS ${dir}/*.sql)
  set(out ${CMAKE_BINARY_DIR}/generated/server/internal/storage/migrations_gen.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNVR_MIGRATIONS_DIR=${dir} -DNVR_MIGRATIONS_OUT=${out}
            -P ${NVR_EMBED_MIGRATIONS_SCRIPT}
    DEPENDS ${sql} ${NVR_EMBED_MIGRATIONS_SCRIPT}
    COMMENT "Embedding SQL migrations"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
