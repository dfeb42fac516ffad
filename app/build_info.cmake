# Writes the source file that tells the program its version and the commit
# it was built from. Run at every build (cmake -P), it rewrites the file only
# when its text changes, so an unchanged checkout rebuilds nothing.
#   -DSOURCE_DIR=<checkout> -DVERSION=<project version> -DOUTPUT=<file.cpp>
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  # The commit, with "-dirty" when tracked files differ from it; tags are
  # left out so the text is always the commit itself.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --exclude=*
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE failed)
  if(failed)
    set(commit "")
  endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[
// Written by app/build_info.cmake at build time.
#include "app/version.h"

namespace quelmo {
const char* const VERSION = "@VERSION@";
const char* const BUILD_COMMIT = "@commit@";
}  // namespace quelmo
]] @ONLY)
