# The client's notification icon, its skins and its help: the widgets that
# show the core's icon state. The pictures, the built-in skin and the help
# page are compiled in.
add_library(corvessa_client_tray STATIC
    uIconMgr.cpp uSkins.cpp uHelp.cpp
    ${CMAKE_SOURCE_DIR}/resources/corvessa.qrc)
target_link_libraries(corvessa_client_tray PUBLIC corvessa_client_core Qt6::Widgets)
