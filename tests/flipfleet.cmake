add_e2e_test(flipfleet_e2e SOURCES flipfleet.e2e.cpp DEPENDS flipfleet)
