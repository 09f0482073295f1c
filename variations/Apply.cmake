# cmake -DPATCH=patch -DDIFF=FILE.diff -DDIR=DIR -P Apply.cmake
# Applies the diff to the copy in DIR with no fuzz, or fails with patch's
# own account and the diff's name.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PATCH} --forward --batch --fuzz=0 --reject-file=-
		--no-backup-if-mismatch -p1 -d ${DIR} -i ${DIFF}
	RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(failed)
	# Not reflowed as an error's text would be.
	message("${DIFF} does not apply:\n${said}")
	message(FATAL_ERROR "patch failed")
endif()
