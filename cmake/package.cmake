# `cpack -G DEB` in a build directory makes tidefs_VERSION_ARCH.deb from the
# install rules. Configure with -DCMAKE_INSTALL_PREFIX=/usr so the library
# lands in Debian's multiarch folder (scripts/package-test.sh does).

# Beyond TIDEFS_DEB_DEPENDS (CMakeLists.txt), the .deb depends on the
# shared libraries its binaries link, which dpkg-shlibdeps finds.
set(TIDEFS_DEB_MAINTAINER "TIDEFS developers <tidefs@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME tidefs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TIDEFS developers")
set(CPACK_PACKAGE_CONTACT ${TIDEFS_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "FAT16 volumes in one host file or a parity-protected store")
set(CPACK_PACKAGE_DESCRIPTION
    "TIDEFS keeps a whole FAT16 volume inside one host disk file, either a plain\n"
    "file or a DozeDuza store: ten files under row and column XOR parity that\n"
    "survive the loss of a whole store file and scattered bad sectors, and that\n"
    "can be found again sector by sector on a raw drive.\n"
    "This package holds the programs tidefs and fat16 with their man pages and\n"
    "bash completions, the shared library libtidefs with its C headers, a CMake\n"
    "package and a pkg-config file.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
# The install rules run under DESTDIR with the configured prefix, so
# tidefs.pc names /usr rather than CPack's staging folder.
set(CPACK_SET_DESTDIR ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for libtidefs.so.N.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${TIDEFS_DEB_DEPENDS}")

include(CPack)
