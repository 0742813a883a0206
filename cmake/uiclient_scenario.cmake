# uiclient_add_scenario(NAME name SCRIPT file.scn APP program [args...]
#                       [UISVR path] [SIM path] [TIMEOUT seconds] [LABELS labels...])
#
# Adds the CTest test NAME that runs a scenario against a fresh temporary
# simulated handset: `uisvr-sim run SCRIPT --app "APP..."`, which starts the
# service and the application on it and stops both at the end. APP is the
# application's command line, one word an argument (generator expressions
# such as $<TARGET_FILE:app> allowed); the runner adds --root DIR. UISVR is
# the service binary (default: the one uisvr-sim finds itself), SIM the
# uisvr-sim to run (default: UICLIENT_SIM, else uisvr-sim found on PATH).
# A failed run leaves its panel in SCRIPTNAME.fail.png (call.scn:
# call.fail.png) in the current binary directory. TIMEOUT (default 60) bounds the whole test.
function(uiclient_add_scenario)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;SCRIPT;UISVR;SIM;TIMEOUT" "APP;LABELS")
  if(NOT arg_NAME OR NOT arg_SCRIPT OR NOT arg_APP)
    message(FATAL_ERROR "uiclient_add_scenario: NAME, SCRIPT and APP are required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "uiclient_add_scenario: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(sim "${arg_SIM}")
  if(NOT sim)
    set(sim "${UICLIENT_SIM}")
  endif()
  if(NOT sim)
    find_program(UICLIENT_SIM uisvr-sim)
    if(NOT UICLIENT_SIM)
      message(FATAL_ERROR "uiclient_add_scenario: uisvr-sim not found (set UICLIENT_SIM)")
    endif()
    set(sim "${UICLIENT_SIM}")
  endif()
  get_filename_component(script "${arg_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(script_name "${script}" NAME_WE)
  # The command line as /bin/sh reads it: each word in single quotes.
  set(app "")
  foreach(word IN LISTS arg_APP)
    string(REPLACE "'" "'\\''" word "${word}")
    string(APPEND app " '${word}'")
  endforeach()
  string(STRIP "${app}" app)
  set(service "")
  if(arg_UISVR)
    set(service --uisvr "${arg_UISVR}")
  endif()
  add_test(NAME ${arg_NAME}
           COMMAND "${sim}" run "${script}" ${service} --app "${app}"
                   --fail-png "${CMAKE_CURRENT_BINARY_DIR}/${script_name}.fail.png")
  set(timeout 60)
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${timeout})
  if(arg_LABELS)
    set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}")
  endif()
endfunction()
