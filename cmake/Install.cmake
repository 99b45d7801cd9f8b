# Installation rules, the CMake package, the pkg-config file and the Debian package.
