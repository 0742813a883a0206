uisvr_add_test(window_test window_test.cpp)
