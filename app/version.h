// The program's version (the CMake project's) and the git commit it was
// built from; the build writes both (app/build_info.cmake).
#pragma once

#include <string>

namespace quelmo {

extern const char* const VERSION;
// The commit, ending in "-dirty" when the checkout held changes; empty when
// the program was not built from a git checkout.
extern const char* const BUILD_COMMIT;

// "quelmo 1.0.0 (commit 0123456789ab)", or without the commit part.
std::string version_line();

}  // namespace quelmo
