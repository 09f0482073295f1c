# cmake -DSOURCE_DIR=TREE -DPATCH=patch -DWORK_DIR=DIR -P Refresh.cmake
# After a change to a program, makes each variations/*.diff anew against
# the program as it now stands, and the copy of it that the program's page
# shows: each diff is applied with patch's usual fuzz, and diff -u of the
# source against the result replaces it.  A diff that no longer applies even
# so is named, to be written again by hand.  Read the changes (git diff)
# before committing them: a hunk placed by fuzz may sit in the wrong spot.
cmake_minimum_required(VERSION 3.25)

# A line as the page shows it in an .EX block: the roff escapes that the
# pages use.
function(roff line out)
	string(REPLACE "\\" "\\e" line "${line}")
	string(REPLACE "-" "\\-" line "${line}")
	string(REPLACE "'" "\\(aq" line "${line}")
	string(REPLACE "`" "\\(ga" line "${line}")
	string(REPLACE "^" "\\(ha" line "${line}")
	string(REPLACE "~" "\\(ti" line "${line}")
	foreach(pair "é|\\['e]" "è|\\[`e]" "ç|\\[,c]" "à|\\[`a]")
		string(REPLACE "|" ";" pair "${pair}")
		list(GET pair 0 from)
		list(GET pair 1 to)
		string(REPLACE "${from}" "${to}" line "${line}")
	endforeach()
	set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Replaces, in page, the .EX block under the note ".\" variation: name"
# with the text of diff.
function(show_on_page page name diff)
	file(READ ${page} text)
	set(note ".\\\" variation: ${name}\n.EX\n")
	string(FIND "${text}" "${note}" at)
	if(at EQUAL -1)
		message(SEND_ERROR "${page} shows no variation ${name}")
		return()
	endif()
	string(LENGTH "${note}" length)
	math(EXPR from "${at} + ${length}")
	string(SUBSTRING "${text}" 0 ${from} before)
	string(SUBSTRING "${text}" ${from} -1 after)
	string(FIND "${after}" "\n.EE\n" end)
	math(EXPR end "${end} + 1")
	string(SUBSTRING "${after}" ${end} -1 after)
	# Line by line, without a list: a line may hold ; or brackets.
	set(shown "")
	while(NOT diff STREQUAL "")
		string(FIND "${diff}" "\n" eol)
		string(SUBSTRING "${diff}" 0 ${eol} line)
		math(EXPR eol "${eol} + 1")
		string(SUBSTRING "${diff}" ${eol} -1 diff)
		roff("${line}" line)
		string(APPEND shown "${line}\n")
	endwhile()
	file(WRITE ${page} "${before}${shown}${after}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(GLOB diffs ${SOURCE_DIR}/variations/*.diff)
set(stale)
foreach(diff IN LISTS diffs)
	get_filename_component(name ${diff} NAME_WE)
	string(REGEX REPLACE "-.*" "" program ${name})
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
	show_on_page(${SOURCE_DIR}/man/${program}.1 ${name} "${made}")
	message("Made anew: variations/${name}.diff and its copy in man/${program}.1")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(stale)
	message(FATAL_ERROR "To write again by hand: ${stale}")
endif()
