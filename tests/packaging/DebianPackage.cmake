# The package as a distribution builds it, with dpkg-buildflags and every
# hardening feature it knows: the distribution's flags are the ones used,
# and the package holds the installed tree with dependencies derived from
# the binaries.
include(${CMAKE_CURRENT_LIST_DIR}/Check.cmake)
find_program(buildflags dpkg-buildflags)
find_program(shlibdeps dpkg-shlibdeps)
require("dpkg-dev is not installed" buildflags AND shlibdeps)
foreach(which CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
	run(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
		${buildflags} --get ${which} OUTPUT ${which})
	string(STRIP "${${which}}" ${which})
endforeach()
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B build -DBUILD_TESTING=OFF
	-DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	-DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
	"-DCMAKE_C_FLAGS=${CPPFLAGS} ${CFLAGS}" "-DCMAKE_CXX_FLAGS=${CPPFLAGS} ${CXXFLAGS}"
	"-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS}")
run(COMMAND ${CPACK} -G DEB --config build/CPackConfig.cmake -B ${WORK_DIR}/out)
file(GLOB deb ${WORK_DIR}/out/*.deb)
expect_file("${deb}")

run(COMMAND dpkg-deb -f ${deb} Package Maintainer Description OUTPUT fields)
expect_in("${fields}" "Package: shadeproc\n")
expect_in("${fields}" "Maintainer: shadeproc maintainers <")
expect_in("${fields}" "Description: small programs that demonstrate Unix processes\n ")
run(COMMAND dpkg-deb -f ${deb} Depends OUTPUT depends)
if(NOT depends MATCHES "^libc6 \\(>= [0-9.]+\\)\n$")
	message(FATAL_ERROR "Depends: ${depends}")
endif()

run(COMMAND dpkg-deb -c ${deb} OUTPUT contents)
string(REGEX REPLACE "[^\n]* \\./" "./" contents "${contents}")
foreach(program IN LISTS PROGRAMS)
	expect_in("${contents}" "./usr/bin/${program}\n")
endforeach()
foreach(page IN LISTS pages)
	string(REGEX REPLACE ".*\\." "" section ${page})
	expect_in("${contents}" "./usr/share/man/man${section}/${page}.gz\n")
endforeach()
foreach(file lib/shadeproc/main.o share/doc/shadeproc/examples/trees/lineage.cpp
		share/doc/shadeproc/examples/variations/lineage-sleep.diff
		share/doc/shadeproc/README.md share/doc/shadeproc/copyright
		share/doc/shadeproc/changelog.gz)
	expect_in("${contents}" "./usr/${file}\n")
endforeach()
if(contents MATCHES "/LICENSE")
	message(FATAL_ERROR "LICENSE packaged beside copyright:\n${contents}")
endif()

# The object module in the package still links: it keeps main.
set(tree ${WORK_DIR}/tree)
run(COMMAND dpkg-deb -x ${deb} ${tree})
run(COMMAND ${C_COMPILER} -o ${WORK_DIR}/prog ${tree}/usr/lib/shadeproc/main.o)

# Every compile had the distribution's stack protector, and not ours: the
# distribution's choice wins.
file(STRINGS ${WORK_DIR}/build/compile_commands.json commands REGEX "\"command\":")
if(NOT commands)
	message(FATAL_ERROR "No compile commands")
endif()
foreach(command IN LISTS commands)
	if(NOT command MATCHES " -fstack-protector-strong " OR command MATCHES "-fstack-protector-all|-fno-stack-protector")
		message(FATAL_ERROR "Not the distribution's stack protector alone: ${command}")
	endif()
endforeach()
# -fstack-protector-strong guards only a function that has a local array or
# a local whose address is taken: a program with none has no canary to
# find, though every compile had the flag.
find_program(hardening_check hardening-check)
require("hardening-check (package devscripts) is not installed" hardening_check)
expect_hardened(${tree}/usr/bin ALLOW_NO_CANARY)
find_program(lintian lintian)
require("lintian is not installed" lintian)
expect_lintian_clean(${deb})
