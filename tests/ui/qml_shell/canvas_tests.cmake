# The tracker model's reading and selection rules as plain values, driven by tables.
sv_add_test(tst_canvas_state SOURCES tst_canvas_state.cpp LIBS sv_ui)
# The list model the markers are drawn from: rows, roles, and moves once per turn of the loop.
sv_add_test(tst_shown_tracker_model SOURCES tst_shown_tracker_model.cpp LIBS sv_ui)
# The rows of the server and tracker lists: row-level updates, the selection, the shown texts.
sv_add_test(tst_choice_list_model SOURCES tst_choice_list_model.cpp LIBS sv_ui)

# The canvas bridge and the canvas page, against the fake server and the fake video sender:
# the tracker model and selection, the pointer interaction, the video relay.
sv_add_test(tst_canvas_bridge THREADED SOURCES tst_canvas_bridge.cpp canvas_fixture.h
            LIBS sv_ui sv_test_support)
sv_add_test(tst_canvas_pointer THREADED SOURCES tst_canvas_pointer.cpp canvas_fixture.h
            LIBS sv_ui sv_test_support)
sv_add_test(tst_canvas_video_relay THREADED SOURCES tst_canvas_video_relay.cpp canvas_fixture.h
            LIBS sv_ui sv_test_support)

# The page suites load the client window from <test dir>/assets/qml, staged from the sources.
sv_client_window_assets(sv_ui_canvas_test_assets)
sv_add_test(tst_canvas_page SOURCES tst_canvas_page.cpp canvas_page_suite.h canvas_fixture.h
            LIBS sv_ui sv_test_support)
add_dependencies(tst_canvas_page sv_ui_canvas_test_assets)
sv_add_test(tst_canvas_page_video SOURCES tst_canvas_page_video.cpp canvas_page_suite.h
            canvas_fixture.h LIBS sv_ui sv_test_support)
add_dependencies(tst_canvas_page_video sv_ui_canvas_test_assets)
sv_add_test(tst_canvas_e2e SOURCES tst_canvas_e2e.cpp LIBS sv_ui sv_test_support)
add_dependencies(tst_canvas_e2e sv_ui_canvas_test_assets)
# The whole window against the fake server: lost connection and retries, tracker messages,
# refused logins, the canvas page's Disconnect.
sv_add_test(tst_operator_window SOURCES tst_operator_window.cpp
            LIBS sv_ui sv_test_support)
add_dependencies(tst_operator_window sv_ui_canvas_test_assets)
# The same window worked from the keyboard: the server's name, a reconnection's login, focus,
# long lists, cut names' tooltips, the page's keys beside type-ahead, the keyboard row through
# server changes, the rows' order for assistive technology, the login wait.
sv_add_test(tst_operator_view SOURCES tst_operator_view.cpp LIBS sv_ui sv_test_support)
add_dependencies(tst_operator_view sv_ui_canvas_test_assets)

# Not a test: writes the picture of the canvas page shown in the README (docs/canvas.png).
add_executable(canvas_screenshot canvas_screenshot.cpp)
target_link_libraries(canvas_screenshot PRIVATE sv_ui sv_test_support)
