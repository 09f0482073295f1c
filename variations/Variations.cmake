# The variations: each a small change to one program, kept as a unified diff
# beside it, variations/PROGRAM-VARIATION.diff.  Each is built from a copy of
# the program's source patched in the build tree, which leaves the source
# tree as it is, into variations/PROGRAM-VARIATION, with the programs' own
# options.  A diff that no longer applies exactly (a hunk that fails, or that
# fits only with fuzz) fails its build, so that none goes stale unnoticed.

find_program(SHADEPROC_PATCH patch)
# The variations land beside the programs: variations/ of the build tree,
# or of the configuration's own tree.
set(SHADEPROC_VARIATIONS_DIR ${SHADEPROC_OUTPUT_DIR}/variations)
add_custom_target(shadeproc_variations)

# A learner's own diffs, each built as the shipped ones are: NAME.diff in
# the directory given becomes variations/NAME.  Each changes one file of a
# program's source, which the diff names (+++ b/trees/lineage.cpp).
set(SHADEPROC_OWN_VARIATIONS "" CACHE PATH
	"A directory of diffs of your own, each built as variations/NAME from NAME.diff")

# Builds variations/NAME from source patched with diff.
function(shadeproc_build_variation name diff source)
	# Config-independent, and so shared by every configuration.
	set(copy ${PROJECT_BINARY_DIR}/variations/src/${name})
	# Patched in a scratch copy and only then moved in place, so that a
	# failed patch leaves no output that a later build would take for done.
	add_custom_command(OUTPUT ${copy}/${source}
		COMMAND ${CMAKE_COMMAND} -E rm -rf ${copy} ${copy}.new
		COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source}
			${copy}.new/${source}
		COMMAND ${CMAKE_COMMAND} -DPATCH=${SHADEPROC_PATCH} -DDIFF=${diff}
			-DDIR=${copy}.new -P ${PROJECT_SOURCE_DIR}/variations/Apply.cmake
		COMMAND ${CMAKE_COMMAND} -E rename ${copy}.new ${copy}
		DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${diff}
			${PROJECT_SOURCE_DIR}/variations/Apply.cmake
		COMMENT "Applying ${diff} to a copy of ${source}"
		VERBATIM)
	add_executable(shadeproc_variation_${name} EXCLUDE_FROM_ALL ${copy}/${source})
	target_link_libraries(shadeproc_variation_${name} PRIVATE shadeproc_program_options)
	set_target_properties(shadeproc_variation_${name} PROPERTIES
		OUTPUT_NAME ${name} LINKER_LANGUAGE C
		RUNTIME_OUTPUT_DIRECTORY ${SHADEPROC_VARIATIONS_DIR})
	add_dependencies(shadeproc_variations shadeproc_variation_${name})
endfunction()

# A shipped variation, variations/PROGRAM-VARIATION.diff, of source.
function(shadeproc_variation program variation source)
	shadeproc_build_variation(${program}-${variation}
		${PROJECT_SOURCE_DIR}/variations/${program}-${variation}.diff ${source})
endfunction()

if(SHADEPROC_PATCH)
	# In the order of the lesson path.
	shadeproc_variation(lineage noflush trees/lineage.cpp)
	shadeproc_variation(lineage flush trees/lineage.cpp)
	shadeproc_variation(lineage sleep trees/lineage.cpp)
	shadeproc_variation(lineage exec trees/lineage.cpp)
	shadeproc_variation(waitchain any trees/waitchain.cpp)
	shadeproc_variation(waitchain poll trees/waitchain.cpp)
	shadeproc_variation(driftree late trees/driftree.cpp)
	shadeproc_variation(driftree reaper trees/driftree.cpp)
	shadeproc_variation(pipeduet leak pipeduet/pipeduet.cpp)
	shadeproc_variation(pipeduet reader pipeduet/pipeduet.cpp)
	shadeproc_variation(reapnote flags reapnote/reapnote.cpp)
	shadeproc_variation(reapnote twins reapnote/reapnote.cpp)
	shadeproc_variation(reapnote exec reapnote/reapnote.cpp)
	shadeproc_variation(nightkeep nofork nightkeep/nightkeep.cpp)
	shadeproc_variation(nightkeep flag nightkeep/nightkeep.cpp)
	if(SHADEPROC_OWN_VARIATIONS)
		# Looked for again at each build, which so finds a diff added
		# or removed since.
		file(GLOB own LIST_DIRECTORIES false CONFIGURE_DEPENDS
			${SHADEPROC_OWN_VARIATIONS}/*.diff)
		if(NOT own)
			message(FATAL_ERROR "SHADEPROC_OWN_VARIATIONS: no *.diff in ${SHADEPROC_OWN_VARIATIONS}")
		endif()
		foreach(diff IN LISTS own)
			get_filename_component(name ${diff} NAME_WE)
			file(STRINGS ${diff} changed REGEX "^\\+\\+\\+ ")
			list(LENGTH changed files)
			string(REGEX REPLACE "^\\+\\+\\+ [^/]*/([^\t]*).*" "\\1" source "${changed}")
			if(NOT files EQUAL 1 OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${source})
				message(FATAL_ERROR "${diff}: a variation changes one file of the sources, as +++ b/trees/lineage.cpp names it")
			endif()
			if(TARGET shadeproc_variation_${name})
				message(FATAL_ERROR "${diff}: variations/${name} is a shipped variation's name; give yours another")
			endif()
			shadeproc_build_variation(${name} ${diff} ${source})
		endforeach()
	endif()
else()
	add_custom_target(shadeproc_variations_need_patch
		COMMAND ${CMAKE_COMMAND} -E echo
			"The variations are built with patch(1), which was not found: install it (on Debian: apt-get install patch) and configure again."
		COMMAND ${CMAKE_COMMAND} -E false
		VERBATIM)
	add_dependencies(shadeproc_variations shadeproc_variations_need_patch)
endif()
if(PROJECT_IS_TOP_LEVEL)
	add_custom_target(variations)
	add_dependencies(variations shadeproc_variations)
	# After a change to a program: its diffs, and their copies in its page,
	# made anew (see Refresh.cmake).
	add_custom_target(refresh-variations
		COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
			-DPATCH=${SHADEPROC_PATCH} -DWORK_DIR=${PROJECT_BINARY_DIR}/variations/refresh
			-P ${PROJECT_SOURCE_DIR}/variations/Refresh.cmake
		VERBATIM)
endif()

# A learner's material: the diffs, and the programs' sources to apply them
# to, as they stand in the tree (patch -p1 in the examples directory).
set(SHADEPROC_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY common nightkeep pipeduet reapnote trees
	DESTINATION ${SHADEPROC_EXAMPLES_DIR})
install(DIRECTORY variations/ DESTINATION ${SHADEPROC_EXAMPLES_DIR}/variations
	FILES_MATCHING PATTERN "*.diff")
