# What the tests written as CMake scripts share.  Each is run as
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCONFIG=...
#         -DMULTI_CONFIG=... -DC_COMPILER=... -DCXX_COMPILER=... [-D...] -P NAME.cmake
# with the build under test's settings, and fails with message(FATAL_ERROR);
# WORK_DIR is its own scratch directory, emptied first.

# Skips the rest of the test, saying why, unless the condition after why
# holds; under CI=true, where nothing may be skipped, fails instead.  A
# macro, so that its return() ends the script.
macro(require why)
	if(NOT (${ARGN}))
		if("$ENV{CI}" STREQUAL "true")
			message(FATAL_ERROR "${why}")
		endif()
		message("SKIPPED: ${why}")
		return()
	endif()
endmacro()

# Runs a command given after COMMAND, in WORKING_DIRECTORY if given, with
# its output and error in OUTPUT; it must exit 0 unless FAILS is given, when
# it must not.
function(run)
	cmake_parse_arguments(PARSE_ARGV 0 arg FAILS "OUTPUT;WORKING_DIRECTORY" COMMAND)
	if(NOT arg_WORKING_DIRECTORY)
		set(arg_WORKING_DIRECTORY ${WORK_DIR})
	endif()
	execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY}
		RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
	list(JOIN arg_COMMAND " " command)
	if(arg_FAILS AND status EQUAL 0)
		message(FATAL_ERROR "${command}: exit 0, where it should fail\n${out}")
	elseif(NOT arg_FAILS AND NOT status EQUAL 0)
		message(FATAL_ERROR "${command}: ${status}\n${out}")
	endif()
	if(arg_OUTPUT)
		set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
	endif()
endfunction()

# Fails unless text holds what.
function(expect_in text what)
	string(FIND "${text}" "${what}" at)
	if(at EQUAL -1)
		message(FATAL_ERROR "Expected \"${what}\" in:\n${text}")
	endif()
endfunction()

# A configure of SOURCE_DIR into WORK_DIR/build with the generator and
# compilers of the build under test and the cache entries given.
function(configure)
	run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
		-DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN}
		OUTPUT out)
	set(configured "${out}" PARENT_SCOPE)
endfunction()
# What that build makes, bin/ and the rest: the configuration's own tree
# with a multi-config generator.
if(MULTI_CONFIG)
	set(tree ${WORK_DIR}/build/${CONFIG})
else()
	set(tree ${WORK_DIR}/build)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
