# Without GoogleTest the programs build, and both configuring and the test
# command say why the tests are off.  The install target, run on the tree
# just configured, builds what it installs first.
include(${CMAKE_CURRENT_LIST_DIR}/Check.cmake)
set(why "The tests are off: GoogleTest was not found. The programs build without it; to run the tests, install it (on Debian: apt-get install libgtest-dev) and configure again.")
configure(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/prefix)
expect_in("${configured}" "-- ${why}\n")
run(COMMAND ${CMAKE_COMMAND} --build build --config ${CONFIG} --target install)
foreach(program IN LISTS PROGRAMS)
	expect_file(${tree}/bin/${program})
	expect_file(${WORK_DIR}/prefix/bin/${program})
endforeach()
run(COMMAND ${CTEST} --test-dir build -C ${CONFIG} --output-on-failure FAILS OUTPUT tests)
expect_in("${tests}" "${why}\n")
