# uisvr-sim serve: the handset on a web page (cpp-httplib), its page embedded
# in the binary, and its tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(SIM_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(SIM_WEB_FILES ${SIM_WEB_DIR}/index.html ${SIM_WEB_DIR}/app.js ${SIM_WEB_DIR}/style.css)
set(SIM_WEB_HEADER ${CMAKE_CURRENT_BINARY_DIR}/sim_web_assets.h)
string(REPLACE ";" "|" sim_web_list "${SIM_WEB_FILES}")
add_custom_command(
  OUTPUT ${SIM_WEB_HEADER}
  COMMAND ${CMAKE_COMMAND} -DOUT=${SIM_WEB_HEADER} -DFILES=${sim_web_list} -P ${SIM_WEB_DIR}/embed.cmake
  DEPENDS ${SIM_WEB_FILES} ${SIM_WEB_DIR}/embed.cmake
  COMMENT "Embedding the simulator page"
  VERBATIM)
target_sources(uisvr_simlib PRIVATE ${SIM_WEB_HEADER})
target_include_directories(uisvr_simlib PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(uisvr_simlib PRIVATE PkgConfig::HTTPLIB uiclient)

# The HTTP side against a stand-in service: bad input never reaches it.
uisvr_add_test(sim_serve_test ${CMAKE_CURRENT_SOURCE_DIR}/sim_serve_test.cpp)
target_link_libraries(sim_serve_test PRIVATE PkgConfig::HTTPLIB PNG::PNG)

# The page in headless Chromium, driven by Playwright. Skips (exit 77) only
# when Chromium or the npm packages are missing.
find_program(SIM_NODE node)
if(SIM_NODE)
  foreach(t page)
    add_test(NAME sim_web_${t}
             COMMAND ${SIM_NODE} ${SIM_WEB_DIR}/test/${t}.test.mjs $<TARGET_FILE:uisvr-sim>)
    set_tests_properties(sim_web_${t} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
  endforeach()
else()
  message(STATUS "node not found: the simulator's browser tests are not registered")
endif()
