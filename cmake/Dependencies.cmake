find_package(Threads REQUIRED)
# -pthread on every unit, not only on those whose packages ask for it: it
# defines _REENTRANT, which Boost reads, and the precompiled headers need the
# same definitions everywhere.
add_compile_options(-pthread)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Boost.Stacktrace with file and line numbers through GCC's libbacktrace.
find_library(NVR_LIBBACKTRACE backtrace PATHS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
             /usr/lib/gcc/x86_64-linux-gnu/12 REQUIRED)
add_library(nvr_stacktrace INTERFACE)
target_compile_definitions(nvr_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(nvr_stacktrace INTERFACE ${NVR_LIBBACKTRACE} dl Boost::boost)

find_library(NVR_SQLITECPP SQLiteCpp REQUIRED)
add_library(nvr_sqlite INTERFACE)
target_link_libraries(nvr_sqlite INTERFACE ${NVR_SQLITECPP} sqlite3)

# bcrypt through libcrypt (libcrypt-dev has no CMake package).
add_library(nvr_crypt INTERFACE)
target_link_libraries(nvr_crypt INTERFACE crypt)

pkg_check_modules(OPUS IMPORTED_TARGET opus)
pkg_check_modules(FDKAAC IMPORTED_TARGET fdk-aac)
pkg_check_modules(LIBAV IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(GST IMPORTED_TARGET gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0
                  gstreamer-app-1.0 gstreamer-rtp-1.0)
pkg_check_modules(NICE IMPORTED_TARGET nice)

# pugixml for ONVIF replies; its default parse flags expand no entities.
find_package(pugixml REQUIRED)
add_library(nvr_pugixml INTERFACE)
target_link_libraries(nvr_pugixml INTERFACE pugixml::pugixml)

# The vision analyzer's gRPC protocol (shared/vision): protoc with the gRPC
# plugin at build time, linked as gRPC::grpc++ and protobuf::libprotobuf.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_program(NVR_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# lld links the sanitized test programs several times faster than ld.bfd;
# every warm build is mostly links.
find_program(NVR_LLD ld.lld)
if(NVR_LLD)
  add_link_options(-fuse-ld=lld)
endif()
