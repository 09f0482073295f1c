# What the tests may use beyond GoogleTest, and which tests need each: a
# summary printed as the tests are configured, so that skips come as no
# surprise.  It gates nothing; each test looks for what it needs as it runs
# and, where that is missing, skips naming it (under CI, fails).

include(FeatureSummary)

function(shadeproc_tool name purpose)
	find_program(SHADEPROC_TOOL_${name} ${name})
	add_feature_info(${name} SHADEPROC_TOOL_${name} "${purpose}")
endfunction()

shadeproc_tool(strace "the transcripts that trace system calls, and bench/footprint (package strace)")
shadeproc_tool(pstree "the process trees the manual pages show (package psmisc)")
shadeproc_tool(unshare "PID 1, private /tmp and every transcript (package util-linux)")
if(SHADEPROC_TEST_PACKAGING)
	shadeproc_tool(groff "the manual page checks, with mandoc (package groff-base)")
	shadeproc_tool(mandoc "the manual page checks, with groff (package mandoc)")
	shadeproc_tool(dpkg-shlibdeps "the Debian package test (package dpkg-dev)")
	shadeproc_tool(lintian "lintian's check in the Debian package test (package lintian)")
endif()

# An ordinary user needs a user namespace for what root does directly, and
# a subordinate id range for the cases that need a second user.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
	execute_process(COMMAND unshare --user --map-root-user true
		RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
	if(refused EQUAL 0)
		set(SHADEPROC_USER_NAMESPACES ON)
	endif()
	add_feature_info("user namespaces" SHADEPROC_USER_NAMESPACES
		"refused forks, private /tmp and PID namespaces for an ordinary user (kernel.unprivileged_userns_clone, user.max_user_namespaces)")
	execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
	find_program(SHADEPROC_NEWUIDMAP newuidmap)
	set(range "")
	if(EXISTS /etc/subuid)
		file(STRINGS /etc/subuid range REGEX "^(${user}|${uid}):")
	endif()
	if(SHADEPROC_NEWUIDMAP AND range)
		set(SHADEPROC_SECOND_USER ON)
	endif()
	add_feature_info("a second user" SHADEPROC_SECOND_USER
		"the cases that need a second user: newuidmap and newgidmap (package uidmap) and a range for ${user} in /etc/subuid and /etc/subgid")
endif()

feature_summary(WHAT ENABLED_FEATURES DISABLED_FEATURES
	DESCRIPTION "Optional tools and rights of the tests:")
