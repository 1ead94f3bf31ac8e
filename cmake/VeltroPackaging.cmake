# Manual pages and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)

# Manual pages and the changelog are installed compressed, as Debian keeps
# them: -n leaves the name and time out, so the same input gives the same bytes.
function(veltro_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${input} > ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}")
endfunction()

set(VELTRO_MAN_PAGES veltro veltro-rec)
set(man_outputs)
foreach(page IN LISTS VELTRO_MAN_PAGES)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  veltro_gzip(${PROJECT_BINARY_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  list(APPEND man_outputs ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's copyright and changelog. The changelog's newest entry must
# name the version being built, or the package would describe another one.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^veltro \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_head}\"; "
    "its newest entry must be for version ${PROJECT_VERSION}")
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/doc)
set(changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
veltro_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog_gz})
add_custom_target(veltro_compressed_docs ALL DEPENDS ${man_outputs} ${changelog_gz})
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/veltro)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog_gz} DESTINATION ${doc_dir})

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
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs are shipped stripped; their debug symbols stay in the build
# folder and are not packaged.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Recommended rather than required: without a JACK server the ALSA
# sequencer serves as the MIDI system.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "jackd2")
# Only the programs and their desktop files: libraries and tests stay out.
set(CPACK_COMPONENTS_ALL Unspecified)
# A package is made from a finished build; it must not start one.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(CPack)
