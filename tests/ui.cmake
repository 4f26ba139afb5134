# The admin UI's tests: set-up (node, packages, browser), Vitest tables, the
# committed dist/ against a fresh build, and the browser against the real
# daemon. The set-up runs once as a fixture before the others.
set(TW_UI_TEST ${PROJECT_SOURCE_DIR}/scripts/ui_test.sh)
add_test(NAME ui_setup COMMAND bash ${TW_UI_TEST} setup)
set_tests_properties(ui_setup PROPERTIES FIXTURES_SETUP ui TIMEOUT 600)
add_test(NAME ui_unit COMMAND bash ${TW_UI_TEST} unit)
add_test(NAME ui_dist COMMAND bash ${TW_UI_TEST} dist)
add_test(NAME ui_e2e COMMAND bash ${TW_UI_TEST} e2e)
set_tests_properties(ui_unit ui_dist ui_e2e PROPERTIES FIXTURES_REQUIRED ui)
# The browser tests start the daemon themselves; in a cross build they start
# it through the emulator, by way of a two-line script.
set(tw_ui_binary ${PROJECT_BINARY_DIR}/tarnwick)
set(tw_ui_env "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " tw_emulator)
  set(tw_ui_binary ${PROJECT_BINARY_DIR}/tarnwick-emulated)
  file(WRITE ${tw_ui_binary} "#!/bin/sh\nexec ${tw_emulator} ${PROJECT_BINARY_DIR}/tarnwick \"$@\"\n")
  file(CHMOD ${tw_ui_binary} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(tw_ui_env ";TARNWICK_EMULATOR=1")  # tests that cannot hold under qemu skip
endif()
set_tests_properties(ui_e2e PROPERTIES
  ENVIRONMENT "TARNWICK_BINARY=${tw_ui_binary};TARNWICK_SHOTS=${PROJECT_BINARY_DIR}/ui-shots${tw_ui_env}"
  TIMEOUT 300)
