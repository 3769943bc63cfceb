add_e2e_test(tallyfan_e2e SOURCES tallyfan.e2e.cpp DEPENDS tallyfan tallyprobe)
# The reference is timed beside tallyfan when it is built.
if(TARGET tallyfan_omp)
  add_dependencies(tallyfan_e2e tallyfan_omp)
endif()
