# What the tests may use beyond GoogleTest, and the rights they need: a
# report, printed as the tests are configured, and nothing more.  Each test
# looks for what it needs when it runs and, missing it, is skipped with the
# reason (under CI=true it fails instead); this summary says beforehand which
# tests will be, and what to install or allow to run them.

include(FeatureSummary)

function(shadeproc_tool name purpose)
	find_program(SHADEPROC_TOOL_${name} ${name})
	add_feature_info(${name} SHADEPROC_TOOL_${name} "${purpose}")
endfunction()

shadeproc_tool(strace "the transcripts that trace system calls, shadeproc timeline's tests (Timeline*.*) and bench/footprint (package strace)")
shadeproc_tool(xmllint "the SVG picture of shadeproc timeline, TimelineSvg.*, with chromium and pdftoppm (package libxml2-utils)")
shadeproc_tool(pstree "the process trees the manual pages show (package psmisc)")
shadeproc_tool(python3 "a timeline of a program with a thread, Programs/Timeline.*/thread (package python3)")
shadeproc_tool(unshare "PID 1, private /tmp and every transcript (package util-linux)")
add_feature_info(patch SHADEPROC_PATCH "the variations, which the transcripts of their answers run (package patch)")
if(SHADEPROC_TEST_PACKAGING)
	shadeproc_tool(groff "the manual page checks, with mandoc (package groff-base)")
	shadeproc_tool(mandoc "the manual page checks, with groff (package mandoc)")
	shadeproc_tool(dpkg-shlibdeps "the Debian package tests, Readme.* and DebianPackage.* (package dpkg-dev)")
	shadeproc_tool(hardening-check "the hardening checks in Readme.* and DebianPackage.* (package devscripts)")
	shadeproc_tool(lintian "lintian's checks in Readme.* and DebianPackage.* (package lintian)")
	shadeproc_tool(gropdf "the course's PDF, and so Html.*, Pdf.*, Worksheets.* and Site.* (package groff)")
	shadeproc_tool(chromium "the course's pages opened in a browser, Html.* (package chromium)")
	shadeproc_tool(pdftoppm "the course's PDF pages rendered, Pdf.* (package poppler-utils)")
endif()

# The tests that need a private /tmp or a PID namespace of their own, and
# those that refuse forks: each right below names the tests that need it,
# skipped when the summary lists it as disabled.
set(shadeproc_in_namespaces "the daemon's tests (Nightkeep*.*), RefusedFork.*, the transcripts (Transcripts.*), the sandbox's (HostileCode.*, Outside.*, CheckSandbox.*) and Confinement.*")
set(shadeproc_refusing_forks "RefusedFork.* and the transcripts marked \"forks refused\"")

execute_process(COMMAND id -u OUTPUT_VARIABLE shadeproc_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(shadeproc_uid STREQUAL "0")
	# Root makes namespaces directly, unless a container forbids it, and
	# refuses forks with a pids cgroup.
	execute_process(COMMAND unshare --mount --pid --fork true
		RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
	if(refused EQUAL 0)
		set(SHADEPROC_ROOT_NAMESPACES ON)
	endif()
	add_feature_info("namespaces" SHADEPROC_ROOT_NAMESPACES
		"mount and PID namespaces (unshare --mount --pid), for ${shadeproc_in_namespaces}")
	file(STRINGS /proc/mounts mounts)
	foreach(mount IN LISTS mounts)
		string(REPLACE " " ";" fields "${mount}")
		list(GET fields 1 dir)
		list(GET fields 2 type)
		list(GET fields 3 options)
		if(type STREQUAL "cgroup" AND ",${options}," MATCHES ",pids,")
			set(SHADEPROC_PIDS_CGROUP ON)
		elseif(type STREQUAL "cgroup2" AND EXISTS ${dir}/cgroup.controllers)
			file(READ ${dir}/cgroup.controllers controllers)
			if(controllers MATCHES "pids")
				set(SHADEPROC_PIDS_CGROUP ON)
			endif()
		endif()
	endforeach()
	add_feature_info("a pids cgroup" SHADEPROC_PIDS_CGROUP
		"the cgroup pids controller, to refuse forks in ${shadeproc_refusing_forks}")
else()
	# An ordinary user needs a user namespace for what root does directly,
	# and a subordinate id range for the cases that need a second user.
	execute_process(COMMAND unshare --user --map-root-user true
		RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
	if(refused EQUAL 0)
		set(SHADEPROC_USER_NAMESPACES ON)
	endif()
	add_feature_info("user namespaces" SHADEPROC_USER_NAMESPACES
		"refused forks, private /tmp and PID namespaces for an ordinary user (kernel.unprivileged_userns_clone, user.max_user_namespaces), for ${shadeproc_in_namespaces}")
	execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
	find_program(SHADEPROC_NEWUIDMAP newuidmap)
	set(range "")
	if(EXISTS /etc/subuid)
		file(STRINGS /etc/subuid range REGEX "^(${user}|${shadeproc_uid}):")
	endif()
	if(SHADEPROC_NEWUIDMAP AND range)
		set(SHADEPROC_SECOND_USER ON)
	endif()
	add_feature_info("a second user" SHADEPROC_SECOND_USER
		"newuidmap and newgidmap (package uidmap) and a range for ${user} in /etc/subuid and /etc/subgid, for the daemon's cases with another user's files or ids, whose skip reason says so")
endif()

feature_summary(WHAT ENABLED_FEATURES DISABLED_FEATURES
	DESCRIPTION "Optional tools and rights of the tests:")
