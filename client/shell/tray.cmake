# The programs' look: skins, the help page and the pictures, compiled in.
# Widgets only; the client, the installer and the updater share it.
add_library(corvessa_client_skins STATIC
    uSkins.cpp uHelp.cpp uResources.cpp ${CMAKE_SOURCE_DIR}/resources/corvessa.qrc)
target_link_libraries(corvessa_client_skins PUBLIC corvessa_shared Qt6::Widgets)

# The client's notification icon: the widgets that show the core's icon
# state.
add_library(corvessa_client_tray STATIC uIconMgr.cpp)
target_link_libraries(corvessa_client_tray PUBLIC corvessa_client_skins corvessa_client_core
    Qt6::Widgets)
