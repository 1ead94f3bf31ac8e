# Manual pages and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian keeps them.
set(VELTRO_MAN_PAGES veltro veltro-rec)
set(man_outputs)
foreach(page IN LISTS VELTRO_MAN_PAGES)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1
    COMMENT "Compressing manual page ${page}(1)")
  list(APPEND man_outputs ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(veltro_man_pages ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME veltro)
set(CPACK_PACKAGE_VENDOR "Veltro")
set(CPACK_PACKAGE_CONTACT "Veltro developers <dev@veltro.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MIDI recorder that records every connected device at once")
set(CPACK_PACKAGE_DESCRIPTION "Veltro is a one-window MIDI recorder. When a take begins it listens to
every MIDI input port present, records all of them at once with a
metronome and one bar of count-in, and saves the take as a Standard MIDI
File with one track per device. veltro-rec records from a terminal.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://veltro.org")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Recommended rather than required: without a JACK server the ALSA
# sequencer serves as the MIDI system.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "jackd2")
# Only the programs and their desktop files: libraries and tests stay out.
set(CPACK_COMPONENTS_ALL Unspecified)
# A package is made from a finished build; it must not start one.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(CPack)
