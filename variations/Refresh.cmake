# cmake -DSOURCE_DIR=TREE -DPATCH=patch -DWORK_DIR=DIR -P Refresh.cmake
# After a change to a program, makes each variations/*.diff anew against
# the program as it now stands, which the pages then show, since the build
# composes them with the diffs: each diff is applied with patch's usual
# fuzz, and diff -u of the source against the result replaces it.  A diff
# that no longer applies even so is named, to be written again by hand.
# Read the changes (git diff) before committing them: a hunk placed by fuzz
# may sit in the wrong spot.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(GLOB diffs ${SOURCE_DIR}/variations/*.diff)
set(stale)
foreach(diff IN LISTS diffs)
	get_filename_component(name ${diff} NAME_WE)
	file(STRINGS ${diff} changed REGEX "^\\+\\+\\+ ")
	string(REGEX REPLACE "^\\+\\+\\+ [^/]*/([^\t]*).*" "\\1" source "${changed}")
	set(copy ${WORK_DIR}/${name})
	get_filename_component(dir ${source} DIRECTORY)
	file(COPY ${SOURCE_DIR}/${source} DESTINATION ${copy}/b/${dir})
	execute_process(COMMAND ${PATCH} --forward --batch --reject-file=-
			--no-backup-if-mismatch -p1 -d ${copy}/b -i ${diff}
		RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
	if(failed)
		message("${diff} does not apply even with fuzz, and must be written again:\n${said}")
		list(APPEND stale ${name})
		continue()
	endif()
	execute_process(COMMAND diff -u --label a/${source} --label b/${source}
			${SOURCE_DIR}/${source} ${copy}/b/${source}
		OUTPUT_VARIABLE made)
	file(READ ${diff} old)
	if(made STREQUAL old)
		continue()
	endif()
	file(WRITE ${diff} "${made}")
	message("Made anew: variations/${name}.diff")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(stale)
	message(FATAL_ERROR "To write again by hand: ${stale}")
endif()
