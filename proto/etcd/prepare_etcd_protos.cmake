# Copies etcd's API .proto files into the build tree's import tree, leaving
# out what only an HTTP gateway needs: the import of
# google/api/annotations.proto and every `option (google.api.http) = {...};`
# block. Stops the build with a message naming the file and the Debian
# package when a file is missing or the edit did not take.
#   cmake -DFILES=SRC|REL|PACKAGE,... -DDEST=DIR -P prepare_etcd_protos.cmake
if(NOT DEFINED FILES OR NOT DEFINED DEST)
  message(FATAL_ERROR "usage: cmake -DFILES=SRC|REL|PACKAGE,... -DDEST=DIR -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

string(REPLACE "," ";" entries "${FILES}")
foreach(entry ${entries})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 src)
  list(GET parts 1 rel)
  list(GET parts 2 package)
  if(NOT EXISTS "${src}")
    message(FATAL_ERROR "etcd API: ${src} not found. Install the Debian package ${package}.")
  endif()
  file(READ "${src}" text)

  string(REGEX REPLACE "import[ \t]+\"google/api/annotations\\.proto\"[ \t]*;" "" text "${text}")
  # The blocks nest one level deep at most (additional_bindings { ... }).
  string(REGEX REPLACE
    "option[ \t\r\n]*\\([ \t\r\n]*google\\.api\\.http[ \t\r\n]*\\)[ \t\r\n]*=[ \t\r\n]*{([^{}]|{[^{}]*})*}[ \t\r\n]*;"
    "" text "${text}")

  string(FIND "${text}" "google/api/" left_import)
  string(FIND "${text}" "google.api." left_option)
  if(NOT left_import EQUAL -1 OR NOT left_option EQUAL -1)
    message(FATAL_ERROR "etcd API: could not remove the HTTP-gateway annotations from ${src} "
      "(its layout changed?); the copy in ${DEST}/${rel} would not compile without "
      "google/api/annotations.proto.")
  endif()
  file(WRITE "${DEST}/${rel}.tmp" "${text}")
  file(RENAME "${DEST}/${rel}.tmp" "${DEST}/${rel}")
endforeach()
