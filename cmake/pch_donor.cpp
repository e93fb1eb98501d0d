// Compiled only to build the precompiled common headers (cmake/sv_build.cmake).
