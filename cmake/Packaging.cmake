# The installed layout and the Debian package. scripts/package.sh runs
# CPack on a build; "cmake --install BUILD --prefix PREFIX" installs the same
# files without a package.
#
#   PREFIX/bin                        CorvessaClient, Configure, UpdateCorvessa,
#                                     corvessa-central
#   PREFIX/share/corvessa             the help page and the skins (the programs
#                                     know an installed layout by this folder)
#   PREFIX/share/applications         the desktop entries of the client and the
#                                     installer
#   PREFIX/share/icons/hicolor        the icon, in every size the tray uses
#   PREFIX/share/metainfo             the AppStream metainfo
#   PREFIX/share/man/man1             the manual pages
#   PREFIX/share/doc/corvessa         copyright, changelog, the user's guide
#   PREFIX/lib/systemd/user           corvessa-client.service
#
# The test peer fake-provider and the other tools are not installed.
include(GNUInstallDirs)

set(CORVESSA_PACKAGE_MAINTAINER "Corvessa maintainers <maintainers@corvessa.example>"
    CACHE STRING "The package's maintainer, \"Name <address>\"")
# Desktop entries, icon and metainfo are named for the application's
# reverse domain name. Empty: the product site's host name reversed
# (without "www."), so a release that sets its site gets its own names.
set(CORVESSA_APP_ID_BASE "" CACHE STRING
    "Reverse domain name of the desktop entries, e.g. com.example; empty: from CORVESSA_PRODUCT_SITE")

if(CORVESSA_APP_ID_BASE)
    set(app_base "${CORVESSA_APP_ID_BASE}")
else()
    string(REGEX REPLACE "^https://([^:/]+).*$" "\\1" host "${CORVESSA_PRODUCT_SITE}")
    string(TOLOWER "${host}" host)
    string(REGEX REPLACE "^www\\." "" host "${host}")
    string(REPLACE "." ";" labels "${host}")
    list(REVERSE labels)
    list(JOIN labels "." app_base)
endif()
if(NOT app_base MATCHES "^[a-z][a-z0-9_]*(\\.[a-z0-9_]+)+$")
    message(FATAL_ERROR "CORVESSA_APP_ID_BASE must be a reverse domain name such as com.example, "
                        "not \"${app_base}\"")
endif()
set(CORVESSA_APP_ID "${app_base}.Client")
set(CORVESSA_CONFIGURE_ID "${app_base}.Configure")

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)
set(share_corvessa ${CMAKE_INSTALL_DATADIR}/corvessa)
set(doc_corvessa ${CMAKE_INSTALL_DATADIR}/doc/corvessa)

install(TARGETS CorvessaClient Configure UpdateCorvessa corvessa-central
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/CorvessaHelp.html DESTINATION ${share_corvessa})
install(FILES ${PROJECT_SOURCE_DIR}/resources/skins/Desert.qss DESTINATION ${share_corvessa}/Skins)

foreach(size 16 22 24 32 48 64 128)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/icon1_${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${CORVESSA_APP_ID}.png)
endforeach()

configure_file(${packaging}/client.desktop.in ${generated}/${CORVESSA_APP_ID}.desktop @ONLY)
configure_file(${packaging}/configure.desktop.in ${generated}/${CORVESSA_CONFIGURE_ID}.desktop @ONLY)
install(FILES ${generated}/${CORVESSA_APP_ID}.desktop ${generated}/${CORVESSA_CONFIGURE_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Dates from the build's time, or from SOURCE_DATE_EPOCH for a build that
# is to be reproduced.
string(TIMESTAMP CORVESSA_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP CORVESSA_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP CORVESSA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(CORVESSA_PRODUCT_SITE_REAL)
    set(CORVESSA_METAINFO_URL "  <url type=\"homepage\">${CORVESSA_PRODUCT_SITE}</url>\n")
else()
    set(CORVESSA_METAINFO_URL "")
endif()
configure_file(${packaging}/metainfo.xml.in ${generated}/${CORVESSA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${generated}/${CORVESSA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The unit names the client by its full path, which is known only when the
# files are installed (CPack installs with the package's prefix, /usr).
install(CODE "
    set(CORVESSA_CLIENT_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/CorvessaClient\")
    configure_file(\"${packaging}/corvessa-client.service.in\"
                   \"${generated}/corvessa-client.service\" @ONLY)
    file(INSTALL \"${generated}/corvessa-client.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# Documents. Debian wants them compressed at the highest level, without
# names and times in the gzip header, so that the same input gives the same
# package.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
configure_file(${packaging}/copyright.in ${generated}/copyright @ONLY)
configure_file(${packaging}/changelog.in ${generated}/changelog @ONLY)
add_custom_command(OUTPUT ${generated}/changelog.gz
    COMMAND ${GZIP_EXECUTABLE} -9nf -k ${generated}/changelog
    DEPENDS ${generated}/changelog VERBATIM)
install(FILES ${generated}/copyright ${generated}/changelog.gz
              ${PROJECT_SOURCE_DIR}/docs/guide.md
        DESTINATION ${doc_corvessa})

# The manual pages, written for scdoc (docs/man/*.scd) and built into roff.
find_program(SCDOC_EXECUTABLE scdoc)
set(man_outputs ${generated}/changelog.gz)
if(SCDOC_EXECUTABLE)
    foreach(page CorvessaClient Configure UpdateCorvessa corvessa-central)
        set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.scd)
        set(roff ${PROJECT_BINARY_DIR}/man/${page}.1)
        add_custom_command(OUTPUT ${roff} ${roff}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
            COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC_EXECUTABLE} ${source} ${roff}
            COMMAND ${GZIP_EXECUTABLE} -9nf -k ${roff}
            DEPENDS ${source} VERBATIM)
        list(APPEND man_outputs ${roff} ${roff}.gz)
        install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
else()
    message(STATUS "scdoc was not found, so the manual pages are not built (apt-get install "
                   "scdoc); scripts/package.sh and the tests of the manual pages need them")
endif()
add_custom_target(corvessa_documents ALL DEPENDS ${man_outputs})

# --- the Debian package ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvessa)
set(CPACK_PACKAGE_VENDOR "The Corvessa developers")
set(CPACK_PACKAGE_CONTACT "${CORVESSA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "challenge/response anti-spam filter for mail programs")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvessa runs as a local POP3 and SMTP proxy between desktop mail programs\n\
and the mail provider. Outgoing mail is stamped through a central server,\n\
and its recipients enter the whitelist. Waiting mail is read before the mail\n\
program sees it and sorted; unknown senders can be challenged to confirm\n\
that a person wrote.\n\
\n\
The package holds the resident client CorvessaClient, the installer\n\
Configure that points mail programs at it, the updater UpdateCorvessa, and\n\
corvessa-central, a central server for a machine or a network of one's own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The providers' certificates are checked against the system's store,
# which dpkg-shlibdeps cannot know of.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(CORVESSA_PRODUCT_SITE_REAL)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CORVESSA_PRODUCT_SITE}")
endif()
include(CPack)
