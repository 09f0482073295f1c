# A learner's own diffs are built as the shipped ones are, into variations/;
# one that does not apply fails its build with patch's account and its name,
# though it was added after configuring.
include(${CMAKE_CURRENT_LIST_DIR}/Check.cmake)
require("patch is not installed" EXISTS "${PATCH}")

set(own ${WORK_DIR}/own)
file(MAKE_DIRECTORY ${own} ${WORK_DIR}/b/trees)
file(READ ${SOURCE_DIR}/trees/lineage.cpp source)
string(REPLACE "puts(\"Processus Enfant\");" "puts(\"Processus Enfant, à moi\");"
	changed "${source}")
file(WRITE ${WORK_DIR}/b/trees/lineage.cpp "${changed}")
run(COMMAND diff -u --label a/trees/lineage.cpp --label b/trees/lineage.cpp
	${SOURCE_DIR}/trees/lineage.cpp ${WORK_DIR}/b/trees/lineage.cpp FAILS OUTPUT diff)
file(WRITE ${own}/lineage-mine.diff "${diff}")

configure(-DBUILD_TESTING=OFF -DSHADEPROC_OWN_VARIATIONS=${own})
run(COMMAND ${CMAKE_COMMAND} --build build --config ${CONFIG}
	--target shadeproc_variation_lineage-mine)
run(COMMAND ${tree}/variations/lineage-mine OUTPUT out)
expect_in("${out}" "Processus Enfant, à moi\n")

string(REPLACE "Processus Enfant" "Processus Ailleurs" stale "${diff}")
file(WRITE ${own}/lineage-stale.diff "${stale}")
run(COMMAND ${CMAKE_COMMAND} --build build --config ${CONFIG} --target variations
	FAILS OUTPUT out)
expect_in("${out}" "${own}/lineage-stale.diff does not apply:")
expect_in("${out}" "1 out of 1 hunk FAILED")
