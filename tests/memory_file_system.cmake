# The in-memory file system that the unit tests and the micro benchmarks share. Included from
# tests/ and from bench/, whichever comes first makes the target.
if(NOT TARGET velnorak_memory_fs)
  add_library(velnorak_memory_fs STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_file_system.cpp)
  target_include_directories(velnorak_memory_fs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(velnorak_memory_fs PUBLIC velnorak_core)
endif()
