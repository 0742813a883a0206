target_sources(uisvr_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window_menu.cpp)
uisvr_add_test(window_text_test window_text_test.cpp)
