add_e2e_test(toggle_e2e SOURCES toggle.e2e.cpp DEPENDS flipiter)
