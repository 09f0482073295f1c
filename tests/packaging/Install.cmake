# The build under test (BUILD_DIR, its programs in BUILD_BIN) installed under
# a prefix: the programs, pages, README and object module, and a learner's
# copy of the sources with the variations, which apply to it.
include(${CMAKE_CURRENT_LIST_DIR}/Check.cmake)
set(prefix ${WORK_DIR}/prefix)
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix})
expect_installed_tree(${prefix} ${BUILD_BIN} ${BUILD_DIR}/man)
set(examples ${prefix}/share/doc/shadeproc/examples)
expect_same(${examples}/trees/lineage.cpp ${SOURCE_DIR}/trees/lineage.cpp)
require("patch is not installed" EXISTS "${PATCH}")
file(GLOB diffs ${examples}/variations/*.diff)
if(NOT diffs)
	message(FATAL_ERROR "No variations in ${examples}/variations")
endif()
foreach(diff IN LISTS diffs)
	run(COMMAND ${PATCH} -p1 --dry-run --fuzz=0 -s -i ${diff}
		WORKING_DIRECTORY ${examples})
endforeach()
