# The documents a package carries: the manual pages and the changelog,
# compressed as Debian wants them (gzip -9n: no name, no time stamp, so the
# same input gives the same bytes), and the licence: LICENSE as it is for an
# install under a prefix, the machine-readable copyright file made from it
# for the Debian package, so that the licence text is written once.

find_program(SHADEPROC_GZIP gzip REQUIRED)
set(SHADEPROC_DOC_DIR ${PROJECT_BINARY_DIR}/doc)

set(shadeproc_compressed)
function(shadeproc_compress input output)
	add_custom_command(OUTPUT ${output}
		COMMAND ${SHADEPROC_GZIP} -9n -c ${input} > ${output}
		DEPENDS ${input} VERBATIM)
	set(shadeproc_compressed ${shadeproc_compressed} ${output} PARENT_SCOPE)
endfunction()

# The manual pages, as man/ names them: each program's, the tool's, and the
# way in.
list(TRANSFORM SHADEPROC_PROGRAMS APPEND .1 OUTPUT_VARIABLE SHADEPROC_PAGES)
list(APPEND SHADEPROC_PAGES shadeproc.1 shadeproc.7)

configure_file(packaging/changelog ${SHADEPROC_DOC_DIR}/changelog @ONLY)
shadeproc_compress(${SHADEPROC_DOC_DIR}/changelog ${SHADEPROC_DOC_DIR}/changelog.gz)
# Each page as it is read, installed and tested: man/PAGE with its
# variations' diffs and commands in it (Compose.cmake), in man/ of the build
# tree, where man -l reads it whole.
set(SHADEPROC_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${SHADEPROC_MAN_DIR})
foreach(page IN LISTS SHADEPROC_PAGES)
	string(REGEX REPLACE "\\..*" "" program ${page})
	file(GLOB diffs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/variations/${program}-*.diff)
	add_custom_command(OUTPUT ${SHADEPROC_MAN_DIR}/${page}
		COMMAND ${CMAKE_COMMAND} -DPAGE=${PROJECT_SOURCE_DIR}/man/${page}
			-DDIFFS=${PROJECT_SOURCE_DIR}/variations
			-DOUTPUT=${SHADEPROC_MAN_DIR}/${page}
			-P ${PROJECT_SOURCE_DIR}/packaging/Compose.cmake
		DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} ${diffs}
			${PROJECT_SOURCE_DIR}/packaging/Compose.cmake
		VERBATIM)
	shadeproc_compress(${SHADEPROC_MAN_DIR}/${page} ${SHADEPROC_DOC_DIR}/${page}.gz)
endforeach()
add_custom_target(shadeproc_documents ALL DEPENDS ${shadeproc_compressed})

# The licence's terms, each line indented, blank lines as " ."
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" terms "${licence}")
string(REGEX REPLACE "\n$" "" terms "${terms}")
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${SHADEPROC_DOC_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: shadeproc

Files: *
Copyright: 2026 The shadeproc authors
License: ${SHADEPROC_LICENSE}

License: ${SHADEPROC_LICENSE}
 ${terms}
")

foreach(page IN LISTS SHADEPROC_PAGES)
	string(REGEX REPLACE ".*\\." "" section ${page})
	install(FILES ${SHADEPROC_DOC_DIR}/${page}.gz
		DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(FILES README.md ${SHADEPROC_DOC_DIR}/changelog.gz
	DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT shadeproc_licence)
install(FILES ${SHADEPROC_DOC_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
	COMPONENT shadeproc_debian EXCLUDE_FROM_ALL)
