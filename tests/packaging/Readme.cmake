# The README's path, typed as written in a scratch directory: the quick
# start builds the six programs alone, the tool comes next, installing
# under a prefix follows, and the package, which builds what it holds and
# no test, hardened with no flags given, and lintian finds nothing in it.
include(${CMAKE_CURRENT_LIST_DIR}/Check.cmake)
find_program(shlibdeps dpkg-shlibdeps)
require("dpkg-dev is not installed" shlibdeps)
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B build
	-DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(COMMAND ${CMAKE_COMMAND} --build build --target programs)
file(GLOB built RELATIVE ${WORK_DIR}/build/bin ${WORK_DIR}/build/bin/*)
set(expected ${PROGRAMS} main.o)
list(REMOVE_ITEM expected shadeproc)
list(SORT expected)
if(NOT built STREQUAL expected)
	message(FATAL_ERROR "The quick start built ${built}, not ${expected}")
endif()
file(READ ${SOURCE_DIR}/README.md readme)
set(tool "cmake --build build --target tool")
expect_in("${readme}" "\n    ${tool}\n")
run(COMMAND ${CMAKE_COMMAND} --build build --target tool)
run(COMMAND ${CMAKE_COMMAND} --install build --prefix ${WORK_DIR}/prefix)
expect_installed_tree(${WORK_DIR}/prefix ${WORK_DIR}/build/bin ${WORK_DIR}/build/man)

# The README names each directory that the install fills, and its
# uninstall, typed as written, leaves nothing but directories.
file(STRINGS ${WORK_DIR}/build/install_manifest.txt installed)
foreach(file IN LISTS installed)
	get_filename_component(dir ${file} DIRECTORY)
	file(RELATIVE_PATH dir ${WORK_DIR}/prefix ${dir})
	string(REGEX REPLACE "/examples/.*" "/examples" dir "${dir}")
	expect_in("${readme}" "`~/.local/${dir}/")
endforeach()
set(uninstall "xargs -d '\\n' rm < build/install_manifest.txt")
expect_in("${readme}" "\n    ${uninstall}\n")
run(COMMAND sh -c "${uninstall}")
file(GLOB_RECURSE left ${WORK_DIR}/prefix/*)
if(left)
	message(FATAL_ERROR "Left after the uninstall: ${left}")
endif()

run(COMMAND ${CPACK} --config build/CPackConfig.cmake -B build)
file(GLOB deb ${WORK_DIR}/build/shadeproc_1.0.0_*.deb)
expect_file("${deb}")
# Not one test was compiled: no object of the tests' support either.
file(GLOB_RECURSE tests ${WORK_DIR}/build/*_test ${WORK_DIR}/build/libshadeproc_support.a)
if(tests)
	message(FATAL_ERROR "The package built tests: ${tests}")
endif()

run(COMMAND dpkg-deb -x ${deb} ${WORK_DIR}/tree)
find_program(hardening_check hardening-check)
require("hardening-check (package devscripts) is not installed" hardening_check)
expect_hardened(${WORK_DIR}/tree/usr/bin)
find_program(lintian lintian)
require("lintian is not installed" lintian)
expect_lintian_clean(${deb})
