# filehaven end to end. The preload library makes chosen socket calls fail,
# for the start-up paths that a working system never takes.
if(TARGET filehaven)
  add_library(fault_shim SHARED helper/fault_shim.cpp)
  target_link_libraries(fault_shim PRIVATE ${CMAKE_DL_LIBS})

  add_e2e_test(filehaven_e2e SOURCES filehaven.e2e.cpp DEPENDS filehaven fault_shim)
  target_compile_definitions(filehaven_e2e PRIVATE E2E_FAULT_SHIM="$<TARGET_FILE:fault_shim>")

  add_e2e_test(filehaven_browser SOURCES filehaven_browser.e2e.cpp DEPENDS filehaven LABELS browser)
endif()
