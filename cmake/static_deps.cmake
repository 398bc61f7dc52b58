# Links gRPC, protobuf, abseil, RE2 and their C dependencies (and
# libmicrohttpd, see below) statically into our programs (glibc and
# libstdc++ stay shared). libcrypto is one of those C dependencies, so
# quovel-proxy's own use of it links the same static copy; SQLite stays
# shared. One quovel child runs per
# Mosh session for as long as the session lasts; with the shared libraries it
# carries their relocated pages and whole mappings, about 5 MiB more resident
# memory per session. Sanitizer and fuzz builds keep the shared libraries.
option(QUOVEL_STATIC_DEPS "Link gRPC, protobuf, abseil and RE2 statically" ON)
if(QUOVEL_STATIC_DEPS AND NOT QUOVEL_SANITIZE AND NOT QUOVEL_FUZZ)
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++ protobuf re2
    OUTPUT_VARIABLE static_libs OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE static_rc)
  if(NOT static_rc EQUAL 0)
    message(FATAL_ERROR "pkg-config could not list the static libraries of grpc++")
  endif()
  separate_arguments(static_libs UNIX_COMMAND "${static_libs}")
  # System libraries stay shared.
  list(REMOVE_ITEM static_libs -ldl -lrt -lpthread -latomic -lm)
  list(REMOVE_DUPLICATES static_libs)
  set(static_link
    -Wl,-Bstatic -Wl,--start-group ${static_libs} -Wl,--end-group -Wl,-Bdynamic
    -ldl -lrt -latomic -pthread)
  # Every target that links the imported pkg-config targets gets the static
  # group instead; they keep their include directories and compile flags.
  set_target_properties(PkgConfig::GRPCPP PROPERTIES INTERFACE_LINK_LIBRARIES "${static_link}")
  set_target_properties(PkgConfig::PROTOBUF PROPERTIES INTERFACE_LINK_LIBRARIES "${static_link}")
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${static_link}")
  set_target_properties(PkgConfig::LIBCRYPTO PROPERTIES INTERFACE_LINK_LIBRARIES "${static_link}")
  # base/ links abseil's Mutex without gRPC: abseil's own archives, by
  # their paths in pkg-config's order (each needs only those after it).
  # Not as a second -Bstatic group: CMake would merge the two groups' equal
  # flags and leave gRPC outside of both.
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l absl_synchronization
    OUTPUT_VARIABLE absl_libs OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE absl_rc)
  if(NOT absl_rc EQUAL 0)
    message(FATAL_ERROR "pkg-config could not list the static libraries of absl_synchronization")
  endif()
  separate_arguments(absl_libs UNIX_COMMAND "${absl_libs}")
  list(REMOVE_ITEM absl_libs -lrt -latomic)
  set(absl_archives "")
  foreach(l IN LISTS absl_libs)
    string(REGEX REPLACE "^-l" "" name "${l}")
    find_library(QUOVEL_STATIC_${name} NAMES lib${name}.a HINTS ${ABSL_SYNC_LIBDIR})
    if(NOT QUOVEL_STATIC_${name})
      message(FATAL_ERROR "lib${name}.a not found (package libabsl-dev)")
    endif()
    list(APPEND absl_archives ${QUOVEL_STATIC_${name}})
  endforeach()
  set_target_properties(PkgConfig::ABSL_SYNC PROPERTIES INTERFACE_LINK_LIBRARIES
    "${absl_archives};-lrt;-latomic")
  message(STATUS "Linking gRPC, protobuf, abseil and RE2 statically")

  # libmicrohttpd (only quovel-proxy links it) likewise. The GnuTLS it is
  # built with stays shared: the proxy serves no HTTPS, yet the library's
  # start-up calls GnuTLS, and GnuTLS has no static form of all its own
  # dependencies (p11-kit). It is on every Debian system (apt needs it).
  find_library(QUOVEL_MHD_STATIC NAMES libmicrohttpd.a HINTS ${MHD_LIBDIR} ${MHD_LIBRARY_DIRS})
  if(NOT QUOVEL_MHD_STATIC)
    message(FATAL_ERROR "libmicrohttpd.a not found (package libmicrohttpd-dev)")
  endif()
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --libs-only-l gnutls
    OUTPUT_VARIABLE gnutls_libs OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE gnutls_rc)
  if(NOT gnutls_rc EQUAL 0)
    message(FATAL_ERROR "pkg-config could not list the libraries of gnutls")
  endif()
  separate_arguments(gnutls_libs UNIX_COMMAND "${gnutls_libs}")
  set_target_properties(PkgConfig::MHD PROPERTIES
    INTERFACE_LINK_LIBRARIES "${QUOVEL_MHD_STATIC};${gnutls_libs};-pthread")
endif()
