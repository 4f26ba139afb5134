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
set_tests_properties(ui_e2e PROPERTIES
  ENVIRONMENT "TARNWICK_BINARY=${PROJECT_BINARY_DIR}/tarnwick;TARNWICK_SHOTS=${PROJECT_BINARY_DIR}/ui-shots"
  TIMEOUT 300)
