# Included by another project with add_subdirectory, the tree takes none of
# that project's names, cache, package or tests.
include(${CMAKE_CURRENT_LIST_DIR}/Check.cmake)
file(WRITE ${WORK_DIR}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(parent VERSION 9.8.7 LANGUAGES C CXX)
enable_testing()
add_custom_target(documents ALL)
add_custom_target(programs)
add_custom_target(compress)
set(GZIP parent-gzip)
add_subdirectory(${SOURCE_DIR} shadeproc)
add_test(NAME parent_test COMMAND true)
set(CPACK_PACKAGE_NAME parent)
include(CPack)
")
run(COMMAND ${CMAKE_COMMAND} -S . -B build
	-DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(COMMAND ${CMAKE_COMMAND} --build build)
foreach(program IN LISTS PROGRAMS)
	expect_file(${WORK_DIR}/build/shadeproc/bin/${program})
endforeach()

file(READ ${WORK_DIR}/build/CMakeCache.txt cache)
expect_in("${cache}" "\nCMAKE_BUILD_TYPE:STRING=\n")
file(READ ${WORK_DIR}/build/CPackConfig.cmake config)
expect_in("${config}" "set(CPACK_PACKAGE_NAME \"parent\")")
expect_in("${config}" "set(CPACK_PACKAGE_VERSION \"9.8.7\")")
# Nothing of this project's package settings (its files are the parent's
# to package: CPACK_COMPONENTS_ALL names their components).
foreach(ours "demonstrate Unix processes" "shadeproc maintainers" "CPackOptions.cmake")
	string(FIND "${config}" "${ours}" at)
	if(NOT at EQUAL -1)
		message(FATAL_ERROR "The parent's package has \"${ours}\"")
	endif()
endforeach()

run(COMMAND ${CTEST} --test-dir build -N OUTPUT tests)
expect_in("${tests}" "Test #1: parent_test\n")
expect_in("${tests}" "Total Tests: 1\n")
