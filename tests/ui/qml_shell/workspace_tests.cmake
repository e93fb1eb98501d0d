# The reconnection rules as plain values, driven by tables.
sv_add_test(tst_reconnect_rules SOURCES tst_reconnect_rules.cpp LIBS sv_ui)
# The workspace and the connection bridge against the fake server and a loopback broadcaster.
# The workspace suite loads the real client window from <test dir>/assets/qml.
sv_client_window_assets(sv_ui_workspace_test_assets)
sv_add_test(tst_connection_bridge THREADED SOURCES tst_connection_bridge.cpp
            LIBS sv_ui sv_test_support)
sv_add_test(tst_client_workspace SOURCES tst_client_workspace.cpp LIBS sv_ui sv_test_support)
add_dependencies(tst_client_workspace sv_ui_workspace_test_assets)
sv_add_test(tst_network_robustness THREADED SOURCES tst_network_robustness.cpp
            LIBS sv_ui sv_test_support)
# Where the windows open, on an offscreen desktop of a small scaled laptop screen and a larger one.
sv_add_test(tst_screen_fit SOURCES tst_screen_fit.cpp LIBS sv_ui sv_test_support
            ENV "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/data/show_laptop_screens.json")
add_dependencies(tst_screen_fit sv_ui_workspace_test_assets)
