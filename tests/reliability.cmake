# Load, fault and signal tests over every server this build has.
set(reliability_servers)
foreach(prog flipiter flipfork flipthread flipcrew flipfleet brisko briskofork briskothread filehaven)
  if(TARGET ${prog})
    list(APPEND reliability_servers ${prog})
  endif()
endforeach()
list(JOIN reliability_servers "," reliability_list)
add_e2e_test(reliability_e2e SOURCES reliability.e2e.cpp DEPENDS ${reliability_servers} LABELS reliability)
target_compile_definitions(reliability_e2e PRIVATE RELIABILITY_SERVERS="${reliability_list}")

# Each of these tests drives a server with up to two hundred connections at a
# time; counting them as three processors keeps ctest -j from running so many
# at once that the other families' tests starve.
set(reliability_weight ${CMAKE_CURRENT_BINARY_DIR}/reliability_e2e_weight.cmake)
file(WRITE ${reliability_weight}
  "if(reliability_e2e_TESTS)\n  set_tests_properties(\${reliability_e2e_TESTS} PROPERTIES PROCESSORS 3)\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${reliability_weight})
