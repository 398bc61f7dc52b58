# Links gRPC, protobuf, abseil, RE2 and their C dependencies statically into
# our programs (glibc and libstdc++ stay shared). libcrypto is one of those C
# dependencies, so quovel-proxy's own use of it links the same static copy;
# SQLite stays shared. One quovel child runs per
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
  message(STATUS "Linking gRPC, protobuf, abseil and RE2 statically")
endif()
