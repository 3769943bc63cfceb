# Installation and Debian packaging: the programs, the comparison tool, their
# manual pages, the documentation and the sample web site.
#
#   cmake --install build/release --prefix /opt/flipworks
#   DESTDIR=/tmp/stage cmake --install build/release
#   cpack --config build/release/CPackConfig.cmake -G DEB
#
# Included at the end of the root CMakeLists.txt, after every subdirectory,
# so that each program that exists as a target is seen here. A program whose
# target does not exist (its subsystem is not in the tree) is skipped along
# with its manual page.

include(GNUInstallDirs)

set(FLIPWORKS_PROGRAMS
    flipiter flipclient flipfork flipthread flipcrew flipfleet
    brisko briskofork briskothread
    filehaven
    tallyfan)

# The name under which the comparison tool is installed: a plain "compare"
# in the search path would be too generic a name.
set(FLIPWORKS_COMPARE_NAME flipworks-compare)

set(flipworks_pages)
foreach(prog IN LISTS FLIPWORKS_PROGRAMS)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND flipworks_pages ${prog})
  endif()
endforeach()

# ---- the comparison tool -----------------------------------------------------
# The comparison (bench/compare.py) finds every program it runs in one
# directory. Its helpers (the load generator, the echo floor, the CGI program,
# the timer of fork and thread costs, the reference parallel sum) are not
# meant to be started by hand, so they live in libexec/flipworks together
# with the comparison itself and with relative links to the installed
# servers; the one command in the search path is a small wrapper,
# flipworks-compare, that points the comparison there.
set(FLIPWORKS_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/flipworks)
set(FLIPWORKS_COMPARE_INSTALLED FALSE)
set(FLIPWORKS_COMPARE_DEPENDS "")
set(flipworks_compare_py ${PROJECT_SOURCE_DIR}/bench/compare.py)
if(EXISTS ${flipworks_compare_py} AND TARGET loadgen)
  install(PROGRAMS ${flipworks_compare_py} DESTINATION ${FLIPWORKS_LIBEXEC_DIR})
  # Its code: the package beside it, without its tests and byte-code.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bench/flipbench DESTINATION ${FLIPWORKS_LIBEXEC_DIR}
          PATTERN __pycache__ EXCLUDE PATTERN tests EXCLUDE)
  foreach(helper loadgen echofloor benchcgi modelcost tallyfan_omp)
    if(TARGET ${helper})
      install(TARGETS ${helper} RUNTIME DESTINATION ${FLIPWORKS_LIBEXEC_DIR})
    endif()
  endforeach()
  file(RELATIVE_PATH flipworks_tools_to_bin /${FLIPWORKS_LIBEXEC_DIR} /${CMAKE_INSTALL_BINDIR})
  foreach(prog IN LISTS FLIPWORKS_PROGRAMS)
    if(TARGET ${prog})
      install(CODE "
        set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FLIPWORKS_LIBEXEC_DIR}\")
        file(MAKE_DIRECTORY \"\${dir}\")
        file(REMOVE \"\${dir}/${prog}\")
        file(CREATE_LINK \"${flipworks_tools_to_bin}/${prog}\" \"\${dir}/${prog}\" SYMBOLIC)
      ")
    endif()
  endforeach()
  file(RELATIVE_PATH FLIPWORKS_BIN_TO_TOOLS /${CMAKE_INSTALL_BINDIR} /${FLIPWORKS_LIBEXEC_DIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/flipworks-compare.in ${CMAKE_BINARY_DIR}/${FLIPWORKS_COMPARE_NAME} @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/${FLIPWORKS_COMPARE_NAME} DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(FLIPWORKS_COMPARE_INSTALLED TRUE)
  set(FLIPWORKS_COMPARE_DEPENDS "python3")
  list(APPEND flipworks_pages ${FLIPWORKS_COMPARE_NAME})
endif()

# ---- manual pages ---------------------------------------------------------------
# Installed compressed, as Debian's manual pages are; man(1) reads them as
# they are.
find_program(GZIP_PROGRAM gzip)
set(flipworks_man_out ${CMAKE_BINARY_DIR}/man)
set(flipworks_man_files)
foreach(page IN LISTS flipworks_pages)
  set(src ${PROJECT_SOURCE_DIR}/man/${page}.1)
  if(NOT EXISTS ${src})
    message(WARNING "no manual page man/${page}.1 for ${page}")
    continue()
  endif()
  if(GZIP_PROGRAM)
    set(out ${flipworks_man_out}/${page}.1.gz)
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${flipworks_man_out}
                       COMMAND ${GZIP_PROGRAM} -9 -n -c ${src} > ${out}
                       DEPENDS ${src}
                       COMMENT "Compressing man/${page}.1"
                       VERBATIM)
    list(APPEND flipworks_man_files ${out})
  else()
    list(APPEND flipworks_man_files ${src})
  endif()
endforeach()
if(flipworks_man_files)
  add_custom_target(manpages ALL DEPENDS ${flipworks_man_files})
  install(FILES ${flipworks_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- documentation ---------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
          FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN "*.png")
endif()

# ---- the sample web site ---------------------------------------------------------
# The static pages go to share/flipworks/site. The CGI programs are compiled
# for this machine, so they go to libexec/flipworks/cgi-bin (share is for
# files that do not depend on the architecture) and the site's cgi-bin is a
# relative symbolic link to them: a brisko server started in the installed
# site runs them as ./cgi-bin/NAME. Copy the site with "cp -rL" to get a
# writable copy with the programs themselves.
set(FLIPWORKS_SITE_DIR ${CMAKE_INSTALL_DATADIR}/flipworks/site)
set(FLIPWORKS_CGI_DIR ${FLIPWORKS_LIBEXEC_DIR}/cgi-bin)
set(flipworks_site_src ${PROJECT_SOURCE_DIR}/brisko/site)
if(EXISTS ${flipworks_site_src})
  install(DIRECTORY ${flipworks_site_src}/ DESTINATION ${FLIPWORKS_SITE_DIR}
          PATTERN "cgi-bin" EXCLUDE)
endif()

# CGI programs are the targets of brisko/ that the build puts into the built
# site's cgi-bin directory.
set(flipworks_cgi_targets)
if(TARGET brisko)
  get_property(brisko_dir_targets DIRECTORY ${PROJECT_SOURCE_DIR}/brisko PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS brisko_dir_targets)
    get_target_property(type ${t} TYPE)
    get_target_property(outdir ${t} RUNTIME_OUTPUT_DIRECTORY)
    if(type STREQUAL "EXECUTABLE" AND outdir MATCHES "/cgi-bin$")
      list(APPEND flipworks_cgi_targets ${t})
    endif()
  endforeach()
endif()
if(flipworks_cgi_targets)
  install(TARGETS ${flipworks_cgi_targets} RUNTIME DESTINATION ${FLIPWORKS_CGI_DIR})
  file(RELATIVE_PATH flipworks_cgi_link /${FLIPWORKS_SITE_DIR} /${FLIPWORKS_CGI_DIR})
  # Made at install time inside the staging root, so it honours DESTDIR and
  # ends up in the package as a symbolic link.
  install(CODE "
    set(site \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FLIPWORKS_SITE_DIR}\")
    file(MAKE_DIRECTORY \"\${site}\")
    file(REMOVE_RECURSE \"\${site}/cgi-bin\")
    file(CREATE_LINK \"${flipworks_cgi_link}\" \"\${site}/cgi-bin\" SYMBOLIC)
    message(STATUS \"Installing: \${site}/cgi-bin -> ${flipworks_cgi_link}\")
  ")
endif()

# ---- Debian package ---------------------------------------------------------------
set(FLIPWORKS_MAINTAINER "flipworks maintainers <maintainers@flipworks.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME flipworks)
set(CPACK_PACKAGE_VENDOR flipworks)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${FLIPWORKS_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one TCP service in several concurrency models, side by side")
# The long description, wrapped for dpkg; CPack indents each line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Small Linux TCP programs that each do one job in one concurrency model,\n"
       "so that the models can be run under the same load and compared:\n"
       " - toggle, a case-inverting echo service, served iteratively (flipiter),\n"
       "   by a process per client (flipfork), a thread per client (flipthread),\n"
       "   prethreaded workers fed through a bounded line (flipcrew) and a thread\n"
       "   pool (flipfleet), with its interactive client (flipclient);\n"
       " - brisko, an HTTP/1.0 server for static files and CGI programs, in\n"
       "   three models (brisko, briskofork, briskothread), with a sample site;\n"
       " - filehaven, a restrictive HTTP/1.1 static-file server on a thread pool;\n"
       " - tallyfan, a parallel-sum benchmark;\n"
       " - flipworks-compare, which runs every model under the same load.\n"
       "Each program prints what it does as it happens, in its own log lines.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${FLIPWORKS_MAINTAINER})
# The libraries the programs link (libc6, libstdc++6, libgcc-s1) are found by
# dpkg-shlibdeps, with the versions the binaries need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(FLIPWORKS_COMPARE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${FLIPWORKS_COMPARE_DEPENDS}")
endif()
# The comparison draws its charts with gnuplot and adds reference rows with
# nginx and busybox httpd when they are there; curl is the handy client for
# the web servers.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox | gnuplot, nginx-light | nginx, busybox, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# ---- lint and install checks as tests ----------------------------------------------
# Label lint. They need a plain build: a sanitizer build's compile database
# carries flags the analysers do not share, its programs are not what gets
# installed, and one run of each check is enough.
if(BUILD_TESTING AND SANITIZE STREQUAL "")
  option(FLIPWORKS_LINT_TEST "Run clang-format, clang-tidy, cppcheck and the manual-page checks as a test" ON)
  if(FLIPWORKS_LINT_TEST)
    add_test(NAME lint COMMAND ${PROJECT_SOURCE_DIR}/scripts/lint.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(lint PROPERTIES LABELS lint TIMEOUT 1200 PROCESSORS 4)
  endif()
  option(FLIPWORKS_INSTALL_TEST "Install into an empty prefix, run the installed programs and check the package" ON)
  if(FLIPWORKS_INSTALL_TEST)
    add_test(NAME install_smoke COMMAND ${PROJECT_SOURCE_DIR}/scripts/install-smoke.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(install_smoke PROPERTIES LABELS lint TIMEOUT 600)
  endif()
endif()
