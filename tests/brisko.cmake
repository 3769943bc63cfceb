# The brisko servers end to end, with a CGI program of the tests' own.
add_executable(brisko_cgi_probe ${CMAKE_CURRENT_LIST_DIR}/brisko_cgi_probe.cpp)
set_target_properties(brisko_cgi_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_e2e_test(brisko_e2e SOURCES brisko.e2e.cpp DEPENDS brisko briskofork briskothread brisko_cgi_probe brisko_site)
target_compile_definitions(brisko_e2e PRIVATE BRISKO_PROBE_PATH="$<TARGET_FILE:brisko_cgi_probe>"
                                              BRISKO_SITE_DIR="${CMAKE_BINARY_DIR}/site")

# A real browser loads the sample site; skipped by label where none is
# installed (ctest -LE browser).
add_e2e_test(brisko_browser_e2e SOURCES brisko_browser.e2e.cpp DEPENDS briskothread brisko_site LABELS browser)
target_compile_definitions(brisko_browser_e2e PRIVATE BRISKO_SITE_DIR="${CMAKE_BINARY_DIR}/site")
