# Client connections and the command protocol.
uisvr_add_test(uisvr_conn_test uisvr_conn_test.cpp)
uisvr_add_test(uisvr_cmd_test uisvr_cmd_test.cpp)
