# The course, made from the manual pages: for each lab of shadeproc(7) a
# student's worksheet and a teacher's key, as HTML and PDF, and a site that
# opens from disk.  lab/site holds what the students get: an index that
# follows the lesson path, each page, and the worksheets.  lab/key holds
# the keys, apart, so that a teacher publishes the site without them.
# mandoc writes the HTML and groff the PDF; lab-sheets, built here, only
# picks the pieces of roff that each document takes.

find_program(SHADEPROC_MANDOC mandoc)
find_program(SHADEPROC_GROFF groff)
# groff's PDF output, which Debian's groff-base lacks.
find_program(SHADEPROC_GROPDF gropdf)
set(SHADEPROC_LAB_DIR ${PROJECT_BINARY_DIR}/lab)
# Each lab's plan, lab/NAME.roff, in the order of the labs.
set(SHADEPROC_LABS lab1 lab2)

add_executable(shadeproc_lab_sheets EXCLUDE_FROM_ALL lab/sheets.cpp)
target_compile_options(shadeproc_lab_sheets PRIVATE -Wall -Wextra)
# The pages' examples, read as the tool and the docs test read them.
target_link_libraries(shadeproc_lab_sheets PRIVATE shadeproc_transcript)
set_target_properties(shadeproc_lab_sheets PROPERTIES OUTPUT_NAME lab-sheets
	RUNTIME_OUTPUT_DIRECTORY ${SHADEPROC_LAB_DIR})

if(SHADEPROC_MANDOC AND SHADEPROC_GROFF AND SHADEPROC_GROPDF)
	set(SHADEPROC_LAB_BUILT ON)
	# The PDFs carry their fonts, so that every printer prints what was
	# checked: groff finds them among ghostscript's (Debian's package
	# libgs10-common, with fonts-urw-base35).
	set(probe ${PROJECT_BINARY_DIR}/lab/fonts)
	file(WRITE ${probe}.7 ".TH PROBE 7\n.SH NAME\nprobe \\- fonts\n.EX\nx\n.EE\n")
	execute_process(COMMAND ${SHADEPROC_GROFF} -man -Tpdf -P-e ${probe}.7
		OUTPUT_FILE ${probe}.pdf ERROR_VARIABLE said RESULT_VARIABLE failed)
	if(failed)
		set(SHADEPROC_LAB_EMBEDDED OFF)
		set(embed)
		message(STATUS "The course's PDFs leave their fonts out: groff cannot embed them (on Debian: apt-get install libgs10-common)")
	else()
		set(SHADEPROC_LAB_EMBEDDED ON)
		set(embed -P-e)
	endif()
	set(src ${SHADEPROC_LAB_DIR}/src)
	set(sources ${src}/index.7 ${src}/keys.7)
	set(plans ${PROJECT_SOURCE_DIR}/lab/key.roff ${PROJECT_SOURCE_DIR}/lab/start.roff)
	foreach(lab IN LISTS SHADEPROC_LABS)
		list(APPEND sources ${src}/${lab}-worksheet.7 ${src}/${lab}-key.7
			${src}/${lab}-minutes.txt)
		list(APPEND plans ${PROJECT_SOURCE_DIR}/lab/${lab}.roff)
	endforeach()
	list(TRANSFORM SHADEPROC_PAGES PREPEND ${SHADEPROC_MAN_DIR}/
		OUTPUT_VARIABLE pages)
	list(TRANSFORM SHADEPROC_PAGES PREPEND ${src}/site/ OUTPUT_VARIABLE shown)
	list(TRANSFORM SHADEPROC_PAGES PREPEND ${src}/key/ OUTPUT_VARIABLE whole)
	add_custom_command(OUTPUT ${sources} ${shown} ${whole}
		COMMAND ${CMAKE_COMMAND} -E make_directory ${src}
			${SHADEPROC_LAB_DIR}/site ${SHADEPROC_LAB_DIR}/key
		COMMAND shadeproc_lab_sheets ${PROJECT_SOURCE_DIR} ${SHADEPROC_MAN_DIR} ${src}
			${SHADEPROC_LABS}
		DEPENDS shadeproc_lab_sheets ${pages} ${plans}
		COMMENT "Picking the labs' worksheets and keys from the manual pages"
		VERBATIM)

	set(outputs)
	# The pages the documents link to where they name them, as lineage.1.
	set(linked ${SHADEPROC_PAGES})
	# The web page of one roff source in DIR, named after it or NAME: mandoc
	# writes its body, and lab-sheets the page around it, with the
	# stylesheet, a way back to the index and the links to the pages.
	function(shadeproc_lab_html source dir)
		cmake_parse_arguments(PARSE_ARGV 2 arg "" NAME "")
		get_filename_component(name ${source} NAME_WE)
		if(arg_NAME)
			set(name ${arg_NAME})
		elseif(source MATCHES "/(site|key)/")
			get_filename_component(name ${source} NAME)
		endif()
		set(home "The shadeproc course")
		if(dir STREQUAL "key")
			set(home "The teacher's keys")
		endif()
		set(html ${SHADEPROC_LAB_DIR}/${dir}/${name}.html)
		add_custom_command(OUTPUT ${html}
			COMMAND ${SHADEPROC_MANDOC} -Thtml -O fragment ${source} > ${html}.part
			COMMAND shadeproc_lab_sheets html ${html}.part ${html} ${home} ${linked}
			COMMAND ${CMAKE_COMMAND} -E rm ${html}.part
			DEPENDS ${source} shadeproc_lab_sheets VERBATIM)
		set(outputs ${outputs} ${html} PARENT_SCOPE)
	endfunction()
	# The same, and the PDF beside it.
	function(shadeproc_lab_printed source dir)
		shadeproc_lab_html(${source} ${dir})
		get_filename_component(name ${source} NAME_WE)
		set(pdf ${SHADEPROC_LAB_DIR}/${dir}/${name}.pdf)
		add_custom_command(OUTPUT ${pdf}
			COMMAND ${SHADEPROC_GROFF} -man -Tpdf ${embed} ${source} > ${pdf}
			DEPENDS ${source} VERBATIM)
		set(outputs ${outputs} ${pdf} PARENT_SCOPE)
	endfunction()

	foreach(dir site key)
		set(css ${SHADEPROC_LAB_DIR}/${dir}/course.css)
		add_custom_command(OUTPUT ${css}
			COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/lab/course.css ${css}
			DEPENDS ${PROJECT_SOURCE_DIR}/lab/course.css VERBATIM)
		list(APPEND outputs ${css})
	endforeach()
	# The pages keep their names, lineage.1.html; the course's own
	# documents lose the section, lab1-worksheet.html.
	foreach(page IN LISTS shown)
		shadeproc_lab_html(${page} site)
	endforeach()
	foreach(page IN LISTS whole)
		shadeproc_lab_html(${page} key)
	endforeach()
	shadeproc_lab_html(${src}/index.7 site)
	shadeproc_lab_html(${src}/keys.7 key NAME index)
	foreach(lab IN LISTS SHADEPROC_LABS)
		shadeproc_lab_printed(${src}/${lab}-worksheet.7 site)
		shadeproc_lab_printed(${src}/${lab}-key.7 key)
	endforeach()
	add_custom_target(shadeproc_lab DEPENDS ${outputs})
else()
	set(SHADEPROC_LAB_BUILT OFF)
	set(SHADEPROC_LAB_EMBEDDED OFF)
	add_custom_target(shadeproc_lab
		COMMAND ${CMAKE_COMMAND} -E echo
			"The course is made with mandoc and groff's PDF output, which were not found: install them (on Debian: apt-get install mandoc groff) and configure again."
		COMMAND ${CMAKE_COMMAND} -E false
		VERBATIM)
endif()
if(PROJECT_IS_TOP_LEVEL)
	add_custom_target(lab)
	add_dependencies(lab shadeproc_lab)
endif()
