uisvr_add_test(nv_window_test nv_window_test.cpp)
# The panel renderer of the simulator, beside its source.
uisvr_add_test(sim_png_test ${CMAKE_SOURCE_DIR}/tools/sim/sim_png_test.cpp)
