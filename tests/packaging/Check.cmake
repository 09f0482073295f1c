# What the tests written as CMake scripts share.  Each is run as
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCONFIG=...
#         -DMULTI_CONFIG=... -DC_COMPILER=... -DCXX_COMPILER=... -DTEST_NAME=...
#         -DSKIPPED_DIR=... [-D...] -P NAME.cmake
# with the build under test's settings, and fails with message(FATAL_ERROR);
# WORK_DIR is its own scratch directory, emptied first.
cmake_minimum_required(VERSION 3.25)

# Skips the rest of the test, saying why, unless the condition after why
# holds; under CI=true, where nothing may be skipped, fails instead.  A
# macro, so that its return() ends the script.
macro(require why)
	if(NOT (${ARGN}))
		if("$ENV{CI}" STREQUAL "true")
			message(FATAL_ERROR "${why}")
		endif()
		message("SKIPPED: ${why}")
		if(IS_DIRECTORY "${SKIPPED_DIR}")
			file(WRITE ${SKIPPED_DIR}/${TEST_NAME} "${why}")
		endif()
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

# What an install under prefix holds, from the build whose bin/ is
# build_bin and whose composed pages are in man_dir: PROGRAMS (given as
# a,b,...), every page of man/ as the build composed it, the README, the
# licence as it is, the changelog and the object module.
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
file(GLOB pages RELATIVE ${SOURCE_DIR}/man ${SOURCE_DIR}/man/*)
function(expect_installed_tree prefix build_bin man_dir)
	foreach(program IN LISTS PROGRAMS)
		expect_file(${prefix}/bin/${program})
	endforeach()
	foreach(page IN LISTS pages)
		string(REGEX REPLACE ".*\\." "" section ${page})
		run(COMMAND gzip -dc ${prefix}/share/man/man${section}/${page}.gz OUTPUT text)
		file(READ ${man_dir}/${page} expected)
		if(NOT text STREQUAL expected)
			message(FATAL_ERROR "${page}: installed other than the build's man/${page}")
		endif()
	endforeach()
	set(doc ${prefix}/share/doc/shadeproc)
	foreach(file README.md LICENSE changelog.gz)
		expect_file(${doc}/${file})
	endforeach()
	expect_same(${doc}/LICENSE ${SOURCE_DIR}/LICENSE)
	# The Debian package's form of the licence is the package's alone.
	if(EXISTS ${doc}/copyright)
		message(FATAL_ERROR "${doc}/copyright installed")
	endif()
	expect_same(${prefix}/lib/shadeproc/main.o ${build_bin}/main.o)
endfunction()

function(expect_file path)
	if(NOT EXISTS ${path} OR IS_DIRECTORY ${path})
		message(FATAL_ERROR "No file ${path}")
	endif()
endfunction()

function(expect_same file expected)
	expect_file(${file})
	execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${file} ${expected}
		RESULT_VARIABLE differ)
	if(differ)
		message(FATAL_ERROR "${file} differs from ${expected}")
	endif()
endfunction()

# Whether the compiler fortifies a call of printf: glibc's fortified printf
# family needs a builtin that gcc has and clang lacks, and printf's family
# is all that the programs call that could be fortified.  A probe built as a
# fortifying build builds it tells.
function(compiler_fortifies_printf out)
	set(probe ${WORK_DIR}/fortify-probe)
	file(WRITE ${probe}.cpp "#include <cstdio>
int main(int argc, char **argv) { printf(\"%s %d\\n\", argv[0], argc); }
")
	run(COMMAND ${CXX_COMPILER} -O2 -D_FORTIFY_SOURCE=2 -o ${probe} ${probe}.cpp)
	execute_process(COMMAND hardening-check --nocfprotection ${probe}
		OUTPUT_VARIABLE report ERROR_VARIABLE report)
	string(FIND "${report}" "Fortify Source functions: yes" at)
	if(at EQUAL -1)
		set(${out} OFF PARENT_SCOPE)
	else()
		set(${out} ON PARENT_SCOPE)
	endif()
endfunction()

# Each program under bin is position-independent, stack-protected,
# fortified, with read-only relocations and binding at start-up, as
# hardening-check finds it; control-flow protection is not asked for.
# Given ALLOW_NO_CANARY, a program may have no canary: it has no function
# that -fstack-protector-strong guards.  Fortified only where the compiler
# can fortify a printf, and the output says when it cannot.
function(expect_hardened bin)
	cmake_parse_arguments(PARSE_ARGV 1 arg ALLOW_NO_CANARY "" "")
	set(features "Position Independent Executable: yes" "Read-only relocations: yes"
		"Immediate binding: yes")
	compiler_fortifies_printf(fortifies)
	if(fortifies)
		list(APPEND features "Fortify Source functions: yes")
	else()
		message("NOTE: ${CXX_COMPILER} fortifies no call of printf's family, the only calls of the programs that could be: their fortification is not checked.")
	endif()
	if(arg_ALLOW_NO_CANARY)
		set(canary "Stack protected: (yes|no, not found!)")
	else()
		set(canary "Stack protected: yes")
	endif()
	foreach(program IN LISTS PROGRAMS)
		execute_process(COMMAND hardening-check --nocfprotection ${bin}/${program}
			OUTPUT_VARIABLE report ERROR_VARIABLE report)
		foreach(feature IN LISTS features)
			expect_in("${report}" "${feature}")
		endforeach()
		if(NOT report MATCHES "${canary}")
			message(FATAL_ERROR "${report}")
		endif()
	endforeach()
endfunction()

# What a distribution checks: no error and no warning.  Its files stay in
# the test's own directory.
function(expect_lintian_clean deb)
	file(MAKE_DIRECTORY ${WORK_DIR}/lintian-tmp)
	execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK_DIR}/lintian-tmp
			lintian ${deb}
		OUTPUT_VARIABLE report RESULT_VARIABLE failed ERROR_QUIET)
	if(failed OR NOT report STREQUAL "")
		message(FATAL_ERROR "lintian: ${failed}\n${report}")
	endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
