# The reconnection rules as plain values, driven by tables.
sv_add_test(tst_reconnect_rules SOURCES tst_reconnect_rules.cpp LIBS sv_ui)
# The workspace and the connection bridge against the fake server and a loopback broadcaster.
# The workspace suite loads the real client window from <test dir>/assets/qml.
sv_client_window_assets(sv_ui_workspace_test_assets)
sv_add_test(tst_connection_bridge THREADED SOURCES tst_connection_bridge.cpp
            LIBS sv_ui sv_test_support)
sv_add_test(tst_client_workspace SOURCES tst_client_workspace.cpp LIBS sv_ui sv_test_support)
# This suite takes ClientWindow.qml away for a while (a start without its document), so it runs
# from a directory of its own, with its own copy of the pages: the other window suites of this
# folder load theirs at the same time. The executable sits in bin/ below it: the assets are
# looked for one level up first (the source layout), then beside it.
set(workspace_app_dir ${CMAKE_CURRENT_BINARY_DIR}/client_workspace_app)
add_custom_target(sv_ui_client_workspace_assets
    COMMAND ${CMAKE_COMMAND} -E make_directory ${workspace_app_dir}/assets/qml
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${SV_ASSETS_SOURCE_DIR}/qml/sorvanelle
            ${workspace_app_dir}/assets/qml/sorvanelle
    VERBATIM)
set_target_properties(tst_client_workspace PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${workspace_app_dir}/bin)
add_dependencies(tst_client_workspace sv_ui_client_workspace_assets)
sv_add_test(tst_network_robustness THREADED SOURCES tst_network_robustness.cpp
            LIBS sv_ui sv_test_support)
# Where the windows open, on an offscreen desktop of a small scaled laptop screen and a larger one.
sv_add_test(tst_screen_fit SOURCES tst_screen_fit.cpp LIBS sv_ui sv_test_support
            ENV "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/data/show_laptop_screens.json")
add_dependencies(tst_screen_fit sv_ui_workspace_test_assets)
