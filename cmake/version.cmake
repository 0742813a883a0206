# The version header: build/generated/uisvr_version.h with the project's
# version and, in a git checkout, the commit it was built from. Computed at
# configure time; CMake configures again when HEAD moves. UISVR_GIT_COMMIT set
# on the command line overrides the lookup ("" for none).
set(UISVR_GIT_COMMIT "" CACHE STRING "Commit named by --version (empty: looked up from git)")
set(uisvr_commit "${UISVR_GIT_COMMIT}")
if(uisvr_commit STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE uisvr_commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(uisvr_commit "")
    endif()
    # Configure again when HEAD or the branch it names moves.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --symbolic-full-name HEAD
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE branch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(name HEAD ${branch} packed-refs)
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path ${name}
                      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE path
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(path AND NOT IS_ABSOLUTE "${path}")
        set(path "${CMAKE_SOURCE_DIR}/${path}")
      endif()
      if(path AND EXISTS "${path}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      endif()
    endforeach()
  endif()
endif()
if(uisvr_commit STREQUAL "")
  set(UISVR_VERSION_STRING "${PROJECT_VERSION}")
else()
  set(UISVR_VERSION_STRING "${PROJECT_VERSION} (commit ${uisvr_commit})")
endif()
set(UISVR_COMMIT "${uisvr_commit}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/uisvr_version.h.in
               ${CMAKE_BINARY_DIR}/generated/uisvr_version.h @ONLY)

# Programs link this to include "uisvr_version.h".
add_library(uisvr_version INTERFACE)
target_include_directories(uisvr_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
