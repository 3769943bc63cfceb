add_e2e_test(tallyfan_e2e SOURCES tallyfan.e2e.cpp DEPENDS tallyfan)
