# ThreadSanitizer builds: every program gets tools/tsan_absl_mutex.cc, which
# shows TSan the locking of abseil's Mutex (Debian's abseil is not built for
# TSan). Include at the end of the top-level CMakeLists.txt, once every
# target exists.
function(quovel_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(d IN LISTS subdirs)
    quovel_executables(${d} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(QUOVEL_SANITIZE STREQUAL "thread")
  quovel_executables(${CMAKE_SOURCE_DIR} quovel_tsan_programs)
  foreach(t IN LISTS quovel_tsan_programs)
    target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tools/tsan_absl_mutex.cc)
    target_link_libraries(${t} PRIVATE ${CMAKE_DL_LIBS})
  endforeach()
endif()
