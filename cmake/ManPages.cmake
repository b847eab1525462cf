# The programs' help and man pages, each from one source (docs/man/):
# - quelvarn5-scan's help is docs/man/quelvarn5-scan.txt, built into the
#   program as bytes (its --help prints them) and, with the page's own parts
#   (quelvarn5-scan.1.in), made into its man page;
# - quelvarn5's page (quelvarn5.1.in) repeats the usage line the program
#   prints, which a test holds it to.
# The pages are made at build time into man/ of the build folder, checked by
# the tests ManPageQuelvarn5, ManPageQuelvarn5Scan, ManPageMaker and
# ManPagesRender, and installed into share/man/man1. Included once the programs are defined.
set(QV_MAN_SOURCE ${CMAKE_SOURCE_DIR}/docs/man)
set(QV_MAN_BUILD ${CMAKE_BINARY_DIR}/man)
set(QV_SCAN_HELP ${QV_MAN_SOURCE}/quelvarn5-scan.txt)

if(TARGET quelvarn5-scan)
  set(qv_help_header ${CMAKE_BINARY_DIR}/generated/scan/app/HelpText.h)
  add_custom_command(OUTPUT ${qv_help_header}
    COMMAND ${CMAKE_COMMAND} -DOUT=${qv_help_header} -DNAMESPACE=qv::scan::help_text
      "-DFILES=kScanHelp=${QV_SCAN_HELP}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${QV_SCAN_HELP} ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding the help of quelvarn5-scan"
    VERBATIM)
  target_sources(quelvarn5-scan PRIVATE ${qv_help_header})
  target_include_directories(quelvarn5-scan PRIVATE ${CMAKE_BINARY_DIR}/generated)
endif()

set(QV_MAN_PAGES)
# qv_man_page(NAME [HELP file]): man/NAME.1 from docs/man/NAME.1.in.
function(qv_man_page name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HELP" "")
  set(page ${QV_MAN_BUILD}/${name}.1)
  set(source ${QV_MAN_SOURCE}/${name}.1.in)
  set(help_args)
  if(arg_HELP)
    set(help_args -DHELP=${arg_HELP})
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_MAN_BUILD}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${source} -DOUT=${page} -DVERSION=${CPACK_PACKAGE_VERSION} ${help_args}
      -P ${CMAKE_SOURCE_DIR}/cmake/MakeManPage.cmake
    DEPENDS ${source} ${arg_HELP} ${CMAKE_SOURCE_DIR}/cmake/MakeManPage.cmake
    COMMENT "Making the man page ${name}.1"
    VERBATIM)
  set(QV_MAN_PAGES ${QV_MAN_PAGES} ${page} PARENT_SCOPE)
endfunction()

qv_man_page(quelvarn5)
if(TARGET quelvarn5-scan)
  qv_man_page(quelvarn5-scan HELP ${QV_SCAN_HELP})
endif()
add_custom_target(man_pages ALL DEPENDS ${QV_MAN_PAGES})
install(FILES ${QV_MAN_PAGES} DESTINATION share/man/man1)

if(QV_TESTS)
  # The page says what the program says: its usage lines are the page's
  # synopsis, and for quelvarn5-scan every line of --help is in the page.
  set(qv_check ${CMAKE_COMMAND} -DLAUNCHER=${QV_TEST_LAUNCHER} -DWORK=${CMAKE_BINARY_DIR}/man-check)
  add_test(NAME ManPageQuelvarn5
           COMMAND ${qv_check} -DPROGRAM=$<TARGET_FILE:quelvarn5> -DARGS=not-a-time -DSTATUS=1
             -DPAGE=${QV_MAN_BUILD}/quelvarn5.1 -P ${CMAKE_SOURCE_DIR}/cmake/CheckManPage.cmake)
  if(TARGET quelvarn5-scan)
    add_test(NAME ManPageQuelvarn5Scan
             COMMAND ${qv_check} -DPROGRAM=$<TARGET_FILE:quelvarn5-scan> -DARGS=--help -DSTATUS=0
               -DHELP=${QV_SCAN_HELP} -DVERSION_ARG=--version -DPAGE=${QV_MAN_BUILD}/quelvarn5-scan.1
               -P ${CMAKE_SOURCE_DIR}/cmake/CheckManPage.cmake)
  endif()
  # The maker places every line of a help or refuses it.
  add_test(NAME ManPageMaker COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
           -DWORK=${CMAKE_BINARY_DIR}/man-check/maker -P ${CMAKE_SOURCE_DIR}/cmake/CheckManPageMaker.cmake)
  # Without a warning from groff (and man, where it is installed).
  add_test(NAME ManPagesRender COMMAND ${CMAKE_COMMAND} "-DPAGES=${QV_MAN_PAGES}"
           -P ${CMAKE_SOURCE_DIR}/cmake/CheckManRender.cmake)
  set_tests_properties(ManPagesRender PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
  # Every link between the README and the manual (docs/) leads somewhere.
  add_test(NAME DocLinks COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
           -P ${CMAKE_SOURCE_DIR}/cmake/CheckDocLinks.cmake)
endif()
