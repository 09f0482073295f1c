# After a change to a program, the refresh makes its variations' diffs anew,
# so that each applies exactly again and the page composed with them shows
# them so; one that no longer applies even with fuzz is named.
include(${CMAKE_CURRENT_LIST_DIR}/Check.cmake)
require("patch is not installed" EXISTS "${PATCH}")
set(tree ${WORK_DIR}/tree)
foreach(dir variations man common nightkeep pipeduet reapnote trees)
	file(COPY ${SOURCE_DIR}/${dir} DESTINATION ${tree})
endforeach()
# One line more at the top of lineage.cpp moves every hunk of its diffs.
file(READ ${tree}/trees/lineage.cpp source)
file(WRITE ${tree}/trees/lineage.cpp "// A line of a maintainer's.\n${source}")
file(GLOB diffs RELATIVE ${tree}/variations ${tree}/variations/*.diff)
foreach(diff IN LISTS diffs)
	file(READ ${tree}/variations/${diff} before_${diff})
endforeach()
list(FILTER diffs INCLUDE REGEX "^lineage-")
file(WRITE ${tree}/variations/lineage-stale.diff "--- a/trees/lineage.cpp
+++ b/trees/lineage.cpp
@@ -1,2 +1,2 @@
-no such line
+nor this one
 nor that one
")

run(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DPATCH=${PATCH} -DWORK_DIR=${WORK_DIR}/work
	-P ${SOURCE_DIR}/variations/Refresh.cmake FAILS OUTPUT out)
expect_in("${out}" "${tree}/variations/lineage-stale.diff does not apply even with fuzz")
run(COMMAND ${CMAKE_COMMAND} -DPAGE=${tree}/man/lineage.1 -DDIFFS=${tree}/variations
	-DOUTPUT=${WORK_DIR}/lineage.1 -P ${SOURCE_DIR}/packaging/Compose.cmake)
file(READ ${WORK_DIR}/lineage.1 page)
foreach(diff IN LISTS diffs)
	file(READ ${tree}/variations/${diff} after)
	if(after STREQUAL before_${diff})
		message(FATAL_ERROR "${diff} was not made anew")
	endif()
	run(COMMAND ${PATCH} -p1 --dry-run --fuzz=0 -i ${tree}/variations/${diff}
		WORKING_DIRECTORY ${tree} OUTPUT said)
	if(said MATCHES "offset|fuzz")
		message(FATAL_ERROR "${diff} does not apply exactly:\n${said}")
	endif()
	# The composed page shows the new hunk's place.
	string(REGEX MATCH "\n@@ -[0-9]+,[0-9]+ [+][0-9]+,[0-9]+ @@" hunk "${after}")
	string(REPLACE "-" "\\-" hunk "${hunk}")
	expect_in("${page}" "${hunk}")
endforeach()
