# The toggle servers that every shared toggle test runs against; a new
# server joins all of them by being named here.
set(TOGGLE_SERVERS flipiter flipfork flipthread flipcrew flipfleet)

add_e2e_test(toggle_e2e SOURCES toggle.e2e.cpp DEPENDS ${TOGGLE_SERVERS} flipclient)
list(JOIN TOGGLE_SERVERS "," toggle_server_list)
target_compile_definitions(toggle_e2e PRIVATE TOGGLE_SERVERS="${toggle_server_list}")
