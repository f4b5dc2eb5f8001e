# Sourced by the scripts that build what ships or measure it: the CMake
# arguments of the Debian package's build (scripts/package.sh), i.e.
# RelWithDebInfo with Debian's build flags (fortify, stack protector, relro,
# bindnow, PIE) as dpkg-buildpackage would pass them. Sets product_cmake_args.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
product_cmake_args=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
)
