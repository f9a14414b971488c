# The Qt Widgets window and the program. Included from src/ui/CMakeLists.txt
# when BUILD_GUI is on.
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg)

# The two SVG texts, embedded at configure time (re-run when they change).
set(_logo_svg "${PROJECT_SOURCE_DIR}/assets/logo.svg")
set(_close_icon_svg "${PROJECT_SOURCE_DIR}/assets/close_icon.svg")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_logo_svg}" "${_close_icon_svg}")
file(READ "${_logo_svg}" LOGO_SVG_TEXT)
file(READ "${_close_icon_svg}" CLOSE_ICON_SVG_TEXT)
configure_file(embedded_svgs.cpp.in "${GENERATED_DIR}/embedded_svgs.cpp" @ONLY)

add_library(ui STATIC
  clickable_widget.cpp
  main_window.cpp
  progress_bar.cpp
  status_view.cpp
  support_line.cpp
  svg_image.cpp
  theme.cpp
  themed_button.cpp
  window_geometry.cpp
  window_launch.cpp
  "${PROJECT_SOURCE_DIR}/src/window_icon_controller.cpp"
  "${GENERATED_DIR}/embedded_svgs.cpp"
)
set_target_properties(ui PROPERTIES AUTOMOC ON)
target_include_directories(ui PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(ui PUBLIC app_core qt_event_sink platform Qt6::Widgets Qt6::Svg)

# The window icon's pictures for Qt (on Windows the resource script sets it).
file(GLOB _icon_pictures CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon/icon_*.png")
if(_icon_pictures)
  qt_add_resources(ui "window_icon"
    PREFIX "/icon"
    BASE "${PROJECT_SOURCE_DIR}/assets/icon"
    FILES ${_icon_pictures})
endif()

add_executable(pelk-mic-updater "${PROJECT_SOURCE_DIR}/src/main.cpp")
target_link_libraries(pelk-mic-updater PRIVATE ui hidapi_system)
set_target_properties(pelk-mic-updater PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
if(WIN32)
  set_target_properties(pelk-mic-updater PROPERTIES WIN32_EXECUTABLE ON)
  target_sources(pelk-mic-updater PRIVATE "${PROJECT_SOURCE_DIR}/assets/app.rc")
endif()
